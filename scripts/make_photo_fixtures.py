#!/usr/bin/python3
"""Writes the photo-metadata fixtures under tests/fixtures/imaging: the same
picture stored with each EXIF orientation (JPEG APP1, PNG eXIf, WebP EXIF),
and pictures tagged with ICC profiles (Display P3, Adobe RGB at 8 and 16
bits, a grey gamma-1.8 profile, lcms's own sRGB) in PNG iCCP, JPEG APP2 (in
pieces, stored out of order) and WebP ICCP.

Needs no Pillow: the files come from the system's libturbojpeg, libwebp and
Little CMS through ctypes, the PNGs from picture_files.py. The pixel
patterns are mirrored in tests/unit/imaging/photo_metadata_test.cpp: change
both together. Run once, commit the output.
"""

import ctypes
import os
import struct
import sys
import zlib

from picture_files import TJPF_CMYK, TJPF_RGB, png_chunk, png_file, turbojpeg_compress

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures")
OUT = os.path.join(ROOT, "imaging")
SEEDS = os.path.join(ROOT, "fuzz-seeds", "photo_metadata")

# --- patterns (mirrored in the C++ test) -----------------------------------------

# The upright picture: 3 x 2 blocks of 8 x 8 pixels, one colour each, so that
# a JPEG at quality 100 keeps every block's colour within a level or two.
ORIENT_BLOCKS = [(230, 30, 30), (30, 200, 40), (40, 60, 220),
                 (240, 220, 40), (200, 40, 210), (30, 210, 220)]
SHOWN_W, SHOWN_H = 24, 16


def shown_pixel(x, y):
    return ORIENT_BLOCKS[(y // 8) * 3 + x // 8]


def stored_source(k, x, y, w, h):
    """For shown pixel (x, y), the stored pixel under orientation k (stored size w x h)."""
    return {1: (x, y), 2: (w - 1 - x, y), 3: (w - 1 - x, h - 1 - y), 4: (x, h - 1 - y),
            5: (y, x), 6: (y, h - 1 - x), 7: (w - 1 - y, h - 1 - x), 8: (w - 1 - y, x)}[k]


def stored_picture(k):
    w, h = (SHOWN_H, SHOWN_W) if k >= 5 else (SHOWN_W, SHOWN_H)
    pixels = [[None] * w for _ in range(h)]
    for y in range(SHOWN_H):
        for x in range(SHOWN_W):
            sx, sy = stored_source(k, x, y, w, h)
            pixels[sy][sx] = shown_pixel(x, y)
    return w, h, bytes(c for row in pixels for p in row for c in p)


# The profile pictures: 16 x 16, every level of red across, of green down,
# blue mixed; saturated corners fall outside sRGB for the wide profiles.
PROFILE_SIZE = 16


def profile_pixel(x, y):
    return (x * 17, y * 17, ((x * 7 + y * 11) % 16) * 17)


def profile_pixel16(x, y):
    return (x * 4369, y * 4369, ((x * 5 + y * 3) % 15) * 4369 + x * 13)


def profile_picture(sixteen=False):
    out = bytearray()
    for y in range(PROFILE_SIZE):
        for x in range(PROFILE_SIZE):
            if sixteen:
                out += struct.pack(">3H", *profile_pixel16(x, y))
            else:
                out += bytes(profile_pixel(x, y))
    return bytes(out)


def exif_block(k):
    """TIFF with IFD0 holding Orientation; even k big-endian, odd little-endian."""
    if k % 2 == 0:
        return b"MM\x00\x2a" + struct.pack(">IHHHIHHI", 8, 1, 0x0112, 3, 1, k, 0, 0)
    return b"II\x2a\x00" + struct.pack("<IHHHIHHI", 8, 1, 0x0112, 3, 1, k, 0, 0)


# --- Little CMS -------------------------------------------------------------------

class XyY(ctypes.Structure):
    _fields_ = [("x", ctypes.c_double), ("y", ctypes.c_double), ("Y", ctypes.c_double)]


class XyYTriple(ctypes.Structure):
    _fields_ = [("r", XyY), ("g", XyY), ("b", XyY)]


lcms = ctypes.CDLL("liblcms2.so.2")
lcms.cmsBuildParametricToneCurve.restype = ctypes.c_void_p
lcms.cmsBuildParametricToneCurve.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_double)]
lcms.cmsBuildGamma.restype = ctypes.c_void_p
lcms.cmsBuildGamma.argtypes = [ctypes.c_void_p, ctypes.c_double]
lcms.cmsCreateRGBProfile.restype = ctypes.c_void_p
lcms.cmsCreateRGBProfile.argtypes = [ctypes.POINTER(XyY), ctypes.POINTER(XyYTriple), ctypes.c_void_p * 3]
lcms.cmsCreateGrayProfile.restype = ctypes.c_void_p
lcms.cmsCreateGrayProfile.argtypes = [ctypes.POINTER(XyY), ctypes.c_void_p]
lcms.cmsCreate_sRGBProfile.restype = ctypes.c_void_p
lcms.cmsSetProfileVersion.argtypes = [ctypes.c_void_p, ctypes.c_double]
lcms.cmsSaveProfileToMem.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32)]
lcms.cmsCloseProfile.argtypes = [ctypes.c_void_p]
lcms.cmsD50_xyY.restype = ctypes.POINTER(XyY)

