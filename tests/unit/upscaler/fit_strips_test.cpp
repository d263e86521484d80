// The fit makes its resize strip by strip on several threads, straight into
// the black canvas or the cut; these tests hold it to the plain statement of
// the rules (resize the whole picture, then place it on a black canvas or cut
// the rectangle out) on patterned pictures, and hold fit_and_encode, which
// decodes the intermediate straight to RGB, to decode + to_rgb8 + that fit +
// save_output, byte for byte in the final file.
#include "upscaler/fit_and_encode.hpp"

#include "image_files.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm::upscaler {
namespace {

using imaging::ColorType;
using imaging::Image;
using test::TempDir;

// Same rule for a scaled side as the fit uses: side × scale in single precision, truncated toward
// zero, at least 1. NaN or a non-positive product gives 1, and products at or above 2^32 saturate
// to UINT32_MAX. Example: 400 × (3000 / 76) is about 15789.47, which gives 15789.
std::uint32_t reference_side(std::uint32_t side, float scale) {
    const float v = static_cast<float>(side) * scale;
    if (std::isnan(v) || v <= 0.0f)
        return 1;
    if (v >= 4294967296.0f)
        return UINT32_MAX;
    return std::max<std::uint32_t>(static_cast<std::uint32_t>(v), 1);
}

// The fit rules in their plain form, as the expected result. stretch resizes straight to t × t.
// fill_black scales so the longer side is t, and crop_center scales so the shorter side is t. In
// both, the side that meets the edge is set to t directly, not computed, so a product such as 1184
// × (3000 / 1184) cannot come out at 2999.
Image reference_fit(const Image& rgb, std::uint32_t t, FitMode mode) {
    if (mode == FitMode::stretch) {
        auto out = imaging::resize(rgb, t, t, imaging::Filter::triangle);
        EXPECT_TRUE(out.ok());
        return std::move(*out);
    }
    // The side that meets the square's edge is t exactly; the other follows
    // the single-precision arithmetic (and a crop's is never below t).
    const std::uint32_t edge = mode == FitMode::fill_black ? std::max(rgb.width(), rgb.height())
                                                           : std::min(rgb.width(), rgb.height());
    const float s = static_cast<float>(t) / static_cast<float>(edge);
    // The edge side is t but never below 1, so even t = 0 yields a 1-pixel side for the resize.
    std::uint32_t nw = rgb.width() == edge ? std::max(t, 1u) : reference_side(rgb.width(), s);
    std::uint32_t nh = rgb.height() == edge ? std::max(t, 1u) : reference_side(rgb.height(), s);
    // Raising both crop sides to at least t keeps the cut exactly t × t even when the other side's
    // product rounds just below t.
    if (mode == FitMode::crop_center) {
        nw = std::max(nw, t);
        nh = std::max(nh, t);
    }
    auto resized = imaging::resize(rgb, nw, nh, imaging::Filter::triangle);
    EXPECT_TRUE(resized.ok());
    if (mode == FitMode::crop_center) {
        // The cut is centred, and halving the excess rounds down. Example: 19 × 100 to 750 scales
        // by 750 / 19 ≈ 39.47, giving a height of 3947, so y = (3947 − 750) / 2 = 1598.
        const std::uint32_t x = nw >= t ? (nw - t) / 2 : 0;
        const std::uint32_t y = nh >= t ? (nh - t) / 2 : 0;
        auto cut = imaging::crop(*resized, x, y, std::min(t, nw - x), std::min(t, nh - y));
        EXPECT_TRUE(cut.ok());
        return std::move(*cut);
    }
    auto canvas = Image::create(t, t, ColorType::rgb8);
    EXPECT_TRUE(canvas.ok());
    // Halving the leftover rounds down, so an odd remainder puts the extra black row or column at
    // the bottom or right. Example: 3001 × 1500 to 3000 gives a height of 1499, y = 750, and 751
    // black rows below.
    const std::uint32_t x = (t - nw) / 2;
    const std::uint32_t y = (t - nh) / 2;
    // With t = 0 the sides are still 1, so t − nw wraps to a huge offset and this guard skips the
    // copy. Otherwise the min clips each copied row and the row count to the canvas.
    if (x < t && y < t)
        for (std::uint32_t row = 0; row < std::min(nh, t - y); ++row)
            std::memcpy(canvas->row(y + row) + std::size_t{x} * 3, resized->row(row),
                        std::size_t{std::min(nw, t - x)} * 3);
    return std::move(*canvas);
}

// Equal only if size, colour type and every byte match; the four-iterator std::equal also returns
// false when the byte spans differ in length.
bool same_bytes(const Image& a, const Image& b) {
    return a.width() == b.width() && a.height() == b.height() && a.color_type() == b.color_type() &&
           std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
}

struct StripCase {
    std::uint32_t w, h, target;
    FitMode mode;
};

class FitInStrips : public ::testing::TestWithParam<StripCase> {};

// Compares the fit byte for byte with the whole resize placed on a canvas or cut out, for each
// geometry and mode.
TEST_P(FitInStrips, EqualsAWholeResizePlacedOrCut) {
    const auto [w, h, target, mode] = GetParam();
    const Image rgb = test::pattern_image(w, h, ColorType::rgb8);
    auto fitted = fit_to_square(rgb, target, mode);
    ASSERT_TRUE(fitted.ok()) << fitted.error();
    EXPECT_TRUE(same_bytes(*fitted, reference_fit(rgb, target, mode)));
}

// Every geometry runs in all three fitting modes; the comment on each line names the edge it
// exercises.
std::vector<StripCase> strip_cases() {
    std::vector<StripCase> cases;
    for (FitMode mode : {FitMode::fill_black, FitMode::crop_center, FitMode::stretch}) {
        cases.push_back({800, 400, 600, mode});   // down, wide
        cases.push_back({300, 601, 1000, mode});  // up, tall
        cases.push_back({601, 300, 599, mode});   // odd remainders
        cases.push_back({1184, 888, 3000, mode}); // t / w × w rounds to 2999.9998
        cases.push_back({76, 400, 3000, mode});   // the same for the shorter side
        cases.push_back({640, 480, 640, mode});   // the width needs no resize
        cases.push_back({500, 500, 500, mode});   // same size: a plain copy
        cases.push_back({19, 100, 750, mode});    // a cut far down a tall picture
        cases.push_back({7, 5, 1, mode});
    }
    return cases;
}

// The label joins mode, size and target. The modes array is indexed by FitMode's underlying value,
// so its order must match the enumerators'.
std::string strip_label(const ::testing::TestParamInfo<StripCase>& param_info) {
    static const char* const modes[] = {"fill_black", "crop_center", "stretch", "none"};
    const StripCase& c = param_info.param;
    return std::string(modes[static_cast<int>(c.mode)]) + "_" + std::to_string(c.w) + "x" +
           std::to_string(c.h) + "_to_" + std::to_string(c.target);
}

INSTANTIATE_TEST_SUITE_P(Geometries, FitInStrips, ::testing::ValuesIn(strip_cases()), strip_label);

TEST(FitInStrips, TheBlackBordersAreWrittenOnAnUninitialisedCanvas) {
    // The 3300 × 3300 RGB canvas is allocated without a zero-fill: borders
    // above, below, left and right are black because they are written so.
    for (auto [w, h] : {std::pair{1184u, 888u}, {888u, 1184u}}) {
        const Image rgb = test::pattern_image(w, h, ColorType::rgb8);
        auto fitted = fit_to_square(rgb, 3300, FitMode::fill_black);
        ASSERT_TRUE(fitted.ok()) << fitted.error();
        EXPECT_TRUE(same_bytes(*fitted, reference_fit(rgb, 3300, FitMode::fill_black)));
    }
}

// ---- fit_and_encode: the final file ---------------------------------------------------

std::vector<char> file_bytes(const std::string& path) {
    // Reads the whole file as raw bytes; a failed open is reported and gives an empty vector.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct FinalCase {
    const char* name;
    ColorType intermediate_type;
    imaging::PngCompression compression; // how the intermediate was written
    FitMode mode;
    const char* format;
};

class FinalFile : public ::testing::TestWithParam<FinalCase> {};

// The intermediate is written through AtomicFile with the case's PNG compression, so both stored
// and deflated files are read. The expected file is built by the plain steps (decode, to_rgb8,
// reference_fit, save_output at quality 95), and the two files must match byte for byte. With
// FitMode::none the converted picture is saved without any fit.
TEST_P(FinalFile, EqualsDecodeConvertFitAndSave) {
    const FinalCase& c = GetParam();
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_5.png";
    const Image picture = test::pattern_image(421, 263, c.intermediate_type);
    {
        auto file = imaging::AtomicFile::create(intermediate);
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(imaging::encode_png(picture, file->fd(), c.compression).ok());
        ASSERT_TRUE(file->commit().ok());
    }

    UpscaleRequest request;
    request.input_path = "/unused";
    request.output_path = dir / "final.out";
    request.model = "realesrgan-x4plus";
    request.scale = 4;
    request.target_size = 500;
    request.fit_mode = c.mode;
    request.output_format = std::string(c.format);
    auto path = fit_and_encode(intermediate, request);
    ASSERT_TRUE(path.ok()) << path.error();

    const Image decoded = test::decode_file(intermediate);
    auto rgb = imaging::to_rgb8(decoded);
    ASSERT_TRUE(rgb.ok());
    const Image fitted =
        c.mode == FitMode::none ? std::move(*rgb) : reference_fit(*rgb, 500, c.mode);
    const std::string reference = dir / (std::string("reference.") + c.format);
    ASSERT_TRUE(save_output(fitted, reference, 95).ok());
    EXPECT_EQ(file_bytes(*path), file_bytes(reference));
}

std::string final_label(const ::testing::TestParamInfo<FinalCase>& param_info) {
    return param_info.param.name;
}

// The cases cover stored and compressed intermediates, 8- and 16-bit samples, grey with alpha,
// every fit mode and both output formats.
INSTANTIATE_TEST_SUITE_P(
    Intermediates, FinalFile,
    ::testing::Values(FinalCase{"stored_rgba_fill_jpg", ColorType::rgba8,
                                imaging::PngCompression::stored, FitMode::fill_black, "jpg"},
                      FinalCase{"stored_rgba_crop_png", ColorType::rgba8,
                                imaging::PngCompression::stored, FitMode::crop_center, "png"},
                      FinalCase{"stored_rgba_none_png", ColorType::rgba8,
                                imaging::PngCompression::stored, FitMode::none, "png"},
                      FinalCase{"stored_rgb16_stretch_png", ColorType::rgb16,
                                imaging::PngCompression::stored, FitMode::stretch, "png"},
                      FinalCase{"stored_grey_alpha16_fill_png", ColorType::grey_alpha16,
                                imaging::PngCompression::stored, FitMode::fill_black, "png"},
                      FinalCase{"compressed_rgb_fill_jpg", ColorType::rgb8,
                                imaging::PngCompression::default_level, FitMode::fill_black, "jpg"},
                      FinalCase{"compressed_rgba_crop_png", ColorType::rgba8,
                                imaging::PngCompression::fastest, FitMode::crop_center, "png"}),
    final_label);

// Without a target, a 16-bit RGBA intermediate reaches the PNG output unchanged. Decoding the
// output must give the source's exact bytes and colour type, so no conversion to 8-bit RGB takes
// place.
TEST(FinalFile, WithoutATargetTheIntermediatesOwnTypeIsKept) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_6.png";
    const Image picture = test::pattern_image(97, 41, ColorType::rgba16);
    test::write_png_file(picture, intermediate);
    UpscaleRequest request;
    request.input_path = "/unused";
    request.output_path = dir / "final.png";
    request.model = "realesrgan-x4plus";
    request.scale = 4;
    request.output_format = std::string("png");
    auto path = fit_and_encode(intermediate, request);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_TRUE(same_bytes(test::decode_file(*path), picture));
}

} // namespace
} // namespace qm::upscaler
