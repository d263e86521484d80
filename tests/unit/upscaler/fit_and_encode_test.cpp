/*
 * Tests for the stage that turns an upscaler's intermediate PNG into the final file: path
 * extension rewriting, output format choice, square fitting in three modes, and fit_and_encode
 * from start to finish. The geometry tests fit uniform grey images and read back where the
 * non-black pixels land through placement_of, so a fit's size and placement are checked to the
 * pixel without looking at resampled values. The fit_and_encode tests write an intermediate PNG
 * into a TempDir, build a minimal UpscaleRequest with request_for, then check the returned path,
 * the decoded output, the stage prefix of each error text, and that a failure leaves no partial or
 * changed file. The last test hand-builds a PNG header to check when the decoder's memory limit is
 * lifted.
 */
#include "upscaler/fit_and_encode.hpp"

#include "image_files.hpp"
#include "imaging/resample.hpp"
#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <libdeflate.h>

#include <cstring>
#include <filesystem>
#include <set>

namespace qm::upscaler {
namespace {

using imaging::ColorType;
using imaging::Image;
using test::TempDir;

// Only a dot in the last path component counts: "/a.dir/out" gains ".png" although its folder has
// a dot, a hidden name's leading dot is not an extension, the last of several dots is the one
// replaced, and a trailing dot keeps its place before "png".
TEST(ReplaceExtension, FollowsTheLastComponentsLastDot) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/out.jpg", "/a/out.png"},
        {"/a/out", "/a/out.png"},
        {"/a/.hidden", "/a/.hidden.png"},
        {"/a/my.photo.jpeg", "/a/my.photo.png"},
        {"/a.dir/out", "/a.dir/out.png"},
        {"out.", "out.png"},
        {"/home/u/.qm_upscaler_tmp_17.jpg", "/home/u/.qm_upscaler_tmp_17.png"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(replace_extension(in, "png"), out) << in;
}

// Only the exact lowercase "png" selects PNG; upper case, other names, the empty string and an
// absent format all give "jpg".
TEST(OutputExtension, OnlyLowerCasePngSelectsPng) {
    EXPECT_EQ(output_extension(std::string("png")), "png");
    for (const char* other : {"PNG", "jpeg", "webp", "", "jpg"})
        EXPECT_EQ(output_extension(std::string(other)), "jpg") << other;
    EXPECT_EQ(output_extension(std::nullopt), "jpg");
}

// Where the picture lands: first and last non-black row and column of a fit
// of a uniform grey image.
struct Placement {
    std::uint32_t width, height;  // of the result
    std::uint32_t x0, y0, x1, y1; // picture's box, inclusive
};

// Scans every pixel. Black ones are skipped, and every other one must still be the source grey
// 120, so a blended edge pixel fails the test. Each non-black pixel widens the box. Because the
// box starts at (UINT32_MAX, UINT32_MAX, 0, 0), an all-black image returns x0 > x1.
Placement placement_of(const Image& rgb) {
    Placement p{rgb.width(), rgb.height(), UINT32_MAX, UINT32_MAX, 0, 0};
    for (std::uint32_t y = 0; y < rgb.height(); ++y)
        for (std::uint32_t x = 0; x < rgb.width(); ++x) {
            // The pixels are RGB, three bytes each; the size_t widening makes the offset computed
            // outside 32-bit arithmetic.
            const std::uint8_t* px = rgb.row(y) + std::size_t{x} * 3;
            if (px[0] == 0 && px[1] == 0 && px[2] == 0)
                continue;
            EXPECT_EQ(px[0], 120);
            p.x0 = std::min(p.x0, x);
            p.y0 = std::min(p.y0, y);
            p.x1 = std::max(p.x1, x);
            p.y1 = std::max(p.y1, y);
        }
    return p;
}

struct FitCase {
    std::uint32_t w, h, target;
    FitMode mode;
    Placement expected;
};

class FitGeometry : public ::testing::TestWithParam<FitCase> {};

// The source is uniform grey, so every pixel of the picture stays 120 after the resize. The
// expected Placement can then be compared field by field with what placement_of finds.
TEST_P(FitGeometry, PlacesThePictureToThePixel) {
    const FitCase& c = GetParam();
    const Image source = test::filled_image(c.w, c.h, ColorType::rgb8, 120);
    auto fitted = fit_to_square(source, c.target, c.mode);
    ASSERT_TRUE(fitted.ok()) << fitted.error();
    const Placement p = placement_of(*fitted);
    EXPECT_EQ(p.width, c.expected.width);
    EXPECT_EQ(p.height, c.expected.height);
    EXPECT_EQ(p.x0, c.expected.x0);
    EXPECT_EQ(p.y0, c.expected.y0);
    EXPECT_EQ(p.x1, c.expected.x1);
    EXPECT_EQ(p.y1, c.expected.y1);
}

// Cases with no comment of their own: a target of 1 shrinks 640 × 480 to a single covered pixel,
// and an enlargement of a square 10 × 10 fills the whole 25 × 25 square with no border.
INSTANTIATE_TEST_SUITE_P(
    Examples, FitGeometry,
    ::testing::Values(
        // s = 0.75: 3000 × 1500 at (0, 750)
        FitCase{4000, 2000, 3000, FitMode::fill_black, {3000, 3000, 0, 750, 2999, 2249}},
        // s = 1.5: 6000 × 3000 cut at (1500, 0)
        FitCase{4000, 2000, 3000, FitMode::crop_center, {3000, 3000, 0, 0, 2999, 2999}},
        FitCase{4000, 2000, 3000, FitMode::stretch, {3000, 3000, 0, 0, 2999, 2999}},
        // odd remainder: 3000 × 1499 at y = 750, 751 black rows below
        FitCase{3001, 1500, 3000, FitMode::fill_black, {3000, 3000, 0, 750, 2999, 2248}},
        // 1184 × 2.5337837 = 2999.9998 in single precision, but the longer
        // side meets the edge: 3000 × 2250 at (0, 375), no black column
        FitCase{1184, 888, 3000, FitMode::fill_black, {3000, 3000, 0, 375, 2999, 2624}},
        FitCase{888, 1184, 3000, FitMode::fill_black, {3000, 3000, 375, 0, 2624, 2999}},
        // 76 × 39.473682 = 2999.9998: the shorter side is 3000 all the same,
        // 3000 × 15789 cut 3000 × 3000 at (0, 6394)
        FitCase{76, 400, 3000, FitMode::crop_center, {3000, 3000, 0, 0, 2999, 2999}},
        FitCase{400, 76, 3000, FitMode::crop_center, {3000, 3000, 0, 0, 2999, 2999}},
        FitCase{640, 480, 1, FitMode::fill_black, {1, 1, 0, 0, 0, 0}},
        FitCase{10, 10, 25, FitMode::fill_black, {25, 25, 0, 0, 24, 24}}));

// pattern_image gives rows distinct content. Matching fitted rows 0, 1500 and 2999 with resized
// rows 6394 + y therefore shows that the crop starts at (15789 − 3000) / 2 = 6394, is copied row
// for row, and has no horizontal offset.
TEST(Fit, CropCenterCutsTheMiddleOfTheScaledPicture) {
    // A 76 × 400 picture whose rows carry their own value: the crop of the
    // 3000 × 15789 resize starts at row 6394.
    Image source = test::pattern_image(76, 400, ColorType::rgb8);
    // The same filter and size the fit must choose for 76 × 400: the width becomes exactly 3000,
    // and the height becomes 400 × 3000 / 76 truncated to 15789.
    auto resized = imaging::resize(source, 3000, 15789, imaging::Filter::triangle);
    ASSERT_TRUE(resized.ok());
    auto fitted = fit_to_square(source, 3000, FitMode::crop_center);
    ASSERT_TRUE(fitted.ok());
    ASSERT_EQ(fitted->width(), 3000u);
    ASSERT_EQ(fitted->height(), 3000u);
    for (std::uint32_t y : {0u, 1500u, 2999u})
        EXPECT_EQ(0, std::memcmp(fitted->row(y), resized->row(6394 + y), fitted->row_bytes())) << y;
}

// Sides whose t / side × side lands just below t in single precision (1184,
// 76, 45 for 4000, 147 for 9500, 27 for 7000, 37 for 3), beside ordinary ones: the picture always
// reaches the square's edges on its fitted side, and a crop is always t × t.
TEST(Fit, SquaresAreExactWhateverTheRounding) {
    struct Size {
        std::uint32_t w, h, t;
    };
    for (const Size c :
         {Size{1184, 888, 3000}, Size{76, 400, 3000}, Size{45, 20, 4000}, Size{147, 100, 9500},
          Size{27, 1000, 7000}, Size{37, 5, 3}, Size{1000, 1000, 3000}, Size{5, 2, 3}}) {
        for (const auto& [w, h] : {std::pair{c.w, c.h}, std::pair{c.h, c.w}}) {
            SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h) + " into " +
                         std::to_string(c.t));
            const Image source = test::filled_image(w, h, ColorType::rgb8, 120);
            auto crop = fit_to_square(source, c.t, FitMode::crop_center);
            ASSERT_TRUE(crop.ok()) << crop.error();
            EXPECT_EQ(crop->width(), c.t);
            EXPECT_EQ(crop->height(), c.t);
            auto fill = fit_to_square(source, c.t, FitMode::fill_black);
            ASSERT_TRUE(fill.ok()) << fill.error();
            const Placement p = placement_of(*fill);
            // In fill_black the longer side meets the square's edge, so the picture's extent along
            // that side must be exactly t even when t / side × side rounds just below t.
            const std::uint32_t across = w >= h ? p.x1 - p.x0 + 1 : p.y1 - p.y0 + 1;
            EXPECT_EQ(across, c.t);
        }
    }
}