D65 = XyY(0.3127, 0.3290, 1.0)


def save_profile(handle):
    size = ctypes.c_uint32(0)
    lcms.cmsSaveProfileToMem(handle, None, ctypes.byref(size))
    buf = ctypes.create_string_buffer(size.value)
    if not lcms.cmsSaveProfileToMem(handle, buf, ctypes.byref(size)):
        sys.exit("cmsSaveProfileToMem failed")
    lcms.cmsCloseProfile(handle)
    # The header's creation date (bytes 24 to 35) is the moment of saving:
    # a fixed one keeps the files the same from run to run.
    data = bytearray(buf.raw[:size.value])
    data[24:36] = struct.pack(">6H", 2026, 1, 1, 0, 0, 0)
    return bytes(data)


def rgb_profile(primaries, curve, version=None):
    triple = XyYTriple(*(XyY(x, y, 1.0) for x, y in primaries))
    curves = (ctypes.c_void_p * 3)(curve, curve, curve)
    handle = lcms.cmsCreateRGBProfile(ctypes.byref(D65), ctypes.byref(triple), curves)
    if version:
        lcms.cmsSetProfileVersion(handle, version)
    return save_profile(handle)


def srgb_curve():
    params = (ctypes.c_double * 5)(2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045)
    return lcms.cmsBuildParametricToneCurve(None, 4, params)


def display_p3():
    return rgb_profile([(0.680, 0.320), (0.265, 0.690), (0.150, 0.060)], srgb_curve())


def adobe_rgb():
    return rgb_profile([(0.64, 0.33), (0.21, 0.71), (0.15, 0.06)],
                       lcms.cmsBuildGamma(None, 563 / 256), 2.1)


def grey_gamma_18():
    return save_profile(lcms.cmsCreateGrayProfile(lcms.cmsD50_xyY(), lcms.cmsBuildGamma(None, 1.8)))


def srgb():
    return save_profile(lcms.cmsCreate_sRGBProfile())


# A CMYK print profile of our own: inks as fractions c, m, y, k, each ink
# dirtied a little by its neighbour, so that the profile's colours differ
# clearly from the plain (1 - ink)(1 - k) formula. Mirrored in the C++ test.
def cmyk_model(c, m, y, k):
    return ((1 - c) * (1 - 0.15 * m) * (1 - k),
            (1 - m) * (1 - 0.10 * c) * (1 - k),
            (1 - y) * (1 - 0.20 * m) * (1 - k))


CMYK_BLOCKS = [(0, 0, 0, 0), (1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0),
               (0, 0, 0, 1), (0.5, 0.5, 0, 0), (0.2, 0.7, 0.4, 0.1), (0.6, 0.1, 0.8, 0.3)]


class CIELab(ctypes.Structure):
    _fields_ = [("L", ctypes.c_double), ("a", ctypes.c_double), ("b", ctypes.c_double)]


