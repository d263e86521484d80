#!/usr/bin/env python3
"""Picture checks of the package test and the Debian 13 check, with nothing
but the standard library (the chroot has python3 and no imaging module); the
PNG and JPEG bytes are read and written by scripts/picture_files.py.

  picture_tool.py make-png OUT.png WIDTH HEIGHT
      writes an RGB test picture: a gradient with a diagonal stripe, no flat
      areas, so an engine that drops or swaps channels cannot pass by chance.

  picture_tool.py png-size FILE
  picture_tool.py jpeg-size FILE
      print "WIDTH HEIGHT" from the file's header; fail on anything that is
      not a file of that format.

  picture_tool.py has-icon PROGRAM ICON.png
      exit status 0 if the program holds the 32 x 32 icon's RGBA pixels: the
      window icon is kept in the program as exactly these bytes, so this
      proves the built-in window icon is that picture.

  picture_tool.py page-painted SCREEN.xwd X Y WIDTH HEIGHT
      checks the rectangle of an X screen dump (the XWD file Xvfb -fbdir
      keeps) for the application's painted page: mostly the page's dark
      background, some of its neon cyan, and the many shades text and
      pictures give. A window WebKit has not painted yet is one flat colour
      (white, or the toolkit's grey), so it fails. Prints what it measured;
      exit status 0 when painted, 1 when not.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import make_icons  # noqa: E402  (the path above)
import picture_files  # noqa: E402

# The page's theme colours (frontend/index.html: --bg, --bg2, --bg3, --neon).
DARK_BACKGROUNDS = [(0x06, 0x08, 0x10), (0x0C, 0x0F, 0x1A), (0x11, 0x18, 0x27), (0x0C, 0x09, 0x20)]
NEON = (0x00, 0xF0, 0xFF)


def write_rgb_png(path, width, height):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            stripe = 255 if (x + y) % 5 == 0 else 0
            rows += bytes((x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), stripe))
    with open(path, "wb") as f:
        f.write(picture_files.png_file(width, height, 8, 2, rows))


def print_size(path, read_size):
    try:
        with open(path, "rb") as f:
            print("%d %d" % read_size(f.read()))
    except (OSError, ValueError, struct.error) as error:
        print("%s: %s" % (path, error), file=sys.stderr)
        return 1
    return 0


def read_xwd(path):
    """Returns (width, height, pixel(x, y) -> (r, g, b)) of a 24/32-bit TrueColor XWD."""
    with open(path, "rb") as f:
        data = f.read()
    fields = struct.unpack(">25I", data[:100])
    (header_size, version, _format, depth, width, height, _xoffset, byte_order, _unit, _bit_order,
     _pad, bits_per_pixel, bytes_per_line, _visual_class, red_mask, green_mask, blue_mask,
     _bits_per_rgb, _colormap_entries, ncolors) = fields[:20]
    if version != 7 or bits_per_pixel != 32 or depth < 24:
        raise ValueError("unexpected screen dump (version %d, %d bits per pixel, depth %d)"
                         % (version, bits_per_pixel, depth))
    start = header_size + 12 * ncolors
    order = "<" if byte_order == 0 else ">"

    def shift_of(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [shift_of(m) for m in (red_mask, green_mask, blue_mask)]

    def pixel(x, y):
        value = struct.unpack_from(order + "I", data, start + y * bytes_per_line + 4 * x)[0]
        return tuple((value >> s) & 0xFF for s in shifts)

    return width, height, pixel


def near(colour, target, tolerance):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, target))


def page_painted(path, x0, y0, width, height):
    screen_width, screen_height, pixel = read_xwd(path)
    x1, y1 = min(x0 + width, screen_width), min(y0 + height, screen_height)
    x0, y0 = max(x0, 0), max(y0, 0)
    if x1 - x0 < 100 or y1 - y0 < 100:
        print("the window's rectangle %dx%d+%d+%d is not on the %dx%d screen"
              % (width, height, x0, y0, screen_width, screen_height))
        return False
    total = dark = neon = 0
    shades = set()
    # Every second pixel both ways: a quarter of the window is plenty.
    for y in range(y0, y1, 2):
        for x in range(x0, x1, 2):
            colour = pixel(x, y)
            total += 1
            shades.add(colour)
            if any(near(colour, bg, 14) for bg in DARK_BACKGROUNDS):
                dark += 1
            elif near(colour, NEON, 60):
                neon += 1
    dark_share = dark / total
    print("window %dx%d at %d,%d: %.0f %% page background, %d neon pixels, %d shades"
          % (x1 - x0, y1 - y0, x0, y0, 100 * dark_share, neon, len(shades)))
    return dark_share >= 0.4 and neon >= 20 and len(shades) >= 40


def main(argv):
    if len(argv) == 5 and argv[1] == "make-png":
        write_rgb_png(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if len(argv) == 3 and argv[1] == "png-size":
        return print_size(argv[2], picture_files.png_size)
    if len(argv) == 3 and argv[1] == "jpeg-size":
        return print_size(argv[2], picture_files.jpeg_size)
    if len(argv) == 4 and argv[1] == "has-icon":
        with open(argv[3], "rb") as f:
            width, height, rgba = make_icons.decode_png(f.read())
        with open(argv[2], "rb") as f:
            program = f.read()
        return 0 if (width, height) == (32, 32) and rgba in program else 1
    if len(argv) == 7 and argv[1] == "page-painted":
        try:
            return 0 if page_painted(argv[2], *map(int, argv[3:7])) else 1
        except (OSError, ValueError, struct.error) as error:
            print(error, file=sys.stderr)
            return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
