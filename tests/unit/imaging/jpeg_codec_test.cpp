// JPEG: what our encoder writes (quantisation tables read back from the file
// and compared with the Annex K tables scaled by quality, 4:4:4 baseline
// frame, JFIF, no metadata), decoding of grey, progressive, 4:2:0, CMYK and
// YCCK files, the size limit, scan bombs, and truncated data.
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>

namespace qm::imaging {
namespace {

using ::testing::HasSubstr;

struct Segment {
    std::uint8_t marker;
    // The payload starts after the two length bytes. The length itself counts those two bytes but
    // not the marker.
    std::vector<std::uint8_t> payload; // without the length field
};

// The marker segments from SOI up to and including SOS.
std::vector<Segment> header_segments(const std::vector<std::uint8_t>& jpeg) {
    std::vector<Segment> segments;
    EXPECT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xff);
    EXPECT_EQ(jpeg[1], 0xd8);
    std::size_t pos = 2;
    // Each step needs four bytes: 0xFF, the marker and a big-endian length. A segment at pos ends
    // at pos + 2 + length; for example, length 16 at pos 2 gives payload bytes 6 to 17, and the
    // next marker is at 20. Parsing stops at SOS (0xda) because entropy-coded data follows it, and
    // also stops on a segment that runs past the end.
    while (pos + 4 <= jpeg.size()) {
        EXPECT_EQ(jpeg[pos], 0xff) << "at " << pos;
        const std::uint8_t marker = jpeg[pos + 1];
        const std::size_t length = (std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3];
        if (pos + 2 + length > jpeg.size())
            break;
        segments.push_back({marker, std::vector<std::uint8_t>(
                                        jpeg.begin() + static_cast<long>(pos) + 4,
                                        jpeg.begin() + static_cast<long>(pos + 2 + length))});
        if (marker == 0xda)
            break;
        pos += 2 + length;
    }
    return segments;
}

// ITU-T T.81 Annex K, tables K.1 and K.2, in natural (row-major) order.
constexpr std::array<int, 64> annex_k_luminance = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> annex_k_chrominance = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Position in natural order of the k-th coefficient in zigzag (file) order.
constexpr std::array<int, 64> natural_order = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The scaling rule: q = quality clamped to 1..100; factor 5000 / q below 50,
// else 200 − 2q; entry = (base × factor + 50) / 100 clamped to 1..255.
std::array<int, 64> scaled_table(const std::array<int, 64>& base, int quality) {
    const int q = std::clamp(quality, 1, 100);
    // For example, quality 80 gives a factor of 40, so the base entry 16 becomes (640 + 50) / 100
    // = 6. Quality 10 gives a factor of 500, so 16 becomes 80.
    const int factor = q < 50 ? 5000 / q : 200 - 2 * q;
    std::array<int, 64> out{};
    for (int i = 0; i < 64; ++i)
        out[i] = std::clamp((base[i] * factor + 50) / 100, 1, 255);
    return out;
}

// A smooth image (so that JPEG's error stays small) of any colour type, with
// alpha 0 everywhere: alpha must be dropped, not blended.
Image smooth_image(std::uint32_t width, std::uint32_t height, ColorType type) {
    // Sample values are (40 + 4x + 3y + 50c) mod 256; for example, x = 1, y = 2, c = 1 gives 100.
    // For 16-bit types the value is multiplied by 257, so 255 maps to 65535, and it is stored in
    // native byte order with memcpy.
    auto created = Image::create(width, height, type);
    EXPECT_TRUE(created.ok());
    Image image = std::move(*created);
    const unsigned channels = channel_count(type);
    const bool alpha = has_alpha(type);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (unsigned c = 0; c < channels; ++c) {
                // Alpha is the last channel and is set to 0, so blending against a background
                // would move the colours far from the expected ones.
                const bool is_alpha = alpha && c == channels - 1;
                const std::uint32_t v8 = is_alpha ? 0 : (40 + x * 4 + y * 3 + c * 50) % 256;
                if (bytes_per_sample(type) == 2) {
                    const auto v = static_cast<std::uint16_t>(v8 * 257);
                    std::memcpy(image.row(y) + (x * channels + c) * 2, &v, 2);
                } else {
                    image.row(y)[x * channels + c] = static_cast<std::uint8_t>(v8);
                }
            }
    return image;
}

// ---- what the encoder writes -------------------------------------------------------

class JpegQuality : public ::testing::TestWithParam<int> {};

TEST_P(JpegQuality, QuantisationTablesAreAnnexKScaledByQuality) {
    const int quality = GetParam();
    auto jpeg = encode_jpeg(smooth_image(16, 16, ColorType::rgb8), quality);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();

    std::map<int, std::array<int, 64>> tables; // by table id, natural order
    // Only DQT segments (0xdb) are read. Each table is one byte (precision in the high nibble, id
    // in the low nibble) and then 64 entries in zigzag order, and one segment may hold several
    // tables.
    for (const Segment& s : header_segments(*jpeg)) {
        if (s.marker != 0xdb)
            continue;
        std::size_t pos = 0;
        while (pos < s.payload.size()) {
            const int precision = s.payload[pos] >> 4;
            const int id = s.payload[pos] & 15;
            ASSERT_EQ(precision, 0) << "baseline tables are 8-bit";
            ASSERT_LE(pos + 65, s.payload.size());
            std::array<int, 64> table{};
            for (int k = 0; k < 64; ++k)
                table[natural_order[k]] = s.payload[pos + 1 + k];
            tables[id] = table;
            pos += 65;
        }
    }
    // Exactly two tables: id 0 for luminance and id 1 for chrominance.
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0], scaled_table(annex_k_luminance, quality));
    EXPECT_EQ(tables[1], scaled_table(annex_k_chrominance, quality));
}

