// The tiled CPU enlargement against the plain statement of its rules: every
// tile cut out, resized whole with Lanczos3, converted to RGBA8 and
// composited onto a zero-filled canvas, one after the other. The engine
// enlarges tiles in strips on several threads onto a canvas it never clears
// in advance; its bytes must be these, for every colour type, partial tiles,
// transparent, opaque and partly transparent areas, and factors 1 to 4. Also
// the intermediate file, the error texts and the documented examples.
#include "upscaler/cpu_upscale.hpp"

#include "image_files.hpp"
#include "imaging/composite.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::upscaler {
namespace {

using imaging::ColorType;
using imaging::Image;
using test::TempDir;

Image reference_canvas(const Image& source, std::uint32_t factor) {
    auto canvas =
        Image::create(source.width() * factor, source.height() * factor, ColorType::rgba8);
    EXPECT_TRUE(canvas.ok());
    for (std::uint32_t y0 = 0; y0 < source.height(); y0 += cpu_tile_size)
        for (std::uint32_t x0 = 0; x0 < source.width(); x0 += cpu_tile_size) {
            const std::uint32_t w = std::min(cpu_tile_size, source.width() - x0);
            const std::uint32_t h = std::min(cpu_tile_size, source.height() - y0);
            auto piece = imaging::crop(source, x0, y0, w, h);
            EXPECT_TRUE(piece.ok());
            auto enlarged =
                imaging::resize(*piece, w * factor, h * factor, imaging::Filter::lanczos3, 1);
            EXPECT_TRUE(enlarged.ok());
            auto rgba = imaging::to_rgba8(*enlarged);
            EXPECT_TRUE(rgba.ok());
            imaging::overlay(*canvas, *rgba, std::int64_t{x0} * factor, std::int64_t{y0} * factor);
        }
    return std::move(*canvas);
}

// A varied picture whose alpha (when it has one) has a fully transparent
// band, a fully opaque band and partial values elsewhere, so that the
// compositing rule meets all three cases, in runs long and short.
Image test_picture(std::uint32_t w, std::uint32_t h, ColorType type) {
    Image image = test::pattern_image(w, h, type);
    if (!imaging::has_alpha(type))
        return image;
    const unsigned channels = imaging::channel_count(type);
    const unsigned sample = imaging::bytes_per_sample(type);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint32_t alpha = (x * 5 + y * 3) % 256;
            if (y % 40 < 10)
                alpha = 0;
            if (x % 50 < 12)
                alpha = 255;
            std::uint8_t* px = image.row(y) + (std::size_t{x} * channels + channels - 1) * sample;
            if (sample == 1) {
                px[0] = static_cast<std::uint8_t>(alpha);
            } else {
                const auto wide = static_cast<std::uint16_t>(alpha * 257 - (x % 3));
                std::memcpy(px, &wide, 2);
            }
        }
    return image;
}

bool same_bytes(const Image& a, const Image& b) {
    return a.width() == b.width() && a.height() == b.height() && a.color_type() == b.color_type() &&
           std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
}

struct TileCase {
    ColorType type;
    std::uint32_t width, height, factor;
};

class TiledEnlargement : public ::testing::TestWithParam<TileCase> {};

TEST_P(TiledEnlargement, EqualsTileByTileResizeAndComposite) {
    const auto [type, width, height, factor] = GetParam();
    const Image source = test_picture(width, height, type);
    auto canvas = upscale_tiles(source, static_cast<std::uint8_t>(factor));
    ASSERT_TRUE(canvas.ok()) << canvas.error();
    EXPECT_TRUE(same_bytes(*canvas, reference_canvas(source, factor)));
}

std::vector<TileCase> tile_cases() {
    std::vector<TileCase> cases;
    for (ColorType type :
         {ColorType::grey8, ColorType::grey_alpha8, ColorType::rgb8, ColorType::rgba8,
          ColorType::grey16, ColorType::grey_alpha16, ColorType::rgb16, ColorType::rgba16}) {
        cases.push_back({type, 530, 515, 2}); // four tiles, three of them partial
        cases.push_back({type, 37, 23, 4});   // one small tile
    }
    cases.push_back({ColorType::rgba8, 1030, 9, 3});  // three tiles in a row
    cases.push_back({ColorType::rgb8, 9, 1100, 3});   // three in a column
    cases.push_back({ColorType::rgba8, 600, 520, 1}); // factor 1: copies
    cases.push_back({ColorType::rgba16, 514, 513, 1});
    return cases;
}

std::string tile_label(const ::testing::TestParamInfo<TileCase>& param_info) {
    const TileCase& c = param_info.param;
    return std::string(color_type_name(c.type)) + "_" + std::to_string(c.width) + "x" +
           std::to_string(c.height) + "_x" + std::to_string(c.factor);
}

INSTANTIATE_TEST_SUITE_P(EveryColourType, TiledEnlargement, ::testing::ValuesIn(tile_cases()),
                         tile_label);

TEST(TiledEnlargement, EveryBandIsWrittenWholeOverTheOneBefore) {
    // A 3000 pixel wide canvas is made in several bands of a few hundred rows
    // in one reused buffer: each band must cover every byte the one before
    // left there, with and without alpha.
    for (ColorType type : {ColorType::rgba8, ColorType::rgb8}) {
        const Image source = test_picture(1500, 1500, type);
        auto canvas = upscale_tiles(source, 2);
        ASSERT_TRUE(canvas.ok()) << canvas.error();
        EXPECT_TRUE(same_bytes(*canvas, reference_canvas(source, 2)));
    }
}