// A target of 0 is not an error in any mode: the fit gives an empty image, and fit_and_encode then
// fails when it tries to encode it.
TEST(Fit, TargetZeroGivesAnEmptyImage) {
    const Image source = test::filled_image(40, 30, ColorType::rgb8, 120);
    for (FitMode mode : {FitMode::fill_black, FitMode::crop_center, FitMode::stretch}) {
        auto fitted = fit_to_square(source, 0, mode);
        ASSERT_TRUE(fitted.ok()) << fitted.error();
        EXPECT_TRUE(fitted->empty());
    }
}

// A minimal request with no target, fit mode, format or quality, so each test sets only the fields
// it exercises.
UpscaleRequest request_for(const std::string& output_path) {
    UpscaleRequest r;
    r.input_path = "/unused";
    r.output_path = output_path;
    r.model = "realesrgan-x4plus";
    r.scale = 4;
    return r;
}

// With "png" and no target, the RGBA intermediate reaches the output with its alpha, and the
// ".jpg" path is rewritten to ".png". Once a target is present, even 0 with FitMode::none, the
// picture goes through the RGB path: alpha is dropped but the 33 × 21 size stays.
TEST(FitAndEncode, PngWithoutTargetKeepsAlphaAndAnyTargetDropsIt) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_1.png";
    test::write_png_file(test::pattern_image(33, 21, ColorType::rgba8), intermediate);

    UpscaleRequest r = request_for(dir / "a.jpg");
    r.output_format = "png";
    auto path = fit_and_encode(intermediate, r);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, dir / "a.png");
    Image kept = test::decode_file(*path);
    EXPECT_EQ(kept.color_type(), ColorType::rgba8);
    EXPECT_EQ(kept.width(), 33u);

    r.target_size = 0;
    r.fit_mode = FitMode::none; // a target of 0 with "none" changes nothing
    path = fit_and_encode(intermediate, r);
    ASSERT_TRUE(path.ok()) << path.error();
    Image rgb = test::decode_file(*path);
    EXPECT_EQ(rgb.color_type(), ColorType::rgb8);
    EXPECT_EQ(rgb.width(), 33u);
    EXPECT_EQ(rgb.height(), 21u);
}

