// The row conversions equal the whole-image conversions (to_rgb8, to_rgba8)
// for every colour type, at widths that exercise both the four-pixel steps
// and the remainders, from native and from big-endian (PNG) sample order.
#include "imaging/codec_rows.hpp"
#include "imaging/convert.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::imaging {
namespace {

// One instance: a colour type and the row width converted for it.
struct RowCase {
    ColorType type;
    std::uint32_t width;
};

class RowConversion : public ::testing::TestWithParam<RowCase> {};

// The rows of `image` with every 16-bit sample's bytes swapped.
std::vector<std::uint8_t> big_endian_rows(const Image& image) {
    // A byte-for-byte copy in which each byte pair is swapped, turning native-order 16-bit samples
    // into the opposite order, which is big-endian on a little-endian machine; 8-bit types come
    // back unchanged.
    std::vector<std::uint8_t> out(image.bytes().begin(), image.bytes().end());
    if (bytes_per_sample(image.color_type()) == 2)
        for (std::size_t i = 0; i + 1 < out.size(); i += 2)
            std::swap(out[i], out[i + 1]);
    return out;
}

TEST_P(RowConversion, EqualsTheWholeImageConversion) {
    const auto [type, width] = GetParam();
    const std::uint32_t height = 3;
    const Image image = test::pattern_image(width, height, type, width * 31 + 7);
    // The whole-image conversions serve as the reference each converted row must match.
    auto rgb = to_rgb8(image);
    auto rgba = to_rgba8(image);
    ASSERT_TRUE(rgb.ok() && rgba.ok());
    const auto swapped = big_endian_rows(image);

    for (SampleOrder order : {SampleOrder::native, SampleOrder::big_endian}) {
        // For 8-bit types the swapped copy equals the image, so both orders must give the same
        // rows.
        const std::uint8_t* in =
            order == SampleOrder::native ? image.bytes().data() : swapped.data();
        for (std::uint32_t y = 0; y < height; ++y) {
            // One spare byte each side catches a write outside the row.
            std::vector<std::uint8_t> out3(std::size_t{width} * 3 + 2, 0xa5);
            std::vector<std::uint8_t> out4(std::size_t{width} * 4 + 2, 0xa5);
            // Both sources share the image's row_bytes stride, since the swapped copy has the same
            // length and layout.
            row_to_rgb8(type, order, in + y * image.row_bytes(), out3.data() + 1, width);
            row_to_rgba8(type, order, in + y * image.row_bytes(), out4.data() + 1, width);
            EXPECT_EQ(out3.front(), 0xa5);
            EXPECT_EQ(out3.back(), 0xa5);
            EXPECT_EQ(out4.front(), 0xa5);
            EXPECT_EQ(out4.back(), 0xa5);
            // Only the inner bytes, between the guards, are compared with the reference row.
            EXPECT_TRUE(std::equal(out3.begin() + 1, out3.end() - 1, rgb->row(y)))
                << "rgb row " << y << (order == SampleOrder::native ? " native" : " big-endian");
            EXPECT_TRUE(std::equal(out4.begin() + 1, out4.end() - 1, rgba->row(y)))
                << "rgba row " << y << (order == SampleOrder::native ? " native" : " big-endian");
        }
    }
}

// Eight colour types times eleven widths give 88 cases; widths 3 to 9 fall on both sides of
// multiples of four to exercise the remainders, and 2048 runs many full steps.
std::vector<RowCase> row_cases() {
    std::vector<RowCase> cases;
    for (ColorType type :
         {ColorType::grey8, ColorType::grey_alpha8, ColorType::rgb8, ColorType::rgba8,
          ColorType::grey16, ColorType::grey_alpha16, ColorType::rgb16, ColorType::rgba16})
        for (std::uint32_t width : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 63u, 2048u})
            cases.push_back({type, width});
    return cases;
}

// The type's name and the width, joined by an underscore, label each instance, so a failing case
// shows both.
std::string row_label(const ::testing::TestParamInfo<RowCase>& param_info) {
    return std::string(color_type_name(param_info.param.type)) + "_" +
           std::to_string(param_info.param.width);
}

INSTANTIATE_TEST_SUITE_P(EveryColourType, RowConversion, ::testing::ValuesIn(row_cases()),
                         row_label);

} // namespace
} // namespace qm::imaging
