#!/usr/bin/python3
"""Draws the application's icon and writes every file made from it under
icons/: 32x32.png, 128x128.png, 128x128@2x.png (256 x 256), icon.icns and
icon.ico. The window icon is not written here: the build decodes
icons/32x32.png, so the window and the desktop show the same picture.

The mark, in the page's colours: a dark rounded tile with a cyan-to-purple
rim; inside it a small purple square in the lower-left corner of a larger
cyan frame, and a cyan arrow from the small square towards the frame's
upper-right corner, "small picture grows into the big square".

Every shape is a signed distance field evaluated once per pixel centre, so
each size is drawn natively (crisp at 32 px, no resampling) and edges are
anti-aliased by the distance itself. Only the standard library is used; the
PNG, ICO and ICNS containers are written by hand.

    python3 scripts/make_icons.py            # rewrite icons/
    python3 scripts/make_icons.py --check    # exit 1 if icons/ is out of date
"""

import argparse
import math
import os
import struct
import sys
import zlib

from picture_files import PNG_SIGNATURE, png_chunk, png_file

ICONS_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "icons")

# The page's theme (frontend/index.html, :root).
BG = (0x06, 0x08, 0x10)
BG2 = (0x0C, 0x0F, 0x1A)
BG3 = (0x11, 0x18, 0x27)
NEON = (0x00, 0xF0, 0xFF)
PURPLE = (0x8A, 0x2B, 0xE2)

# Files named by the application's packaging configuration, with their edge.
PNG_FILES = [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)]
# ICO: small sizes as 32-bit BMP (what every reader understands), 256 as PNG.
ICO_SIZES = [16, 24, 32, 48, 64, 256]
# ICNS element types and their edge; all stored as PNG.
ICNS_TYPES = [
    (b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128), (b"ic08", 256),
    (b"ic09", 512), (b"ic11", 32), (b"ic12", 64), (b"ic13", 256), (b"ic14", 512),
]


# --- distance fields, in unit coordinates (0..1, y down) -----------------------