// Every format other than lowercase "png" writes JPEG and turns the ".png" path into ".jpg".
// Target 16 with no fit_mode means black borders: 20 × 10 becomes 16 × 8 placed at y = (16 − 8) /
// 2 = 4. Row 0 is therefore border and row 8 is picture (grey 200, with slack for JPEG loss).
TEST(FitAndEncode, OtherFormatsWriteJpegWithTheJpgExtension) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_2.png";
    test::write_png_file(test::filled_image(20, 10, ColorType::rgba8, 200), intermediate);
    for (const char* format : {"PNG", "jpeg", "webp"}) {
        UpscaleRequest r = request_for(dir / "a.png");
        r.output_format = format;
        r.target_size = 16; // fit_mode absent: black borders
        auto path = fit_and_encode(intermediate, r);
        ASSERT_TRUE(path.ok()) << path.error();
        EXPECT_EQ(*path, dir / "a.jpg");
        Image out = test::decode_file(*path);
        EXPECT_EQ(out.width(), 16u);
        EXPECT_EQ(out.height(), 16u);
        // fill_black: the top rows are black borders
        EXPECT_LT(out.row(0)[0], 8);
        EXPECT_GT(out.row(8)[0], 190);
    }
}

// Three failures, each with its stage prefix. An empty fitted image fails in "Post-Processing: ".
// A missing intermediate and a missing output folder fail in "Format-Konvertierung: " with the OS
// error text. None of them may touch the earlier file at the output path.
TEST(FitAndEncode, ErrorsCarryTheirStageAndLeaveNoPartialFile) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_3.png";
    test::write_png_file(test::filled_image(8, 8, ColorType::rgb8, 50), intermediate);
    const std::string earlier = dir / "keep.jpg";
    test::write_file(earlier, "earlier result");

    UpscaleRequest r = request_for(earlier);
    r.target_size = 0; // empty image: no encoder takes it
    auto failed = fit_and_encode(intermediate, r);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().rfind("Post-Processing: ", 0), 0u) << failed.error();
    EXPECT_EQ(test::read_file(earlier), "earlier result");

    // With the target reset no fit is asked for, so the next two failures come from opening the
    // absent intermediate and from creating a file in a folder that does not exist.
    r.target_size.reset();
    auto missing = fit_and_encode(dir / "absent.png", r);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Format-Konvertierung: No such file or directory (os error 2)");

    r.output_path = dir / "no-such-folder/out.jpg";
    auto unwritable = fit_and_encode(intermediate, r);
    ASSERT_FALSE(unwritable.ok());
    EXPECT_EQ(unwritable.error(), "Format-Konvertierung: No such file or directory (os error 2)");

    // Nothing but the intermediate and the earlier file: no partial output.
    std::set<std::string> names;
    // The listing shows that none of the three failures left a temporary or partial output beside
    // the two files written here.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"qm_tmp_3.png", "keep.jpg"}));
}

