// Photos of the size phones and cameras make, through the real
// `quillmere-engine` on the CPU at 4×: they finish, the square is exact, the
// temporary folder is empty afterwards, and the process's peak memory stays
// within the bounds the engine is built for. A job too large for the
// machine's memory fails at once, before any work, saying what would fit.
// The times of these jobs are in bench/, not here.
#include "engine_runner.hpp"
#include "imaging/codec.hpp"
#include "imaging/file_io.hpp"
#include "unit/upscaler/image_files.hpp"
#include "upscaler/memory_budget.hpp"

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using upscaler::MachineRoom;

using test::children_peak_kib;
using test::resident_size_is_meaningful;

// Smooth colour fields with soft edges, as a photo has, rather than noise.
imaging::Image photo_like(std::uint32_t w, std::uint32_t h) {
    auto image = imaging::Image::create_uninitialized(w, h, imaging::ColorType::rgb8);
    EXPECT_TRUE(image.ok());
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* row = image->row(y);
        for (std::uint32_t x = 0; x < w; ++x) {
            const float u = static_cast<float>(x) / static_cast<float>(w);
            const float v = static_cast<float>(y) / static_cast<float>(h);
            const float wave = std::sin(u * 23.0f + std::cos(v * 17.0f) * 3.0f);
            row[x * 3 + 0] = static_cast<std::uint8_t>(120 + 100 * wave * v);
            row[x * 3 + 1] = static_cast<std::uint8_t>(90 + 80 * u + 40 * wave);
            row[x * 3 + 2] = static_cast<std::uint8_t>(200 - 150 * v + 30 * wave * u);
        }
    }
    return std::move(*image);
}

class BigPhoto : public test::EngineFolders {
protected:
    test::EngineRun upscale(const std::string& input, std::uint32_t target,
                            const std::string& format, const char* fit_mode = "fill_black") {
        const json request = {{"input_path", input},
                              {"output_path", (out_dir() / ("cover." + format)).string()},
                              {"model", "realesrgan-x4plus"},
                              {"scale", 4},
                              {"target_size", target},
                              {"fit_mode", fit_mode},
                              {"output_format", format},
                              {"force_cpu", true}};
        return test::run_engine({"upscale_image", test::request_args(request)}, tmp_dir(),
                                std::chrono::seconds(800));
    }
};

struct PhotoCase {
    const char* name;
    std::uint32_t width, height, target;
    long peak_limit_kib;
};

class BigPhotoJobs : public BigPhoto, public ::testing::WithParamInterface<PhotoCase> {};

TEST_P(BigPhotoJobs, FinishesAsAnExactSquareWithinItsMemory) {
    const PhotoCase& c = GetParam();
    const std::string input = (m_dir.path() / "photo.jpg").string();
    test::write_jpeg_file(photo_like(c.width, c.height), input, 92);

    const auto run = upscale(input, c.target, "jpg");
    ASSERT_TRUE(run.ok()) << run.error;
    EXPECT_EQ(run.answer["width"], c.target);
    EXPECT_EQ(run.answer["height"], c.target);
    const auto size = imaging::read_dimensions_from_file(run.answer["output_path"]);
    ASSERT_TRUE(size.ok()) << size.error();
    EXPECT_EQ(size->width, c.target);
    EXPECT_TRUE(fs::is_empty(tmp_dir())) << "the intermediate was left behind";
    if (resident_size_is_meaningful) {
        EXPECT_LE(children_peak_kib(), c.peak_limit_kib);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PhoneAndCamera, BigPhotoJobs,
    ::testing::Values(PhotoCase{"twelve_megapixels_into_3000", 4000, 3000, 3000, 1'200'000},
                      PhotoCase{"twentyfour_megapixels_into_9500", 6000, 4000, 9500, 3'000'000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The enlarged picture is never held whole: a 20 MP photo at 4× is 320
// million pixels (1.28 GB as the RGBA intermediate, 960 MB decoded to RGB, as
// the fit once held it), yet the whole job stays below a quarter of that:
// the source, one band of the enlargement, a window of the intermediate and
// the 3000 × 3000 square.
TEST_F(BigPhoto, TheEnlargedPictureIsNeverHeldWhole) {
    if (!resident_size_is_meaningful)
        GTEST_SKIP() << "resident size not meaningful here";
    const std::string input = (m_dir.path() / "photo.jpg").string();
    test::write_jpeg_file(photo_like(5000, 4000), input, 92);
    for (const char* mode : {"fill_black", "crop_center"}) {
        SCOPED_TRACE(mode);
        const auto run = upscale(input, 3000, "jpg", mode);
        ASSERT_TRUE(run.ok()) << run.error;
        EXPECT_EQ(run.answer["width"], 3000);
        EXPECT_TRUE(fs::is_empty(tmp_dir()));
    }
    constexpr long bound_kib = 240 * 1024;
    EXPECT_LT(children_peak_kib(), bound_kib);
}

// Thin strips cut to a square: the crop is made from the kept rows and
// columns alone. The whole resize would be 6 million columns for the first
// and almost 200 million (tens of GB) for the second.
TEST_F(BigPhoto, ThinStripsAreCutToExactSquares) {
    for (const auto& [w, h] : {std::pair{4000u, 2u}, std::pair{65535u, 1u}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const std::string input = (m_dir.path() / "strip.png").string();
        test::write_png_file(test::pattern_image(w, h, imaging::ColorType::rgb8), input);
        const auto run = upscale(input, 3000, "png", "crop_center");
        ASSERT_TRUE(run.ok()) << run.error;
        EXPECT_EQ(run.answer["width"], 3000);
        EXPECT_EQ(run.answer["height"], 3000);
        EXPECT_TRUE(fs::is_empty(tmp_dir()));
    }
}

// A grey 20000 × 20000 photo passes the decoder's limit (400 MB), but at 4×
// and without a square to fit into, the result is the enlarged picture
// itself, 25.6 GB of RGBA to hold whole. The engine refuses it once the
// source is decoded, before any enlarging, says what would fit, and leaves
// nothing behind. (Into a square the enlarged picture is never held, and the
// same photo needs little memory: only the temporary folder's room.)
TEST_F(BigPhoto, AJobBeyondTheMachinesMemoryFailsAtOnceSayingWhatWouldFit) {
    const MachineRoom room = upscaler::machine_room(tmp_dir().string());
    if (!room.memory_bytes || *room.memory_bytes > 30'000'000'000ull)
        GTEST_SKIP() << "this machine could hold the job";
    const std::string input = (m_dir.path() / "grey.png").string();
    {
        auto grey = imaging::Image::create(20000, 20000, imaging::ColorType::grey8);
        ASSERT_TRUE(grey.ok()) << grey.error();
        auto file = imaging::AtomicFile::create(input);
        ASSERT_TRUE(file.ok()) << file.error();
        ASSERT_TRUE(imaging::encode_png(*grey, file->fd(), imaging::PngCompression::fastest).ok());
        ASSERT_TRUE(file->commit().ok());
    }

    const auto run = upscale(input, 3000, "jpg", "none");
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(
        run.error.rfind("CPU Upscale: Not enough memory for 4× of 20000 × 20000 px: about ", 0), 0u)
        << run.error;
    // Either a lower factor fits or the text says that none does.
    EXPECT_TRUE(run.error.find("× needs about ") != std::string::npos ||
                run.error.find("Even 1× does not fit") != std::string::npos)
        << run.error;
    EXPECT_TRUE(fs::is_empty(tmp_dir()));
    EXPECT_TRUE(fs::is_empty(out_dir()));
}

} // namespace
} // namespace qm
