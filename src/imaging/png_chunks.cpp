// The PNG file's framing for our own writers and the stored reader (see
// png_chunks.hpp).
#include "imaging/png_chunks.hpp"

#include "imaging/file_io.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace qm::imaging::detail {

std::uint8_t png_color_type(ColorType type) {
    switch (type) {
    case ColorType::grey8:
    case ColorType::grey16:
        return 0;
    case ColorType::grey_alpha8:
    case ColorType::grey_alpha16:
        return 4;
    case ColorType::rgb8:
    case ColorType::rgb16:
        return 2;
    case ColorType::rgba8:
    case ColorType::rgba16:
        return 6;
    }
    return 6;
}

std::array<std::uint8_t, png_header_bytes> png_header(const Image& image) {
    return png_header(image.width(), image.height(), image.color_type());
}

std::array<std::uint8_t, png_header_bytes> png_header(std::uint32_t width, std::uint32_t height,
                                                      ColorType type) {
    std::array<std::uint8_t, png_header_bytes> header{};
    std::memcpy(header.data(), png_signature.data(), 8);
    put_be32(header.data() + 8, 13);
    std::memcpy(header.data() + 12, "IHDR", 4);
    put_be32(header.data() + 16, width);
    put_be32(header.data() + 20, height);
    header[24] = static_cast<std::uint8_t>(bytes_per_sample(type) * 8);
    header[25] = png_color_type(type);
    header[26] = header[27] = header[28] = 0; // deflate, adaptive filtering, no interlace
    put_be32(header.data() + 29, chunk_crc(std::span(header).subspan(12, 17)));
    return header;
}

std::uint32_t chunk_crc(std::span<const std::uint8_t> type_and_data) {
    return libdeflate_crc32(0, type_and_data.data(), type_and_data.size());
}

Result<void> write_idat(int fd, std::span<const std::uint8_t> data) {
    constexpr std::size_t max_chunk = std::size_t{1} << 30;
    static constexpr std::uint8_t type[4] = {'I', 'D', 'A', 'T'};
    while (!data.empty()) {
        const auto part = data.first(std::min(data.size(), max_chunk));
        data = data.subspan(part.size());
        std::array<std::uint8_t, 8> head{};
        put_be32(head.data(), static_cast<std::uint32_t>(part.size()));
        std::memcpy(head.data() + 4, type, 4);
        std::array<std::uint8_t, 4> crc{};
        put_be32(crc.data(),
                 libdeflate_crc32(libdeflate_crc32(0, type, 4), part.data(), part.size()));
        for (std::span<const std::uint8_t> bytes :
             {std::span<const std::uint8_t>(head), part, std::span<const std::uint8_t>(crc)}) {
            if (auto written = write_all_to_fd(fd, bytes); !written)
                return written;
        }
    }
    return {};
}

Result<void> write_iend(int fd) {
    static constexpr std::uint8_t iend[12] = {0,   0,   0,    0,    'I',  'E',
                                              'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return write_all_to_fd(fd, iend);
}

std::array<std::uint8_t, 2> zlib_header(int level) {
    const unsigned flevel = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
    const unsigned cmf = 0x78; // deflate, 32 KiB window
    unsigned flg = flevel << 6;
    flg += 31 - (cmf * 256 + flg) % 31; // the header is a multiple of 31
    return {static_cast<std::uint8_t>(cmf), static_cast<std::uint8_t>(flg)};
}

void put_stored_block_header(std::uint8_t* out, std::size_t length, bool final) {
    out[0] = final ? 1 : 0; // BFINAL, BTYPE 00
    out[1] = static_cast<std::uint8_t>(length);
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(~length);
    out[4] = static_cast<std::uint8_t>(~length >> 8);
}

void copy_in_png_order(const std::uint8_t* row, bool sixteen_bit, std::size_t offset,
                       std::size_t length, std::uint8_t* out) {
    if (!sixteen_bit || std::endian::native == std::endian::big) {
        std::memcpy(out, row + offset, length);
        return;
    }
    if (offset % 2 == 0) { // whole samples first, the common case
        const std::size_t whole = length & ~std::size_t{1};
        for (std::size_t i = 0; i < whole; i += 2) {
            out[i] = row[offset + i + 1];
            out[i + 1] = row[offset + i];
        }
        if (whole < length)
            out[whole] = row[(offset + whole) ^ 1u];
        return;
    }
    for (std::size_t i = 0; i < length; ++i)
        out[i] = row[(offset + i) ^ 1u];
}

} // namespace qm::imaging::detail