// A 70000 × 2 grey intermediate is wider than the largest side a JPEG can hold (65535). The JPEG
// attempt must fail in "Format-Konvertierung: " without creating the file, and PNG output of the
// same picture must succeed at full width.
TEST(FitAndEncode, JpegWiderThan65535IsRefusedAndPngIsWritten) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_4.png";
    test::write_png_file(test::filled_image(70'000, 2, ColorType::grey8, 90), intermediate);

    UpscaleRequest r = request_for(dir / "wide.jpg");
    auto jpeg = fit_and_encode(intermediate, r);
    ASSERT_FALSE(jpeg.ok());
    EXPECT_EQ(jpeg.error().rfind("Format-Konvertierung: ", 0), 0u) << jpeg.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "wide.jpg"));

    r.output_format = "png";
    auto png = fit_and_encode(intermediate, r);
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_EQ(test::decode_file(*png).width(), 70'000u);
}

// An absent jpg_quality must give bytes identical to an explicit 95, and 40 must give different
// bytes. The comparison relies on the JPEG encoder giving the same bytes for the same input and
// quality.
TEST(FitAndEncode, QualityDefaultsTo95) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_5.png";
    test::write_png_file(test::pattern_image(64, 64, ColorType::rgb8), intermediate);
    UpscaleRequest r = request_for(dir / "q.jpg");
    ASSERT_TRUE(fit_and_encode(intermediate, r).ok());
    const std::string absent = test::read_file(dir / "q.jpg");
    r.jpg_quality = 95;
    ASSERT_TRUE(fit_and_encode(intermediate, r).ok());
    EXPECT_EQ(test::read_file(dir / "q.jpg"), absent);
    r.jpg_quality = 40;
    ASSERT_TRUE(fit_and_encode(intermediate, r).ok());
    EXPECT_NE(test::read_file(dir / "q.jpg"), absent);
}