// 0 and 200 lie outside 1 to 100 and check that quality is clamped before scaling.
INSTANTIATE_TEST_SUITE_P(EdgesAndProductChoices, JpegQuality,
                         ::testing::Values(0, 1, 50, 80, 95, 100, 200));

TEST(JpegQualityRule, AnchorsOfTheScalingRule) {
    // Quality 50 is the table itself, 100 all ones, 1 and 0 saturate at 255.
    EXPECT_EQ(scaled_table(annex_k_luminance, 50), annex_k_luminance);
    // At quality 100 the factor is 0, so (0 + 50) / 100 = 0, which the clamp raises to 1.
    EXPECT_EQ(scaled_table(annex_k_luminance, 100)[63], 1);
    // Quality 0 is clamped to 1, giving a factor of 5000; 16 × 5000 = 80,000, which becomes 800
    // and saturates at 255.
    EXPECT_EQ(scaled_table(annex_k_luminance, 0)[0], 255);
    EXPECT_EQ(scaled_table(annex_k_luminance, 95)[0], 2); // (16 × 10 + 50) / 100
}

TEST(JpegEncode, WritesBaselineJfifWithFullResolutionChromaAndNoMetadata) {
    // A width and height that differ would catch swapped size fields in the frame header.
    auto jpeg = encode_jpeg(smooth_image(40, 24, ColorType::rgb8), 95);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    const auto segments = header_segments(*jpeg);
    ASSERT_FALSE(segments.empty());

    // JFIF APP0 first.
    EXPECT_EQ(segments.front().marker, 0xe0);
    ASSERT_GE(segments.front().payload.size(), 5u);
    // The identifier includes its terminating zero byte.
    EXPECT_EQ(std::string(segments.front().payload.begin(), segments.front().payload.begin() + 5),
              std::string("JFIF\0", 5));

    int frames = 0;
    for (const Segment& s : segments) {
        // No EXIF (APP1), ICC (APP2) or Adobe (APP14) segment, no other frame type.
        EXPECT_NE(s.marker, 0xe1);
        EXPECT_NE(s.marker, 0xe2);
        EXPECT_NE(s.marker, 0xee);
        // This rejects every start-of-frame marker except baseline 0xc0. 0xc4 (Huffman tables) and
        // 0xcc (arithmetic conditioning) lie in the range but are not frames.
        EXPECT_FALSE(s.marker >= 0xc1 && s.marker <= 0xcf && s.marker != 0xc4 && s.marker != 0xcc)
            << "frame marker " << int{s.marker};
        if (s.marker != 0xc0)
            continue;
        ++frames;
        const auto& p = s.payload;
        // The frame payload is precision, height, width and a component count, then three bytes
        // per component: 6 + 3 × 3 = 15.
        ASSERT_EQ(p.size(), 15u);
        EXPECT_EQ(p[0], 8);                // 8-bit samples
        EXPECT_EQ((p[1] << 8) | p[2], 24); // height
        EXPECT_EQ((p[3] << 8) | p[4], 40); // width
        ASSERT_EQ(p[5], 3);                // Y, Cb, Cr
        for (int c = 0; c < 3; ++c) {
            // 0x11 means horizontal and vertical sampling of 1 each, so chroma is not subsampled.
            // Y uses quantisation table 0 and both chroma components use table 1.
            EXPECT_EQ(p[6 + 3 * c + 1], 0x11) << "component " << c << " sampled 1x1";
            EXPECT_EQ(p[6 + 3 * c + 2], c == 0 ? 0 : 1) << "component " << c << " table";
        }
    }
    EXPECT_EQ(frames, 1);
}

