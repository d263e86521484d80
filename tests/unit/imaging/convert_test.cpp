// Conversions to 8-bit RGB and RGBA from every colour type, and crops.
#include "imaging/convert.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::imaging {
namespace {

using ::testing::HasSubstr;

// One pixel of `type` with the given samples.
Image one_pixel(ColorType type, const std::vector<std::uint32_t>& samples) {
    // Builds a 1×1 image of the given type and writes the samples in channel order: for 16-bit
    // types each sample is cut to 16 bits and copied as two bytes at offset c·2, and for 8-bit
    // types it is cut to one byte.
    auto image = Image::create(1, 1, type);
    EXPECT_TRUE(image.ok());
    for (unsigned c = 0; c < samples.size(); ++c) {
        if (bytes_per_sample(type) == 2) {
            const auto v = static_cast<std::uint16_t>(samples[c]);
            // memcpy stores the 16-bit value in host byte order without needing an aligned uint16
            // pointer into the row.
            std::memcpy(image->row(0) + c * 2, &v, 2);
        } else {
            image->row(0)[c] = static_cast<std::uint8_t>(samples[c]);
        }
    }
    return std::move(*image);
}

// One conversion case. The name becomes the test's parameter name through the lambda in the
// instantiation below. The rgba array is the expected output of to_rgba8.
struct ConvertCase {
    std::string name;
    ColorType type;
    std::vector<std::uint32_t> samples;
    std::array<std::uint8_t, 4> rgba; // to_rgb8 gives the first three
};

class Convert : public ::testing::TestWithParam<ConvertCase> {};

// Both conversions of the same source pixel are checked. The whole byte buffer is compared as a
// vector, so an extra or missing byte fails as well as a wrong value.
TEST_P(Convert, ToRgb8AndRgba8) {
    const auto& c = GetParam();
    const Image source = one_pixel(c.type, c.samples);
    auto rgb = to_rgb8(source);
    ASSERT_TRUE(rgb.ok());
    ASSERT_EQ(rgb->color_type(), ColorType::rgb8);
    EXPECT_EQ(std::vector<std::uint8_t>(rgb->bytes().begin(), rgb->bytes().end()),
              std::vector<std::uint8_t>(c.rgba.begin(), c.rgba.begin() + 3));
    auto rgba = to_rgba8(source);
    ASSERT_TRUE(rgba.ok());
    ASSERT_EQ(rgba->color_type(), ColorType::rgba8);
    EXPECT_EQ(std::vector<std::uint8_t>(rgba->bytes().begin(), rgba->bytes().end()),
              std::vector<std::uint8_t>(c.rgba.begin(), c.rgba.end()));
}

// 16-bit samples round v · 255 / 65535: 257 → 1, 32768 → 128, 32767 → 127, 128 → 0, 129 → 1.
INSTANTIATE_TEST_SUITE_P(
    EveryType, Convert,
    ::testing::Values(
        ConvertCase{"grey8", ColorType::grey8, {77}, {77, 77, 77, 255}},
        ConvertCase{"grey_alpha8", ColorType::grey_alpha8, {77, 0}, {77, 77, 77, 0}},
        ConvertCase{"rgb8", ColorType::rgb8, {1, 2, 3}, {1, 2, 3, 255}},
        ConvertCase{"rgba8_transparent", ColorType::rgba8, {10, 20, 30, 0}, {10, 20, 30, 0}},
        ConvertCase{"rgba8", ColorType::rgba8, {10, 20, 30, 3}, {10, 20, 30, 3}},
        ConvertCase{"grey16", ColorType::grey16, {32768}, {128, 128, 128, 255}},
        ConvertCase{"grey_alpha16", ColorType::grey_alpha16, {257, 32767}, {1, 1, 1, 127}},
        ConvertCase{"rgb16", ColorType::rgb16, {65535, 128, 129}, {255, 0, 1, 255}},
        ConvertCase{"rgba16", ColorType::rgba16, {0, 65535, 32768, 65535}, {0, 255, 128, 255}}),
    [](const auto& param_info) { return param_info.param.name; });

// A 13×7 grey_alpha16 pattern converts every pixel, not just the first. The expected bytes come
// from scale_16_to_8 of each source sample. Red and blue must both equal the scaled grey, and
// alpha the scaled alpha.
TEST(ConvertRows, ConvertsEveryPixelOfAnOddSizedImage) {
    const Image source = test::pattern_image(13, 7, ColorType::grey_alpha16, 3);
    auto rgba = to_rgba8(source);
    ASSERT_TRUE(rgba.ok());
    for (std::uint32_t y = 0; y < 7; ++y)
        for (std::uint32_t x = 0; x < 13; ++x) {
            const auto grey =
                scale_16_to_8(static_cast<std::uint16_t>(test::sample_at(source, x, y, 0)));
            const auto alpha =
                scale_16_to_8(static_cast<std::uint16_t>(test::sample_at(source, x, y, 1)));
            ASSERT_EQ(test::sample_at(*rgba, x, y, 0), grey);
            ASSERT_EQ(test::sample_at(*rgba, x, y, 2), grey);
            ASSERT_EQ(test::sample_at(*rgba, x, y, 3), alpha);
        }
}

class Crop : public ::testing::TestWithParam<ColorType> {};

// The arguments are read as x, y, width, height, so the 5×6 rectangle at (3, 2) ends at column 7
// and row 7, inside the 11×9 source. Samples are compared per channel through sample_at, so 16-bit
// types are checked as whole samples rather than bytes.
TEST_P(Crop, CopiesTheRectangleInTheSameType) {
    const Image source = test::pattern_image(11, 9, GetParam(), 5);
    auto part = crop(source, 3, 2, 5, 6);
    ASSERT_TRUE(part.ok()) << part.error();
    ASSERT_EQ(part->color_type(), GetParam());
    ASSERT_EQ(part->width(), 5u);
    ASSERT_EQ(part->height(), 6u);
    const unsigned channels = channel_count(GetParam());
    for (std::uint32_t y = 0; y < 6; ++y)
        for (std::uint32_t x = 0; x < 5; ++x)
            for (unsigned c = 0; c < channels; ++c)
                ASSERT_EQ(test::sample_at(*part, x, y, c),
                          test::sample_at(source, x + 3, y + 2, c));
}

INSTANTIATE_TEST_SUITE_P(EveryType, Crop,
                         ::testing::Values(ColorType::grey8, ColorType::grey_alpha8,
                                           ColorType::rgb8, ColorType::rgba8, ColorType::grey16,
                                           ColorType::grey_alpha16, ColorType::rgb16,
                                           ColorType::rgba16));

// The bounds are exact. The full rectangle gives identical bytes. A zero-sized crop whose origin
// sits on the far corner (4, 3) is accepted and empty.
TEST(CropBounds, WholeImageEmptyAndOutside) {
    const Image source = test::pattern_image(4, 3, ColorType::rgb8);
    auto whole = crop(source, 0, 0, 4, 3);
    ASSERT_TRUE(whole.ok());
    EXPECT_TRUE(std::equal(whole->bytes().begin(), whole->bytes().end(), source.bytes().begin()));

    auto empty = crop(source, 4, 3, 0, 0);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // A full-size rectangle moved by one pixel in either direction overruns by one and must fail.
    EXPECT_FALSE(crop(source, 1, 0, 4, 3).ok());
    EXPECT_FALSE(crop(source, 0, 1, 4, 3).ok());
    // x + width wraps around in 32 bits.
    auto wrapped = crop(source, 4'294'967'295u, 0, 2, 1);
    ASSERT_FALSE(wrapped.ok());
    EXPECT_THAT(wrapped.error(), HasSubstr("outside"));
}

} // namespace
} // namespace qm::imaging
