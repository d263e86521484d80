// Helpers shared by the imaging tests: fixture access, temporary folders,
// deterministic pixel patterns (mirroring scripts/make_fixtures.py), PNG and
// JPEG byte-level builders for hostile headers, and a probe for the largest
// allocation made while it is armed.
#pragma once

#include "imaging/codec.hpp"
#include "imaging/file_io.hpp"
#include "imaging/image.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace qm::imaging::test {

inline std::filesystem::path fixture_path(std::string_view name) {
    return std::filesystem::path(QM_FIXTURES_DIR) / "imaging" / name;
}

inline std::vector<std::uint8_t> read_fixture(std::string_view name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

using qm::test::TempDir;

// `image` written by encode_png with `compression` into a file, as the file's
// bytes.
inline std::vector<std::uint8_t> encode_png_bytes(const Image& image, PngCompression compression) {
    TempDir dir;
    const auto path = dir / "encoded.png";
    auto file = AtomicFile::create(path);
    EXPECT_TRUE(file.ok()) << file.error();
    if (!file.ok())
        return {};
    auto written = encode_png(image, file->fd(), compression);
    EXPECT_TRUE(written.ok()) << written.error();
    EXPECT_TRUE(file->commit().ok());
    auto bytes = read_whole_file(path);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? *bytes : std::vector<std::uint8_t>{};
}

// Pixel patterns of scripts/make_fixtures.py.
inline constexpr std::uint32_t fixture_width = 7;
inline constexpr std::uint32_t fixture_height = 5;

inline std::uint32_t fixture_sample(std::uint32_t x, std::uint32_t y, std::uint32_t c,
                                    unsigned depth) {
    if (depth == 16)
        return (x * 3001 + y * 7919 + c * 4099 + x * y * 257) % 65536;
    return (x * 37 + y * 101 + c * 59 + x * y * 13) % (1u << depth);
}
inline std::uint32_t fixture_palette_index(std::uint32_t x, std::uint32_t y, unsigned depth) {
    return (x + 3 * y) % (1u << depth);
}
inline std::uint32_t fixture_palette_entry(std::uint32_t i, std::uint32_t c) {
    const std::uint32_t entry[3] = {(i * 67 + 11) % 256, (i * 29 + 200) % 256, (i * 151 + 7) % 256};
    return entry[c];
}
inline std::uint32_t fixture_palette_alpha(std::uint32_t i) {
    return (i * 97 + 3) % 256;
}
inline std::uint32_t fixture_palette_trns_length(unsigned depth) {
    return std::min(1u << depth, 5u) - 1;
}

// Sample `c` of pixel (x, y) of an image, whatever its sample size.
inline std::uint32_t sample_at(const Image& image, std::uint32_t x, std::uint32_t y, unsigned c) {
    const unsigned channels = channel_count(image.color_type());
    const std::uint8_t* row = image.row(y);
    if (bytes_per_sample(image.color_type()) == 1)
        return row[x * channels + c];
    std::uint16_t v = 0;
    std::memcpy(&v, row + (x * channels + c) * 2, 2);
    return v;
}

// An image of the given type filled with a varied pattern that reaches the
// extremes of the sample range.
inline Image pattern_image(std::uint32_t width, std::uint32_t height, ColorType type,
                           std::uint32_t seed = 1) {
    auto created = Image::create(width, height, type);
    EXPECT_TRUE(created.ok());
    Image image = std::move(*created);
    const unsigned channels = channel_count(type);
    const bool deep = bytes_per_sample(type) == 2;
    std::uint32_t state = seed * 2654435761u + 12345u;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (unsigned c = 0; c < channels; ++c) {
                state = state * 1664525u + 1013904223u;
                std::uint32_t v = state >> 8;
                if ((x + y + c) % 5 == 0)
                    v = 0;
                if ((x + y + c) % 7 == 0)
                    v = 0xffffffff;
                const std::size_t index = (std::size_t{x} * channels + c);
                if (deep) {
                    const auto s = static_cast<std::uint16_t>(v);
                    std::memcpy(image.row(y) + index * 2, &s, 2);
                } else {
                    image.row(y)[index] = static_cast<std::uint8_t>(v);
                }
            }
    return image;
}

// --- byte-level builders for hand-made (often hostile) files ----------------

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline void put_be32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put_be16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
inline void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void put_png_chunk(std::vector<std::uint8_t>& out, std::string_view type,
                          const std::vector<std::uint8_t>& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, crc32(out.data() + start, out.size() - start));
}

// Signature and IHDR only, with correct CRCs.
inline std::vector<std::uint8_t> png_header(std::uint32_t width, std::uint32_t height,
                                            std::uint8_t depth, std::uint8_t color_type) {
    std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {depth, color_type, 0, 0, 0});
    put_png_chunk(out, "IHDR", ihdr);
    return out;
}

// SOI and a baseline frame header with `components` components, nothing else.
inline std::vector<std::uint8_t> jpeg_header(std::uint32_t width, std::uint32_t height,
                                             std::uint8_t components) {
    std::vector<std::uint8_t> out{0xff, 0xd8, 0xff, 0xc0};
    put_be16(out, 8u + 3u * components);
    out.push_back(8);
    put_be16(out, height);
    put_be16(out, width);
    out.push_back(components);
    for (std::uint8_t c = 1; c <= components; ++c)
        out.insert(out.end(), {c, 0x11, 0});
    return out;
}

// A RIFF/WebP file holding only a lossless (VP8L) header.
inline std::vector<std::uint8_t> webp_lossless_header(std::uint32_t width, std::uint32_t height,
                                                      bool alpha) {
    std::vector<std::uint8_t> chunk{0x2f};
    const std::uint32_t bits = (width - 1) | ((height - 1) << 14) | (alpha ? 1u << 28 : 0u);
    put_le32(chunk, bits);
    std::vector<std::uint8_t> out{'R', 'I', 'F', 'F'};
    put_le32(out, static_cast<std::uint32_t>(4 + 8 + chunk.size() + (chunk.size() & 1)));
    out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    put_le32(out, static_cast<std::uint32_t>(chunk.size()));
    out.insert(out.end(), chunk.begin(), chunk.end());
    if (chunk.size() & 1)
        out.push_back(0);
    return out;
}

// Records the largest single operator-new request made on this thread while
// an instance lives (allocation_probe.cpp replaces operator new for the test
// executable). Lets a test show that a refused image was never allocated.
class LargestAllocation {
public:
    LargestAllocation();
    ~LargestAllocation();
    LargestAllocation(const LargestAllocation&) = delete;
    LargestAllocation& operator=(const LargestAllocation&) = delete;
    std::size_t bytes() const;
};

} // namespace qm::imaging::test
