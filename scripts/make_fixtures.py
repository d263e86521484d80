#!/usr/bin/python3
"""Writes the small image files under tests/fixtures/imaging that the imaging
tests decode: files our own encoders cannot make (every PNG colour type and bit
depth, palettes, transparency chunks, interlacing; grey, progressive, 4:2:0,
CMYK and YCCK JPEGs; lossy, lossless and animated WebP).

PNGs come from the small writer below (scanlines packed by hand, the file
put together by picture_files.py), with one palette file from Pillow as a
second opinion. JPEGs and WebPs come from Pillow, the YCCK JPEG from
libturbojpeg via ctypes.
The pixel patterns are mirrored in tests/unit/imaging/test_support.hpp:
change both together.

Needs Debian's python3-pil (apt-get install python3-pil). Run once, commit the
output; the tests themselves need no Python.
"""

import os
import struct

from PIL import Image

from picture_files import TJPF_CMYK, png_chunk, png_file, turbojpeg_compress

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "imaging")

WIDTH, HEIGHT = 7, 5


# --- pixel patterns (mirrored in the C++ tests) ---------------------------------

def sample(x, y, c, depth):
    """Sample c of pixel (x, y) for a PNG of the given bit depth."""
    if depth == 16:
        return (x * 3001 + y * 7919 + c * 4099 + x * y * 257) % 65536
    return (x * 37 + y * 101 + c * 59 + x * y * 13) % (1 << depth)


def palette_index(x, y, depth):
    return (x + 3 * y) % (1 << depth)


def palette_entry(i):
    return ((i * 67 + 11) % 256, (i * 29 + 200) % 256, (i * 151 + 7) % 256)


def palette_alpha(i):
    return (i * 97 + 3) % 256


def palette_trns_length(depth):
    # Shorter than the palette, so that entries past it stay opaque.
    return min(1 << depth, 5) - 1


# --- a plain PNG writer -----------------------------------------------------------

def pack_row(samples, depth):
    """Packs one scanline's samples (ints) at the given bit depth."""
    if depth == 16:
        return b"".join(struct.pack(">H", s) for s in samples)
    if depth == 8:
        return bytes(samples)
    out, acc, bits = bytearray(), 0, 0
    for s in samples:
        acc = (acc << depth) | s
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def png_bytes(width, height, color_type, depth, pixel, plte=None, trns=None, interlace=False):
    """pixel(x, y) -> list of samples (palette: [index])."""
    raw = bytearray()
    if interlace:
        passes = ADAM7
    else:
        passes = [(0, 0, 1, 1)]
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, width, dx))
        if not xs:
            continue
        for y in range(y0, height, dy):
            samples = [s for x in xs for s in pixel(x, y)]
            raw.append(0)  # filter type None: zlib does the work in these tiny files
            raw += pack_row(samples, depth)
    chunks = b""
    if plte is not None:
        chunks += png_chunk(b"PLTE", plte)
    if trns is not None:
        chunks += png_chunk(b"tRNS", trns)
    return png_file(width, height, depth, color_type, raw, chunks, interlace=1 if interlace else 0)


CHANNELS = {"grey": 1, "rgb": 3, "palette": 1, "grey_alpha": 2, "rgba": 4}
CODES = {"grey": 0, "rgb": 2, "palette": 3, "grey_alpha": 4, "rgba": 6}
DEPTHS = {"grey": [1, 2, 4, 8, 16], "rgb": [8, 16], "palette": [1, 2, 4, 8],
          "grey_alpha": [8, 16], "rgba": [8, 16]}


def write_png_matrix():
    names = []
    for kind, depths in DEPTHS.items():
        for depth in depths:
            for with_trns in ([False, True] if kind in ("grey", "rgb", "palette") else [False]):
                for interlace in (False, True):
                    channels = CHANNELS[kind]
                    plte = trns = None
                    if kind == "palette":
                        pixel = lambda x, y, d=depth: [palette_index(x, y, d)]
                        plte = b"".join(bytes(palette_entry(i)) for i in range(1 << depth))
                        if with_trns:
                            trns = bytes(palette_alpha(i) for i in range(palette_trns_length(depth)))
                    else:
                        pixel = lambda x, y, d=depth, n=channels: [sample(x, y, c, d) for c in range(n)]
                        if with_trns:
                            # The colour of pixel (1, 0) is the transparent one.
                            key = pixel(1, 0)
                            trns = b"".join(struct.pack(">H", s) for s in key)
                    name = "png_%s_%d%s%s.png" % (kind, depth, "_trns" if with_trns else "",
                                                  "_interlaced" if interlace else "")
                    data = png_bytes(WIDTH, HEIGHT, CODES[kind], depth, pixel, plte, trns, interlace)
                    with open(os.path.join(OUT, name), "wb") as f:
                        f.write(data)
                    names.append(name)
    return names


