// WebP decoding: lossless samples exactly, lossy colours closely, alpha to
// rgba8 and none to rgb8, an animation's first frame, the size limit from the
// header alone, and truncated files.
#include "imaging/codec.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

namespace qm::imaging {
namespace {

using ::testing::HasSubstr;

// Both lossless fixtures must decode to exactly the fixture_sample values at depth 8, with size 7
// × 5. The alpha file must come out as rgba8 and the other as rgb8.
TEST(WebPDecode, LosslessKeepsEverySample) {
    for (const bool alpha : {false, true}) {
        auto image = decode_image(
            test::read_fixture(alpha ? "webp_lossless_rgba.webp" : "webp_lossless_rgb.webp"));
        ASSERT_TRUE(image.ok()) << image.error();
        ASSERT_EQ(image->color_type(), alpha ? ColorType::rgba8 : ColorType::rgb8);
        ASSERT_EQ(image->width(), test::fixture_width);
        ASSERT_EQ(image->height(), test::fixture_height);
        const unsigned channels = alpha ? 4 : 3;
        for (std::uint32_t y = 0; y < image->height(); ++y)
            for (std::uint32_t x = 0; x < image->width(); ++x)
                for (unsigned c = 0; c < channels; ++c) {
                    std::uint32_t want = test::fixture_sample(x, y, c, 8);
                    if (c == 3)
                        want = std::max<std::uint32_t>(want, 1); // kept above 0 by the script
                    ASSERT_EQ(test::sample_at(*image, x, y, c), want)
                        << "pixel (" << x << ", " << y << ") channel " << c;
                }
    }
}

// One row: the fixture file, the expected colour type, and the expected RGBA of each 16 × 16 block
// of a 32 × 32 image. Blocks are ordered top-left, top-right, bottom-left, bottom-right.
struct LossyCase {
    const char* file;
    ColorType type;
    std::array<std::array<int, 4>, 4> blocks; // per 16 × 16 block; alpha ignored for rgb8
};

class WebPBlocks : public ::testing::TestWithParam<LossyCase> {};

TEST_P(WebPBlocks, BlockCentresHaveTheirColours) {
    const LossyCase& c = GetParam();
    auto image = decode_image(test::read_fixture(c.file));
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->color_type(), c.type);
    ASSERT_EQ(image->width(), 32u);
    ASSERT_EQ(image->height(), 32u);
    for (int b = 0; b < 4; ++b) {
        // Block b lies in column b % 2 and row b / 2, and its centre is 8 pixels in. For example,
        // block 3 is sampled at (24, 24).
        const std::uint32_t x = (b % 2) * 16 + 8, y = (b / 2) * 16 + 8;
        // Only an rgba8 row can mark a block transparent; for rgb8 the loop covers the image's own
        // channels, so the fourth value is not compared.
        const bool transparent = c.type == ColorType::rgba8 && c.blocks[b][3] == 0;
        for (unsigned ch = 0; ch < channel_count(c.type); ++ch) {
            if (transparent && ch < 3)
                continue; // colour under alpha 0 is the encoder's choice
            // Lossy output may be off by up to 6 per colour channel and up to 2 for alpha; an
            // expected 200 accepts 194 to 206.
            EXPECT_NEAR(int(test::sample_at(*image, x, y, ch)), c.blocks[b][ch], ch == 3 ? 2 : 6)
                << "block " << b << " channel " << ch;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WebPBlocks,
    ::testing::Values(
        LossyCase{"webp_lossy_rgb.webp",
                  ColorType::rgb8,
                  {{{200, 30, 40, 0}, {20, 180, 60, 0}, {30, 40, 220, 0}, {250, 250, 250, 0}}}},
        LossyCase{
            "webp_lossy_rgba.webp",
            ColorType::rgba8,
            {{{200, 30, 40, 255}, {20, 180, 60, 128}, {30, 40, 220, 64}, {250, 250, 250, 0}}}},
        // The first frame of two (the second is all black); the file's header
        // declares no alpha, so the canvas comes out as RGB.
        LossyCase{
            "webp_animated.webp",
            ColorType::rgb8,
            {{{200, 30, 40, 255}, {20, 180, 60, 255}, {30, 40, 220, 255}, {250, 250, 250, 255}}}}),
    [](const auto& param_info) {
        // Each case is named after its file up to the first dot, for example "webp_lossy_rgb".
        const std::string name = param_info.param.file;
        return name.substr(0, name.find('.'));
    });

TEST(WebPDecode, HeaderOnlyFileReportsItsSizeButDoesNotDecode) {
    // The built file holds a VP8L header with width, height and alpha bits but no image data.
    const auto bytes = test::webp_lossless_header(300, 200, false);
    // The size comes from the header bits alone, so read_dimensions succeeds even though
    // decode_image cannot.
    auto dims = read_dimensions(bytes);
    ASSERT_TRUE(dims.ok()) << dims.error();
    EXPECT_EQ(dims->width, 300u);
    EXPECT_EQ(dims->height, 200u);
    auto image = decode_image(bytes);
    ASSERT_FALSE(image.ok());
    EXPECT_THAT(image.error(), HasSubstr("WebP decoding failed: "));
}

// The limit is compared with width × height × bytes per pixel and is inclusive. For RGB, 7 × 5 × 3
// = 105 passes and 104 fails; for RGBA, 7 × 5 × 4 = 140 passes and 139 fails.
TEST(WebPDecode, LimitCountsThreeOrFourBytesPerPixel) {
    const auto rgb = test::read_fixture("webp_lossless_rgb.webp"); // 7 × 5 × 3
    EXPECT_TRUE(decode_image(rgb, 105).ok());
    EXPECT_EQ(decode_image(rgb, 104).error(), "Memory limit exceeded");
    const auto rgba = test::read_fixture("webp_lossless_rgba.webp"); // 7 × 5 × 4
    EXPECT_TRUE(decode_image(rgba, 140).ok());
    EXPECT_EQ(decode_image(rgba, 139).error(), "Memory limit exceeded");
}

TEST(WebPDecode, TruncatedFilesFailWithATextAtEveryLength) {
    for (const char* name :
         {"webp_lossy_rgba.webp", "webp_lossless_rgb.webp", "webp_animated.webp"}) {
        const auto bytes = test::read_fixture(name);
        // Cuts start at 12 bytes, the length of the "RIFF", size and "WEBP" opening that
        // webp_lossless_header writes. They step by 7 and stop short of the full length, so the
        // whole file is never tried.
        for (std::size_t length = 12; length < bytes.size(); length += 7) {
            const std::vector<std::uint8_t> cut(bytes.begin(),
                                                bytes.begin() + static_cast<long>(length));
            auto image = decode_image(cut);
            ASSERT_FALSE(image.ok()) << name << " cut at " << length;
            EXPECT_THAT(image.error(), HasSubstr("WebP decoding failed: "))
                << name << " at " << length;
        }
    }
}

} // namespace
} // namespace qm::imaging