// An intermediate whose header claims 12000 × 13000 RGBA (624 MB, beyond the
// 512 MiB limit) and holds nothing more: refused from the header unless it
// has the size the engine asked for, in either orientation; then it is read,
// and fails only for want of pixel data.
TEST(FitAndEncode, OnlyTheExpectedIntermediateIsExemptFromTheDecoderLimit) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_4.png";
    {
        auto small = Image::create(1, 1, ColorType::rgba8);
        ASSERT_TRUE(small.ok());
        test::write_png_file(*small, intermediate);
        // Keeps the first 33 bytes: the 8-byte signature and the whole IHDR chunk (4-byte length,
        // type, 13 data bytes, 4-byte CRC). The file therefore ends before any pixel data.
        std::string bytes = test::read_file(intermediate).substr(0, 33);
        for (const auto& [at, side] : {std::pair{16, 12000}, std::pair{20, 13000}}) {
            // Width at offset 16 and height at offset 20 are each written as four big-endian
            // bytes.
            bytes[at] = 0;
            bytes[at + 1] = 0;
            bytes[at + 2] = static_cast<char>(side >> 8);
            bytes[at + 3] = static_cast<char>(side & 0xff);
        }
        // The IHDR CRC covers the 17 bytes of type and data from offset 12, and is stored
        // big-endian at offset 29 so that the changed header passes its check.
        const std::uint32_t crc = libdeflate_crc32(0, bytes.data() + 12, 17);
        for (int i = 0; i < 4; ++i)
            bytes[29 + i] = static_cast<char>(crc >> (24 - 8 * i));
        test::write_file(intermediate, bytes);
    }
    UpscaleRequest r = request_for(dir / "out.jpg");
    r.target_size = 3000;
    const std::string refused = "Post-Processing: Memory limit exceeded";
    // Without expected dimensions, or with dimensions one row off, the header alone is enough to
    // refuse the file.
    EXPECT_EQ(fit_and_encode(intermediate, r).error(), refused);
    EXPECT_EQ(fit_and_encode(intermediate, r, imaging::Dimensions{12000, 12999}).error(), refused);
    // Expected dimensions that match the header, in either orientation, lift the limit. The decode
    // then goes on and fails for lack of pixel data, so the error must differ from the refusal.
    for (const auto& expected :
         {imaging::Dimensions{12000, 13000}, imaging::Dimensions{13000, 12000}}) {
        const auto read = fit_and_encode(intermediate, r, expected);
        ASSERT_FALSE(read.ok());
        EXPECT_NE(read.error(), refused);
        EXPECT_EQ(read.error().rfind("Post-Processing: PNG decoding failed", 0), 0u)
            << read.error();
    }
}

} // namespace
} // namespace qm::upscaler