def cmyk_profile():
    """Output-class CMYK profile whose AToB0 table (11 points a side) holds cmyk_model in Lab."""
    lcms.cmsCreateProfilePlaceholder.restype = ctypes.c_void_p
    lcms.cmsCreateLab4Profile.restype = ctypes.c_void_p
    lcms.cmsCreateLab4Profile.argtypes = [ctypes.c_void_p]
    lcms.cmsCreateTransform.restype = ctypes.c_void_p
    lcms.cmsCreateTransform.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32,
                                        ctypes.c_uint32, ctypes.c_uint32]
    lcms.cmsDoTransform.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32]
    lcms.cmsPipelineAlloc.restype = ctypes.c_void_p
    lcms.cmsPipelineAlloc.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32]
    lcms.cmsStageAllocCLut16bit.restype = ctypes.c_void_p
    lcms.cmsStageAllocCLut16bit.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                            ctypes.c_uint32, ctypes.c_void_p]
    sampler_type = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_uint16),
                                    ctypes.POINTER(ctypes.c_uint16), ctypes.c_void_p)
    lcms.cmsStageSampleCLut16bit.argtypes = [ctypes.c_void_p, sampler_type, ctypes.c_void_p, ctypes.c_uint32]
    lcms.cmsPipelineInsertStage.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p]
    lcms.cmsWriteTag.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
    lcms.cmsSetDeviceClass.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lcms.cmsSetColorSpace.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lcms.cmsSetPCS.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lcms.cmsFloat2LabEncoded.argtypes = [ctypes.POINTER(ctypes.c_uint16), ctypes.POINTER(CIELab)]

    def sig(text):
        return struct.unpack(">I", text.encode())[0]

    srgb_handle = lcms.cmsCreate_sRGBProfile()
    lab_handle = lcms.cmsCreateLab4Profile(None)
    TYPE_RGB_DBL = (1 << 22) | (4 << 16) | (3 << 3)  # FLOAT_SH(1) | COLORSPACE_SH(PT_RGB) | CHANNELS_SH(3)
    TYPE_LAB_DBL = (1 << 22) | (10 << 16) | (3 << 3)  # PT_Lab
    to_lab = lcms.cmsCreateTransform(srgb_handle, TYPE_RGB_DBL, lab_handle, TYPE_LAB_DBL, 1, 0)
    rgb_in = (ctypes.c_double * 3)()
    lab_out = CIELab()

    def sampler(inks, out, cargo):
        rgb = cmyk_model(*(inks[i] / 65535 for i in range(4)))
        for i in range(3):
            rgb_in[i] = rgb[i]
        lcms.cmsDoTransform(to_lab, rgb_in, ctypes.byref(lab_out), 1)
        lcms.cmsFloat2LabEncoded(out, ctypes.byref(lab_out))
        return 1

    keep = sampler_type(sampler)
    handle = lcms.cmsCreateProfilePlaceholder(None)
    lcms.cmsSetProfileVersion(handle, 4.3)
    lcms.cmsSetDeviceClass(handle, sig("prtr"))
    lcms.cmsSetColorSpace(handle, sig("CMYK"))
    lcms.cmsSetPCS(handle, sig("Lab "))
    pipeline = lcms.cmsPipelineAlloc(None, 4, 3)
    clut = lcms.cmsStageAllocCLut16bit(None, 11, 4, 3, None)
    if not lcms.cmsStageSampleCLut16bit(clut, keep, None, 0):
        sys.exit("cmsStageSampleCLut16bit failed")
    # lutAtoBType stores "A curves, table, B curves": identity curves around the table.
    lcms.cmsStageAllocToneCurves.restype = ctypes.c_void_p
    lcms.cmsStageAllocToneCurves.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
    AT_END = 1
    lcms.cmsPipelineInsertStage(pipeline, AT_END, lcms.cmsStageAllocToneCurves(None, 4, None))
    lcms.cmsPipelineInsertStage(pipeline, AT_END, clut)
    lcms.cmsPipelineInsertStage(pipeline, AT_END, lcms.cmsStageAllocToneCurves(None, 3, None))
    lcms.cmsWriteTag(handle, sig("A2B0"), pipeline)
    return save_profile(handle)


