// The PNG file's framing, shared by our own PNG writers and the stored
// reader: the signature and IHDR, chunks with their CRC, the zlib header,
// stored deflate block headers, and rows in the file's byte order. Internal to
// the imaging layer.
#pragma once

#include "common/result.hpp"
#include "imaging/image.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qm::imaging::detail {

inline constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P',  'N',  'G',
                                                              '\r', '\n', 0x1a, '\n'};
// Signature (8) + IHDR length, type, 13 bytes of data and CRC (25).
inline constexpr std::size_t png_header_bytes = 33;
// The longest stored deflate block.
inline constexpr std::size_t max_stored_block = 65535;

inline void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t get_be32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// The PNG colour type code (0, 2, 4 or 6) of our colour type.
std::uint8_t png_color_type(ColorType type);

// The PNG signature and IHDR chunk for the image (its own colour type, not
// interlaced).
std::array<std::uint8_t, png_header_bytes> png_header(const Image& image);
std::array<std::uint8_t, png_header_bytes> png_header(std::uint32_t width, std::uint32_t height,
                                                      ColorType type);

// The CRC of a chunk: over its type and data (`type_and_data`, contiguous).
std::uint32_t chunk_crc(std::span<const std::uint8_t> type_and_data);

// Writes `data` (a part of the zlib stream) as IDAT chunks of at most 1 GiB
// each: a chunk's length must stay below 2^31.
Result<void> write_idat(int fd, std::span<const std::uint8_t> data);

// Writes the IEND chunk.
Result<void> write_iend(int fd);

// The two-byte zlib header of a deflate stream with a 32 KiB window and no
// preset dictionary; FLEVEL as libdeflate's own zlib writer sets it for
// `level` (0 for stored data).
std::array<std::uint8_t, 2> zlib_header(int level);

// The 5-byte header of a stored deflate block of `length` (≤ 65535) bytes.
void put_stored_block_header(std::uint8_t* out, std::size_t length, bool final);

// Copies bytes [offset, offset + length) of a row, swapping the two bytes of
// every 16-bit sample on a little-endian host: the PNG's big-endian order from
// ours, or ours from the PNG's (the swap is its own inverse). Offsets may split
// a sample (a row longer than one stored block is cut anywhere).
void copy_in_png_order(const std::uint8_t* row, bool sixteen_bit, std::size_t offset,
                       std::size_t length, std::uint8_t* out);

} // namespace qm::imaging::detail