def write_pillow_palette():
    image = Image.new("P", (WIDTH, HEIGHT))
    palette = []
    for i in range(256):
        palette += list(palette_entry(i))
    image.putpalette(palette)
    image.putdata([palette_index(x, y, 8) for y in range(HEIGHT) for x in range(WIDTH)])
    trns = bytes(palette_alpha(i) for i in range(palette_trns_length(8)))
    image.save(os.path.join(OUT, "pillow_palette_8_trns.png"), transparency=trns)


# --- JPEG -------------------------------------------------------------------------

# Four flat 16 x 16 blocks (top-left, top-right, bottom-left, bottom-right).
RGB_BLOCKS = [(200, 30, 40), (20, 180, 60), (30, 40, 220), (250, 250, 250)]
GREY_BLOCKS = [0, 85, 170, 255]
CMYK_BLOCKS = [(0, 0, 0, 0), (255, 0, 0, 0), (0, 0, 0, 255), (0, 128, 255, 64)]


def blocks_image(mode, blocks):
    image = Image.new(mode, (32, 32))
    for i, value in enumerate(blocks):
        x0, y0 = (i % 2) * 16, (i // 2) * 16
        image.paste(value, (x0, y0, x0 + 16, y0 + 16))
    return image


def write_ycck_jpeg(path):
    """TurboJPEG compresses 4-component input as YCCK with an Adobe marker. Its
    input is the CMYK as stored in the file, inverted the Adobe way."""
    image = blocks_image("CMYK", CMYK_BLOCKS)
    stored = bytes(255 - b for b in image.tobytes())
    with open(path, "wb") as f:
        f.write(turbojpeg_compress(stored, 32, 32, TJPF_CMYK))


def write_jpegs():
    blocks_image("L", GREY_BLOCKS).save(os.path.join(OUT, "jpeg_grey.jpg"), quality=100)
    rgb = blocks_image("RGB", RGB_BLOCKS)
    rgb.save(os.path.join(OUT, "jpeg_progressive.jpg"), quality=100, subsampling=0, progressive=True)
    rgb.save(os.path.join(OUT, "jpeg_420.jpg"), quality=100, subsampling=2)
    # Pillow writes CMYK inverted, with an Adobe marker (transform 0).
    blocks_image("CMYK", CMYK_BLOCKS).save(os.path.join(OUT, "jpeg_cmyk.jpg"), quality=100)
    write_ycck_jpeg(os.path.join(OUT, "jpeg_ycck.jpg"))


# --- WebP -------------------------------------------------------------------------

def pattern_image(mode):
    """WIDTH x HEIGHT, samples from sample(x, y, c, 8); alpha kept above 0 so that
    lossless coding keeps every colour."""
    channels = len(mode)
    image = Image.new(mode, (WIDTH, HEIGHT))
    data = []
    for y in range(HEIGHT):
        for x in range(WIDTH):
            px = [sample(x, y, c, 8) for c in range(channels)]
            if mode == "RGBA":
                px[3] = max(px[3], 1)
            data.append(tuple(px))
    image.putdata(data)
    return image


def write_webps():
    pattern_image("RGB").save(os.path.join(OUT, "webp_lossless_rgb.webp"), lossless=True)
    pattern_image("RGBA").save(os.path.join(OUT, "webp_lossless_rgba.webp"), lossless=True)
    blocks_image("RGB", RGB_BLOCKS).save(os.path.join(OUT, "webp_lossy_rgb.webp"), quality=100)
    lossy_alpha = blocks_image("RGBA", [c + (a,) for c, a in zip(RGB_BLOCKS, (255, 128, 64, 0))])
    lossy_alpha.save(os.path.join(OUT, "webp_lossy_rgba.webp"), quality=100, alpha_quality=100)
    first = blocks_image("RGB", RGB_BLOCKS)
    second = Image.new("RGB", (32, 32), (0, 0, 0))
    first.save(os.path.join(OUT, "webp_animated.webp"), save_all=True, append_images=[second],
               duration=100, loop=0, lossless=True)


def main():
    os.makedirs(OUT, exist_ok=True)
    write_png_matrix()
    write_pillow_palette()
    write_jpegs()
    write_webps()


if __name__ == "__main__":
    main()