class JpegEncodeColourTypes : public ::testing::TestWithParam<ColorType> {};

TEST_P(JpegEncodeColourTypes, ConvertsToRgbDroppingAlphaWithoutBlending) {
    const Image source = smooth_image(24, 16, GetParam());
    auto jpeg = encode_jpeg(source, 100);
    ASSERT_TRUE(jpeg.ok()) << jpeg.error();
    auto decoded = decode_image(*jpeg);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    ASSERT_EQ(decoded->color_type(), ColorType::rgb8);
    auto expected = to_rgb8(source);
    ASSERT_TRUE(expected.ok());
    int worst = 0;
    // The loop runs over the expected bytes, so the decoded image is assumed to have the same size
    // and rgb8 layout.
    for (std::size_t i = 0; i < expected->bytes().size(); ++i)
        worst = std::max(worst, std::abs(int{expected->bytes()[i]} - int{decoded->bytes()[i]}));
    EXPECT_LE(worst, 3);
}

INSTANTIATE_TEST_SUITE_P(Every, JpegEncodeColourTypes,
                         ::testing::Values(ColorType::grey8, ColorType::grey_alpha8,
                                           ColorType::rgb8, ColorType::rgba8, ColorType::grey16,
                                           ColorType::grey_alpha16, ColorType::rgb16,
                                           ColorType::rgba16));

// Image::create accepts these sizes, but a JPEG frame stores each side in 16 bits and needs it to
// be at least 1. The error text must name the size as "w x h".
TEST(JpegEncode, RefusesSidesOutsideOneTo65535) {
    for (auto [w, h] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0, 5}, {5, 0}, {65'536, 1}, {1, 65'536}}) {
        auto image = Image::create(w, h, ColorType::grey8);
        ASSERT_TRUE(image.ok());
        auto jpeg = encode_jpeg(*image, 90);
        ASSERT_FALSE(jpeg.ok()) << w << " x " << h;
        EXPECT_THAT(jpeg.error(), HasSubstr("JPEG encoding failed"));
        EXPECT_THAT(jpeg.error(), HasSubstr(std::to_string(w) + " x " + std::to_string(h)));
    }
}

// ---- decoding ------------------------------------------------------------------------

struct BlockCase {
    const char* file;
    ColorType type;
    // Blocks run left to right, then top to bottom. Only the first channel_count values of each
    // are compared, so grey cases fill only the first.
    std::array<std::array<int, 3>, 4> blocks; // expected colour of each 16 × 16 block
    // This is the absolute difference allowed per sample value.
    int tolerance;
};

