#!/usr/bin/python3
"""Small PNG helpers for the package test, on the reader and writer of
scripts/make_icons.py (standard library only):

    png_tool.py make <out.png> <width> <height>   write an RGB test picture
    png_tool.py size <file.png>                   print "<width> <height>"
    png_tool.py has-icon <program> <icon.png>     exit 0 if the program holds
                                                  the icon's RGBA pixels

`has-icon` proves that a program's built-in window icon is that picture: the
window icon is kept in the program as exactly these bytes.
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import make_icons  # noqa: E402  (the path above)


def write_rgb_png(path, width, height):
    # A gradient with a diagonal stripe: no flat areas, so an engine that
    # drops or swaps channels cannot pass unnoticed by chance.
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            stripe = 255 if (x + y) % 5 == 0 else 0
            raw += bytes((x * 255 // max(width - 1, 1), y * 255 // max(height - 1, 1), stripe))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    data = (b"\x89PNG\r\n\x1a\n" + make_icons.png_chunk(b"IHDR", ihdr) +
            make_icons.png_chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            make_icons.png_chunk(b"IEND", b""))
    with open(path, "wb") as f:
        f.write(data)


def png_size(path):
    """Width and height from the IHDR of any PNG."""
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24 or head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError(f"{path}: not a PNG")
    return struct.unpack(">II", head[16:24])


def main(argv):
    if len(argv) == 5 and argv[1] == "make":
        write_rgb_png(argv[2], int(argv[3]), int(argv[4]))
        return 0
    if len(argv) == 3 and argv[1] == "size":
        try:
            print("%d %d" % png_size(argv[2]))
        except (OSError, ValueError) as e:
            print(e, file=sys.stderr)
            return 1
        return 0
    if len(argv) == 4 and argv[1] == "has-icon":
        with open(argv[3], "rb") as f:
            width, height, rgba = make_icons.decode_png(f.read())
        with open(argv[2], "rb") as f:
            program = f.read()
        return 0 if (width, height) == (32, 32) and rgba in program else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