TEST(TiledEnlargement, FactorOneFollowsTheCompositingRule) {
    // Alpha 3 with 11, 22, 43 comes out 10, 21, 42; alpha 0 becomes (0, 0, 0, 0).
    auto source = Image::create(2, 1, ColorType::rgba8);
    ASSERT_TRUE(source.ok());
    const std::uint8_t pixels[] = {11, 22, 43, 3, 200, 100, 50, 0};
    std::memcpy(source->bytes().data(), pixels, sizeof pixels);
    auto canvas = upscale_tiles(*source, 1);
    ASSERT_TRUE(canvas.ok()) << canvas.error();
    const std::vector<std::uint8_t> expected{10, 21, 42, 3, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(canvas->bytes().begin(), canvas->bytes().end()), expected);
}

TEST(TiledEnlargement, GreyBecomesEqualChannelsAndOpaque) {
    const Image source = test::filled_image(20, 10, ColorType::grey8, 77);
    auto canvas = upscale_tiles(source, 2);
    ASSERT_TRUE(canvas.ok()) << canvas.error();
    for (std::uint32_t y = 0; y < canvas->height(); ++y)
        for (std::uint32_t x = 0; x < canvas->width(); ++x) {
            const std::uint8_t* px = canvas->row(y) + x * 4;
            ASSERT_EQ(px[0], 77);
            ASSERT_EQ(px[1], 77);
            ASSERT_EQ(px[2], 77);
            ASSERT_EQ(px[3], 255);
        }
}

TEST(TiledEnlargement, FactorZeroGivesAnEmptyCanvas) {
    auto canvas = upscale_tiles(test::pattern_image(30, 20, ColorType::rgb8), 0);
    ASSERT_TRUE(canvas.ok()) << canvas.error();
    EXPECT_TRUE(canvas->empty());
}

TEST(TiledEnlargement, ACanvasBeyond32BitSidesIsRefusedBeforeAllocating) {
    // 16,843,010 × 255 = 4,294,967,550 > 2^32 − 1.
    auto wide = Image::create(16'843'010, 1, ColorType::grey8);
    ASSERT_TRUE(wide.ok());
    auto canvas = upscale_tiles(*wide, 255);
    ASSERT_FALSE(canvas.ok());
    EXPECT_EQ(canvas.error(), "the enlarged image (4294967550 × 255 px) is too large");
}

// ---- the whole call, with files ---------------------------------------------------------

TEST(CpuUpscale, WritesTheCanvasAsAnRgbaPngIntermediate) {
    TempDir dir;
    const Image source = test_picture(300, 170, ColorType::rgba8);
    test::write_png_file(source, dir / "in.png");
    auto done = cpu_upscale(dir / "in.png", dir / "qm_tmp_1.png", 3);
    ASSERT_TRUE(done.ok()) << done.error();
    const Image written = test::decode_file(dir / "qm_tmp_1.png");
    EXPECT_TRUE(same_bytes(written, reference_canvas(source, 3)));
    // Only the intermediate: no temporary file stays behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              2);
}

TEST(CpuUpscale, JpegInputIsEnlargedFromItsDecodedPixels) {
    TempDir dir;
    test::write_jpeg_file(test::pattern_image(90, 60, ColorType::rgb8), dir / "photo.png");
    auto bytes = imaging::read_whole_file(dir / "photo.png");
    ASSERT_TRUE(bytes.ok());
    auto decoded = imaging::decode_image(*bytes); // the content decides, not the name
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    auto done = cpu_upscale(dir / "photo.png", dir / "out.png", 4);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(same_bytes(test::decode_file(dir / "out.png"), reference_canvas(*decoded, 4)));
}

TEST(CpuUpscale, FailuresCarryTheirStagesLabelAndLeaveNoIntermediate) {
    TempDir dir;
    auto missing = cpu_upscale(dir / "none.png", dir / "qm_tmp_2.png", 2);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "Datei lesen fehlgeschlagen: No such file or directory (os error 2)");

    test::write_file(dir.path() / "noise.jpg", std::string(300, '\x5a'));
    auto noise = cpu_upscale(dir / "noise.jpg", dir / "qm_tmp_2.png", 2);
    ASSERT_FALSE(noise.ok());
    EXPECT_EQ(noise.error(), "Bild laden fehlgeschlagen: The image format could not be determined");

    test::write_png_file(test::pattern_image(8, 8, ColorType::rgb8), dir / "in.png");
    auto unknown = cpu_upscale(dir / "in.png", dir / "qm_tmp_2.bmp", 2);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(),
              "Speichern fehlgeschlagen: The image format could not be determined");

    auto empty = cpu_upscale(dir / "in.png", dir / "qm_tmp_2.png", 0);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().rfind("Speichern fehlgeschlagen: PNG encoding failed", 0), 0u)
        << empty.error();

    EXPECT_FALSE(std::filesystem::exists(dir / "qm_tmp_2.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "qm_tmp_2.bmp"));
}

} // namespace
} // namespace qm::upscaler