class JpegFixtureDecode : public ::testing::TestWithParam<BlockCase> {};

TEST_P(JpegFixtureDecode, BlockCentresHaveTheirColours) {
    const BlockCase& c = GetParam();
    auto image = decode_image(test::read_fixture(c.file));
    ASSERT_TRUE(image.ok()) << image.error();
    ASSERT_EQ(image->width(), 32u);
    ASSERT_EQ(image->height(), 32u);
    ASSERT_EQ(image->color_type(), c.type);
    const unsigned channels = channel_count(c.type);
    for (int b = 0; b < 4; ++b) {
        // The centre of block b is at column b % 2 and row b / 2, plus 8, which keeps the sample
        // away from block edges where compression mixes neighbouring colours. For example, b = 3
        // gives (24, 24).
        const std::uint32_t x = (b % 2) * 16 + 8, y = (b / 2) * 16 + 8;
        for (unsigned ch = 0; ch < channels; ++ch)
            EXPECT_NEAR(int(test::sample_at(*image, x, y, ch)), c.blocks[b][ch], c.tolerance)
                << "block " << b << " channel " << ch;
    }
}

// Colours written by scripts/make_fixtures.py. CMYK blocks (0,0,0,0),
// (255,0,0,0), (0,0,0,255), (0,128,255,64) give white, cyan, black and
// R = 255·(1 − 64/255) = 191, G = 127·191/255 = 95, B = 0.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, JpegFixtureDecode,
    ::testing::Values(BlockCase{"jpeg_grey.jpg", ColorType::grey8, {{{0}, {85}, {170}, {255}}}, 2},
                      BlockCase{"jpeg_progressive.jpg",
                                ColorType::rgb8,
                                {{{200, 30, 40}, {20, 180, 60}, {30, 40, 220}, {250, 250, 250}}},
                                3},
                      BlockCase{"jpeg_420.jpg",
                                ColorType::rgb8,
                                {{{200, 30, 40}, {20, 180, 60}, {30, 40, 220}, {250, 250, 250}}},
                                4},
                      BlockCase{"jpeg_cmyk.jpg",
                                ColorType::rgb8,
                                {{{255, 255, 255}, {0, 255, 255}, {0, 0, 0}, {191, 95, 0}}},
                                3},
                      BlockCase{"jpeg_ycck.jpg",
                                ColorType::rgb8,
                                {{{255, 255, 255}, {0, 255, 255}, {0, 0, 0}, {191, 95, 0}}},
                                3}),
    [](const auto& param_info) {
        // Test names are the fixture names before the first dot, such as jpeg_cmyk.
        const std::string name = param_info.param.file;
        return name.substr(0, name.find('.'));
    });

TEST(JpegDecode, LimitCountsTheBytesOfTheDecodedPixels) {
    const auto grey = test::read_fixture("jpeg_grey.jpg"); // 32 × 32 × 1
    // The limit is inclusive: 32 × 32 × 1 = 1024 bytes passes, and one byte less fails.
    EXPECT_TRUE(decode_image(grey, 1024).ok());
    EXPECT_EQ(decode_image(grey, 1023).error(), "Memory limit exceeded");
    const auto colour = test::read_fixture("jpeg_420.jpg"); // 32 × 32 × 3
    EXPECT_TRUE(decode_image(colour, 3072).ok());
    EXPECT_EQ(decode_image(colour, 3071).error(), "Memory limit exceeded");
    const auto cmyk = test::read_fixture("jpeg_cmyk.jpg"); // decoded as 32 × 32 × 4 first
    EXPECT_TRUE(decode_image(cmyk, 4096).ok());
    EXPECT_EQ(decode_image(cmyk, 4095).error(), "Memory limit exceeded");
}

