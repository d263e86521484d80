#!/usr/bin/env python3
"""Picture checks of the Debian 13 check, with nothing but the standard library
(the chroot has python3 and no imaging module):

  picture_check.py jpeg-size FILE
      prints "WIDTH HEIGHT" of a JPEG file (from its frame header); fails on
      anything that is not a JPEG.

  picture_check.py page-painted SCREEN.xwd X Y WIDTH HEIGHT
      checks the rectangle of an X screen dump (the XWD file Xvfb -fbdir
      keeps) for the application's painted page: mostly the page's dark
      background, some of its neon cyan, and the many shades text and
      pictures give. A window WebKit has not painted yet is one flat colour
      (white, or the toolkit's grey), so it fails. Prints what it measured;
      exit status 0 when painted, 1 when not.
"""
import struct
import sys

# The page's theme colours (frontend/index.html: --bg, --bg2, --bg3, --neon).
DARK_BACKGROUNDS = [(0x06, 0x08, 0x10), (0x0C, 0x0F, 0x1A), (0x11, 0x18, 0x27), (0x0C, 0x09, 0x20)]
NEON = (0x00, 0xF0, 0xFF)


def jpeg_size(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] != b"\xff\xd8":
        raise ValueError("not a JPEG file")
    pos = 2
    while pos + 4 <= len(data):
        if data[pos] != 0xFF:
            raise ValueError("broken JPEG marker at byte %d" % pos)
        marker = data[pos + 1]
        if marker == 0xFF:  # fill byte
            pos += 1
            continue
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        # Start-of-frame markers (not DHT C4, JPG C8, DAC CC) carry the size.
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            height, width = struct.unpack(">HH", data[pos + 5:pos + 9])
            return width, height
        pos += 2 + length
    raise ValueError("no frame header in the JPEG file")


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
    if len(argv) == 3 and argv[1] == "jpeg-size":
        try:
            print("%d %d" % jpeg_size(argv[2]))
        except (OSError, ValueError) as error:
            print(error, file=sys.stderr)
            return 1
        return 0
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