def sd_round_box(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def sd_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def coverage(d, px_size):
    """Fraction of a pixel inside the shape whose signed distance is d."""
    return min(max(0.5 - d / px_size, 0.0), 1.0)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


# Geometry of the mark.
TILE = (0.5, 0.5, 0.47, 0.47, 0.21)          # centre, half sizes, radius
RIM_WIDTH = 0.035
FRAME = (0.5, 0.5, 0.29, 0.29, 0.06)
FRAME_WIDTH = 0.065
SMALL = (0.335, 0.665, 0.125, 0.125, 0.035)
ARROW_TAIL = (0.47, 0.53)
ARROW_TIP = (0.70, 0.30)
ARROW_HEAD = 0.15                             # length of each barb
ARROW_WIDTH = 0.075


def arrow_distance(x, y):
    tx, ty = ARROW_TIP
    d = sd_segment(x, y, *ARROW_TAIL, tx, ty)
    d = min(d, sd_segment(x, y, tx, ty, tx - ARROW_HEAD, ty))
    d = min(d, sd_segment(x, y, tx, ty, tx, ty + ARROW_HEAD))
    return d - ARROW_WIDTH / 2


def shade(x, y, px):
    """Premultiplied RGBA (floats 0..1) of the icon at unit point (x, y)."""
    # Layers from back to front, composited source-over in premultiplied form.
    out = [0.0, 0.0, 0.0, 0.0]

    def over(rgb, alpha):
        if alpha <= 0.0:
            return
        k = 1.0 - alpha
        for i in range(3):
            out[i] = rgb[i] / 255.0 * alpha + out[i] * k
        out[3] = alpha + out[3] * k

    tile_d = sd_round_box(x, y, *TILE)
    tile_cov = coverage(tile_d, px)
    if tile_cov <= 0.0:
        return out
    # Tile: a slight vertical gradient between the page's panel colours.
    over(mix(BG3, BG, y), tile_cov)

    # Neon glow behind the frame and the arrow (soft, wider than a pixel).
    frame_d = abs(sd_round_box(x, y, *FRAME)) - FRAME_WIDTH / 2
    arrow_d = arrow_distance(x, y)
    glow = 0.35 * math.exp(-max(min(frame_d, arrow_d), 0.0) / 0.045)
    over(NEON, glow * tile_cov)

    # Rim: cyan at the upper left turning purple at the lower right.
    rim_d = abs(tile_d + RIM_WIDTH / 2) - RIM_WIDTH / 2
    over(mix(NEON, PURPLE, min(max((x + y) / 2, 0.0), 1.0)), coverage(rim_d, px) * tile_cov)

    # The large frame, the target square.
    over(mix(NEON, BG2, 0.25), coverage(frame_d, px))

    # The small picture: a purple square with a lighter top edge.
    small_d = sd_round_box(x, y, *SMALL)
    over(mix(PURPLE, (0xFF, 0xFF, 0xFF), max(0.0, 0.55 - y) * 0.6), coverage(small_d, px))

    # The arrow, with a dark outline so it reads where it crosses the frame.
    over(BG, coverage(arrow_d - 0.02, px) * 0.85)
    over(NEON, coverage(arrow_d, px))
    return out


def render(size):
    """The icon at size x size as RGBA bytes, row by row."""
    px = 1.0 / size
    data = bytearray(size * size * 4)
    i = 0
    for row in range(size):
        y = (row + 0.5) * px
        for col in range(size):
            r, g, b, a = shade((col + 0.5) * px, y, px)
            if a > 0.0:
                # Un-premultiply for the straight alpha of PNG, BMP and GdkPixbuf.
                data[i] = round(min(r / a, 1.0) * 255)
                data[i + 1] = round(min(g / a, 1.0) * 255)
                data[i + 2] = round(min(b / a, 1.0) * 255)
                data[i + 3] = round(a * 255)
            i += 4
    return bytes(data)


# --- PNG -----------------------------------------------------------------------

def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, row, prev):
    out = bytearray(len(row))
    for i, v in enumerate(row):
        a = row[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out[i] = (v - pred) & 0xFF
    return bytes(out)


def unfilter_row(kind, row, prev):
    out = bytearray(len(row))
    for i, v in enumerate(row):
        a = out[i - 4] if i >= 4 else 0
        b = prev[i]
        c = prev[i - 4] if i >= 4 else 0
        pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out[i] = (v + pred) & 0xFF
    return bytes(out)


def encode_png(rgba, width, height):
    """8-bit RGBA PNG; per row the filter with the smallest absolute sum, the
    usual heuristic, so the files stay small and the output deterministic."""
    stride = width * 4
    prev = bytes(stride)
    raw = bytearray()
    for y in range(height):
        row = rgba[y * stride:(y + 1) * stride]
        best = None
        for kind in range(5):
            filtered = filter_row(kind, row, prev)
            score = sum(v if v < 128 else 256 - v for v in filtered)
            if best is None or score < best[0]:
                best = (score, kind, filtered)
        raw.append(best[1])
        raw += best[2]
        prev = row
    return png_file(width, height, 8, 6, raw)


def decode_png(data):
    """(width, height, rgba) of an 8-bit RGBA, non-interlaced PNG: the kind
    this script writes. Anything else raises ValueError."""
    if data[:8] != PNG_SIGNATURE:
        raise ValueError("not a PNG")
    pos, idat, header = 8, bytearray(), None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        payload = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", payload)
        elif kind == b"IDAT":
            idat += payload
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None or header[2:] != (8, 6, 0, 0, 0):
        raise ValueError("not an 8-bit RGBA non-interlaced PNG")
    width, height = header[0], header[1]
    raw = zlib.decompress(bytes(idat))
    stride = width * 4
    prev, rgba = bytes(stride), bytearray()
    for y in range(height):
        start = y * (stride + 1)
        row = unfilter_row(raw[start], raw[start + 1:start + 1 + stride], prev)
        rgba += row
        prev = row
    return width, height, bytes(rgba)


# --- ICO and ICNS ----------------------------------------------------------------

def bmp_entry(rgba, size):
    """A 32-bit BMP image for an ICO entry: BITMAPINFOHEADER with twice the
    height (image plus AND mask), BGRA rows bottom-up, an all-clear AND mask
    (the alpha channel carries the shape)."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for y in range(size - 1, -1, -1):
        for x in range(size):
            r, g, b, a = rgba[(y * size + x) * 4:(y * size + x) * 4 + 4]
            pixels += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    return header + bytes(pixels) + bytes(mask_stride * size)


def encode_ico(images):
    entries, blobs = [], []
    offset = 6 + 16 * len(images)
    for size, rgba in images:
        blob = encode_png(rgba, size, size) if size >= 256 else bmp_entry(rgba, size)
        edge = 0 if size >= 256 else size
        entries.append(struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(blob), offset))
        blobs.append(blob)
        offset += len(blob)
    return struct.pack("<HHH", 0, 1, len(images)) + b"".join(entries) + b"".join(blobs)


def decode_ico(data):
    """[(size, rgba)] of the entries of an ICO written by encode_ico."""
    _, kind, count = struct.unpack("<HHH", data[:6])
    if kind != 1:
        raise ValueError("not an icon file")
    images = []
    for n in range(count):
        w, _, _, _, _, _, length, offset = struct.unpack("<BBBBHHII", data[6 + 16 * n:22 + 16 * n])
        blob = data[offset:offset + length]
        size = w or 256
        if blob[:8] == b"\x89PNG\r\n\x1a\n":
            _, _, rgba = decode_png(blob)
        else:
            rgba = bytearray(size * size * 4)
            for y in range(size):
                src = 40 + (size - 1 - y) * size * 4
                for x in range(size):
                    b, g, r, a = blob[src + x * 4:src + x * 4 + 4]
                    rgba[(y * size + x) * 4:(y * size + x) * 4 + 4] = bytes((r, g, b, a))
            rgba = bytes(rgba)
        images.append((size, rgba))
    return images


def encode_icns(elements):
    body = b"".join(kind + struct.pack(">I", 8 + len(png)) + png for kind, png in elements)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def decode_icns(data):
    """[(type, rgba)] of the PNG elements of an ICNS file."""
    if data[:4] != b"icns" or struct.unpack(">I", data[4:8])[0] != len(data):
        raise ValueError("not an icns file")
    pos, out = 8, []
    while pos < len(data):
        kind, length = struct.unpack(">4sI", data[pos:pos + 8])
        _, _, rgba = decode_png(data[pos + 8:pos + length])
        out.append((kind, rgba))
        pos += length
    return out


# --- main ------------------------------------------------------------------------

def build_all():
    """{file name: bytes} of every icon file, rendering each size once."""
    sizes = {s for _, s in PNG_FILES} | set(ICO_SIZES) | {s for _, s in ICNS_TYPES}
    pictures = {s: render(s) for s in sorted(sizes)}
    pngs = {s: encode_png(pictures[s], s, s) for s in sizes}
    files = {name: pngs[s] for name, s in PNG_FILES}
    files["icon.ico"] = encode_ico([(s, pictures[s]) for s in ICO_SIZES])
    files["icon.icns"] = encode_icns([(kind, pngs[s]) for kind, s in ICNS_TYPES])
    return files, pictures


def close_enough(a, b):
    # The drawing uses exp() and hypot() from the C library, whose last bit
    # may differ between versions; after rounding to 8 bits that moves a
    # sample by at most one.
    return len(a) == len(b) and all(abs(x - y) <= 1 for x, y in zip(a, b))


def check(files, pictures):
    """Names of the committed files whose pixels differ from a fresh drawing."""
    stale = []
    for name in files:
        path = os.path.join(ICONS_DIR, name)
        try:
            with open(path, "rb") as f:
                data = f.read()
            if name.endswith(".png"):
                w, h, rgba = decode_png(data)
                ok = w == h and close_enough(rgba, pictures.get(w, b""))
            elif name.endswith(".ico"):
                found = decode_ico(data)
                ok = [s for s, _ in found] == ICO_SIZES and all(
                    close_enough(rgba, pictures[s]) for s, rgba in found)
            else:
                found = decode_icns(data)
                ok = [k for k, _ in found] == [k for k, _ in ICNS_TYPES] and all(
                    close_enough(rgba, pictures[s]) for (_, rgba), (_, s) in zip(found, ICNS_TYPES))
        except (OSError, ValueError, struct.error, zlib.error) as e:
            print(f"{name}: {e}", file=sys.stderr)
            ok = False
        if not ok:
            stale.append(name)
    return stale


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true",
                        help="compare icons/ with a fresh drawing instead of writing it")
    args = parser.parse_args()

    files, pictures = build_all()
    if args.check:
        stale = check(files, pictures)
        if stale:
            print("make_icons: out of date: " + ", ".join(stale) +
                  " (run python3 scripts/make_icons.py)", file=sys.stderr)
            return 1
        print(f"make_icons: {len(files)} files match the drawing")
        return 0

    os.makedirs(ICONS_DIR, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(ICONS_DIR, name), "wb") as f:
            f.write(data)
        print(f"make_icons: wrote icons/{name} ({len(data)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
