"""Byte-level PNG and JPEG helpers shared by the scripts that write pictures
(make_icons.py, make_fixtures.py, make_photo_fixtures.py) and by the package
test's picture tool (tests/packaging/picture_tool.py). Standard library only;
JPEG compression goes to the system's libturbojpeg through ctypes, loaded the
first time it is needed, so the PNG helpers work where it is missing.
"""

import ctypes
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunk(kind, payload):
    """One PNG chunk: length, type, payload and the CRC over type and payload."""
    return (struct.pack(">I", len(payload)) + kind + payload +
            struct.pack(">I", zlib.crc32(kind + payload) & 0xFFFFFFFF))


def png_file(width, height, depth, color_type, rows, chunks=b"", interlace=0, level=9):
    """A whole PNG: signature, IHDR, `chunks` (already framed: PLTE, tRNS,
    iCCP, eXIf, ...), one IDAT holding `rows` (each scanline with its filter
    byte) deflated by zlib at `level`, and IEND."""
    ihdr = struct.pack(">IIBBBBB", width, height, depth, color_type, 0, 0, interlace)
    return (PNG_SIGNATURE + png_chunk(b"IHDR", ihdr) + chunks +
            png_chunk(b"IDAT", zlib.compress(bytes(rows), level)) + png_chunk(b"IEND", b""))


def png_size(data):
    """(width, height) from the IHDR of any PNG; ValueError for anything else."""
    if len(data) < 24 or data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise ValueError("not a PNG")
    return struct.unpack(">II", data[16:24])


def jpeg_size(data):
    """(width, height) from a JPEG's frame header; ValueError for anything else."""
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


# TurboJPEG's pixel formats and subsampling used here.
TJPF_RGB = 0
TJPF_CMYK = 11
TJSAMP_444 = 0

_turbojpeg = None


def _tj():
    global _turbojpeg
    if _turbojpeg is None:
        tj = ctypes.CDLL("libturbojpeg.so.0")
        tj.tjInitCompress.restype = ctypes.c_void_p
        tj.tjCompress2.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_int,
                                   ctypes.c_int, ctypes.c_int, ctypes.POINTER(ctypes.c_void_p),
                                   ctypes.POINTER(ctypes.c_ulong), ctypes.c_int, ctypes.c_int,
                                   ctypes.c_int]
        tj.tjFree.argtypes = [ctypes.c_void_p]
        tj.tjDestroy.argtypes = [ctypes.c_void_p]
        _turbojpeg = tj
    return _turbojpeg


def turbojpeg_compress(pixels, width, height, pixel_format, quality=100):
    """A 4:4:4 JPEG of `pixels` (rows packed, no padding) from libturbojpeg.
    Four-component input is written as YCCK with an Adobe marker."""
    tj = _tj()
    handle = tj.tjInitCompress()
    buf, size = ctypes.c_void_p(), ctypes.c_ulong(0)
    if tj.tjCompress2(handle, pixels, width, 0, height, pixel_format, ctypes.byref(buf),
                      ctypes.byref(size), TJSAMP_444, quality, 0) != 0:
        sys.exit("tjCompress2 failed")
    data = ctypes.string_at(buf, size.value)
    tj.tjFree(buf)
    tj.tjDestroy(handle)
    return data
