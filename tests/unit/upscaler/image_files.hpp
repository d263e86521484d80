// Small helpers for tests that need real image files: uniform and patterned
// images written with our own encoders, and decoding a file back.
#pragma once

#include "imaging/codec.hpp"
#include "imaging/file_io.hpp"
#include "imaging/image.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace qm::test {

// Sets every byte of a new w × h image to value. A failed create is recorded with EXPECT, so the
// calling test is marked failed.
inline imaging::Image filled_image(std::uint32_t w, std::uint32_t h, imaging::ColorType type,
                                   std::uint8_t value) {
    auto image = imaging::Image::create(w, h, type);
    EXPECT_TRUE(image.ok());
    for (auto& b : image->bytes())
        b = value;
    return std::move(*image);
}

// Every pixel's samples follow a simple pattern of x and y.
inline imaging::Image pattern_image(std::uint32_t w, std::uint32_t h, imaging::ColorType type) {
    auto image = imaging::Image::create(w, h, type);
    EXPECT_TRUE(image.ok());
    // Each sample is (7x + 13y + 50c) mod 256. For example, pixel (1,0) channel 0 is 7, pixel
    // (0,1) channel 0 is 13, and pixel (0,0) channel 1 is 50.
    const unsigned bpp = imaging::bytes_per_pixel(type);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            for (unsigned c = 0; c < bpp; ++c)
                image->row(y)[std::size_t{x} * bpp + c] =
                    static_cast<std::uint8_t>((x * 7 + y * 13 + c * 50) & 0xff);
    return std::move(*image);
}

// Encodes with stored compression straight into the atomic file's descriptor; the file appears at
// path only after commit. ASSERT returns from this helper alone, not from the caller.
inline void write_png_file(const imaging::Image& image, const std::string& path) {
    auto file = imaging::AtomicFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error();
    auto written = imaging::encode_png(image, file->fd(), imaging::PngCompression::stored);
    ASSERT_TRUE(written.ok()) << written.error();
    auto committed = file->commit();
    ASSERT_TRUE(committed.ok()) << committed.error();
}

inline void write_jpeg_file(const imaging::Image& image, const std::string& path,
                            int quality = 95) {
    // Encodes to memory first, then writes the bytes and commits, stopping at the first step that
    // fails.
    auto jpeg = imaging::encode_jpeg(image, quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    auto file = imaging::AtomicFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error();
    ASSERT_TRUE(file->write_all(*jpeg).ok());
    ASSERT_TRUE(file->commit().ok());
}

// On a read or decode failure, records it and returns a default-constructed Image.
inline imaging::Image decode_file(const std::string& path) {
    auto bytes = imaging::read_whole_file(path);
    EXPECT_TRUE(bytes.ok()) << bytes.error();
    if (!bytes)
        return {};
    auto image = imaging::decode_image(*bytes);
    EXPECT_TRUE(image.ok()) << image.error();
    if (!image)
        return {};
    return std::move(*image);
}

} // namespace qm::test