TEST(JpegDecode, ProgressiveScanBombIsCutOff) {
    // The progressive fixture with its first scan repeated 600 times: libjpeg
    // only warns about each repetition, so without a scan limit it would run
    // them all (a real bomb repeats thousands of times over a large frame).
    const auto source = test::read_fixture("jpeg_progressive.jpg");
    std::size_t sos = 0;
    // The search finds the first SOS marker after SOI.
    for (std::size_t i = 2; i + 1 < source.size(); ++i)
        if (source[i] == 0xff && source[i + 1] == 0xda) {
            sos = i;
            break;
        }
    ASSERT_GT(sos, 0u);
    // The scan runs to the next marker that is neither a stuffed byte nor RSTn.
    std::size_t end = sos + 2 + ((source[sos + 2] << 8) | source[sos + 3]);
    while (end + 1 < source.size() &&
           !(source[end] == 0xff && source[end + 1] != 0 && (source[end + 1] & 0xf8) != 0xd0))
        ++end;
    // The bomb is everything before the first scan, then 600 copies of that scan, then EOI (0xff
    // 0xd9). 600 is above the limit named in the error text.
    std::vector<std::uint8_t> bomb(source.begin(), source.begin() + static_cast<long>(sos));
    for (int i = 0; i < 600; ++i)
        bomb.insert(bomb.end(), source.begin() + static_cast<long>(sos),
                    source.begin() + static_cast<long>(end));
    bomb.insert(bomb.end(), {0xff, 0xd9});

    auto image = decode_image(bomb);
    ASSERT_FALSE(image.ok());
    EXPECT_THAT(image.error(), HasSubstr("500 scans"));
}

TEST(JpegDecode, CutInsideTheScanStillDecodesCutInTheHeaderFails) {
    auto jpeg = encode_jpeg(smooth_image(64, 64, ColorType::rgb8), 90);
    ASSERT_TRUE(jpeg.ok());
    // libjpeg warns about the premature end and fills the rest: warnings are
    // not failures.
    const std::vector<std::uint8_t> scan_cut(
        jpeg->begin(), jpeg->begin() + static_cast<long>(jpeg->size() * 7 / 10));
    auto partial = decode_image(scan_cut);
    ASSERT_TRUE(partial.ok()) << partial.error();
    EXPECT_EQ(partial->width(), 64u);
    EXPECT_EQ(partial->height(), 64u);

    // Cut before the scan starts: libjpeg finds no image.
    std::size_t sos = 0;
    for (std::size_t i = 2; i + 1 < jpeg->size(); ++i)
        if ((*jpeg)[i] == 0xff && (*jpeg)[i + 1] == 0xda) {
            sos = i;
            break;
        }
    // The cuts fall just after SOI, a little further into the header segments, and exactly at the
    // SOS marker, so every one ends before any scan data.
    for (std::size_t length : {std::size_t{3}, std::size_t{30}, sos}) {
        const std::vector<std::uint8_t> header_cut(jpeg->begin(),
                                                   jpeg->begin() + static_cast<long>(length));
        auto failed = decode_image(header_cut);
        ASSERT_FALSE(failed.ok()) << "cut at " << length;
        EXPECT_THAT(failed.error(), HasSubstr("JPEG decoding failed: ")) << "cut at " << length;
    }
}

TEST(JpegDecode, ZeroHeightFrameIsRefused) {
    // The helper's frame has a height of 0. Both full decoding and read_dimensions must refuse it.
    auto image = decode_image(test::jpeg_header(100, 0, 3));
    ASSERT_FALSE(image.ok());
    EXPECT_THAT(image.error(), HasSubstr("Empty JPEG image"));
    EXPECT_FALSE(read_dimensions(test::jpeg_header(100, 0, 3)).ok());
}

TEST(JpegDecode, TwoComponentFrameIsAnErrorText) {
    auto image = decode_image(test::jpeg_header(8, 8, 2));
    ASSERT_FALSE(image.ok());
    // The error text reports the component count the decoder does not handle.
    EXPECT_THAT(image.error(), HasSubstr("colour components (2)"));
}

} // namespace
} // namespace qm::imaging