def cmyk_jpeg(profile):
    """8 x 8 blocks of CMYK_BLOCKS in a row, stored inverted (255 = no ink) as Adobe does."""
    width, height = 8 * len(CMYK_BLOCKS), 8
    stored = bytes(255 - round(ink * 255) for y in range(height) for x in range(width)
                   for ink in CMYK_BLOCKS[x // 8])
    data = turbojpeg_compress(stored, width, height, TJPF_CMYK)
    pieces = -(-len(profile) // 65000)
    segment = b"".join(bytes([0xff, m]) + struct.pack(">H", len(p) + 2) + p
                       for m, p in icc_segments(profile, pieces, range(pieces)))
    return data[:2] + segment + data[2:]


# --- writers ----------------------------------------------------------------------

def png(width, height, color_type, depth, raw, extra=b""):
    """Unfiltered scanlines of `raw`, deflated at zlib's default level."""
    channels = {0: 1, 2: 3}[color_type]
    stride = width * channels * depth // 8
    rows = b"".join(b"\x00" + raw[y * stride:(y + 1) * stride] for y in range(height))
    return png_file(width, height, depth, color_type, rows, extra, level=-1)


def iccp(profile):
    return png_chunk(b"iCCP", b"photo\x00\x00" + zlib.compress(profile))


def jpeg(width, height, raw, segments=()):
    """Baseline 4:4:4 at quality 100; `segments` (marker, payload) go after JFIF's APP0."""
    data = turbojpeg_compress(raw, width, height, TJPF_RGB)
    assert data[2:4] == b"\xff\xe0"
    after_app0 = 4 + struct.unpack(">H", data[4:6])[0]
    inserted = b"".join(bytes([0xff, marker]) + struct.pack(">H", len(payload) + 2) + payload
                        for marker, payload in segments)
    return data[:after_app0] + inserted + data[after_app0:]


def icc_segments(profile, pieces, order):
    size = -(-len(profile) // pieces)
    parts = [profile[i * size:(i + 1) * size] for i in range(pieces)]
    return [(0xe2, b"ICC_PROFILE\x00" + bytes([i + 1, pieces]) + parts[i]) for i in order]


webp = ctypes.CDLL("libwebp.so.7")
webp.WebPEncodeLosslessRGB.restype = ctypes.c_size_t
webp.WebPEncodeLosslessRGB.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                       ctypes.POINTER(ctypes.c_void_p)]
webp.WebPFree.argtypes = [ctypes.c_void_p]


def riff_chunk(kind, data):
    return kind + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b"")


def webp_file(width, height, raw, exif=None, icc=None):
    """Lossless WebP in the extended layout: VP8X, ICCP, image, EXIF."""
    out = ctypes.c_void_p()
    size = webp.WebPEncodeLosslessRGB(raw, width, height, width * 3, ctypes.byref(out))
    if size == 0:
        sys.exit("WebPEncodeLosslessRGB failed")
    simple = ctypes.string_at(out, size)
    webp.WebPFree(out)
    image_chunks = simple[12:]
    flags = (0x20 if icc else 0) | (0x08 if exif else 0)
    vp8x = bytes([flags, 0, 0, 0]) + (width - 1).to_bytes(3, "little") + (height - 1).to_bytes(3, "little")
    body = b"WEBP" + riff_chunk(b"VP8X", vp8x)
    if icc:
        body += riff_chunk(b"ICCP", icc)
    body += image_chunks
    if exif:
        body += riff_chunk(b"EXIF", exif)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def write_seeds(profiles):
    """Seeds of the photo_metadata fuzz target: EXIF blocks and bare profiles."""
    os.makedirs(SEEDS, exist_ok=True)
    for k in (3, 6):
        with open(os.path.join(SEEDS, f"exif_{k}.bin"), "wb") as f:
            f.write(b"Exif\x00\x00" + exif_block(k))
    for name, profile in profiles.items():
        with open(os.path.join(SEEDS, name + ".icc"), "wb") as f:
            f.write(profile)


def main():
    for k in range(1, 9):
        w, h, raw = stored_picture(k)
        write(f"orient_{k}.png", png(w, h, 2, 8, raw, png_chunk(b"eXIf", exif_block(k))))
        # JPEG keeps the "Exif\0\0" prefix of APP1; some WebP writers do too.
        write(f"orient_{k}.jpg", jpeg(w, h, raw, [(0xe1, b"Exif\x00\x00" + exif_block(k))]))
        webp_exif = (b"Exif\x00\x00" if k == 6 else b"") + exif_block(k)
        write(f"orient_{k}.webp", webp_file(w, h, raw, exif=webp_exif))

    n = PROFILE_SIZE
    raw8, raw16 = profile_picture(), profile_picture(True)
    p3, adobe = display_p3(), adobe_rgb()
    write("profile_p3.png", png(n, n, 2, 8, raw8, iccp(p3)))
    write("profile_adobe_rgb.png", png(n, n, 2, 8, raw8, iccp(adobe)))
    write("profile_adobe_rgb_16.png", png(n, n, 2, 16, raw16, iccp(adobe)))
    write("profile_srgb.png", png(n, n, 2, 8, raw8, iccp(srgb())))
    grey = bytes(x * 17 for y in range(n) for x in range(n))
    write("profile_grey_gamma18.png", png(n, n, 0, 8, grey, iccp(grey_gamma_18())))
    write("profile_p3.jpg", jpeg(n, n, raw8, icc_segments(p3, 3, [1, 0, 2])))
    write("profile_p3.webp", webp_file(n, n, raw8, icc=p3))
    write("profile_cmyk.jpg", cmyk_jpeg(cmyk_profile()))
    write_seeds({"display_p3": p3, "adobe_rgb": adobe, "grey_gamma18": grey_gamma_18(), "srgb": srgb()})
    # Phone-like: on its side and in Display P3, in one file.
    w, h, raw = stored_picture(6)
    write("orient_6_p3.jpg", jpeg(w, h, raw, [(0xe1, b"Exif\x00\x00" + exif_block(6))] +
                                  icc_segments(p3, 1, [0])))


if __name__ == "__main__":
    main()
