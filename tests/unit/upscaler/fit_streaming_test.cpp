// The fit reads the CPU engine's stored intermediate from top to bottom in
// bands, keeping only the rows the current band of the square needs. These
// tests hold it to decoding the whole file, converting it to RGB, fitting it
// in memory and saving, byte for byte in the final file, on intermediates
// large enough for many bands; to fail or succeed as the whole decode does
// when the file departs from the stored layout part way; and to stop at once,
// leaving no final file, when the job is cancelled during the fit.
#include "upscaler/fit_and_encode.hpp"

#include "image_files.hpp"
#include "imaging/convert.hpp"
#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>
#include <libdeflate.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace qm::upscaler {
namespace {

using imaging::ColorType;
using imaging::Image;
using test::TempDir;

UpscaleRequest fit_request(const std::string& output, std::uint32_t target, FitMode mode,
                           const char* format) {
    UpscaleRequest r;
    r.input_path = "/unused";
    r.output_path = output;
    r.model = "realesrgan-x4plus";
    r.scale = 4;
    r.target_size = target;
    r.fit_mode = mode;
    r.output_format = std::string(format);
    return r;
}

// What the fit must give: the whole file decoded, converted, fitted in
// memory and saved.
std::string reference_output(const std::string& intermediate, const std::string& path,
                             std::uint32_t target, FitMode mode) {
    auto rgb = imaging::to_rgb8(test::decode_file(intermediate));
    EXPECT_TRUE(rgb.ok());
    auto fitted = fit_to_square(*rgb, target, mode);
    EXPECT_TRUE(fitted.ok()) << fitted.error();
    EXPECT_TRUE(save_output(*fitted, path, 95).ok());
    return test::read_file(path);
}

struct BandCase {
    const char* name;
    std::uint32_t width, height, target;
    ColorType type;
    FitMode mode;
    const char* format;
};

class StreamedFit : public ::testing::TestWithParam<BandCase> {};

TEST_P(StreamedFit, EqualsTheWholeDecodeFittedInMemory) {
    const BandCase& c = GetParam();
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_1.png";
    test::write_png_file(test::pattern_image(c.width, c.height, c.type), intermediate);
    auto path =
        fit_and_encode(intermediate, fit_request(dir / "out.jpg", c.target, c.mode, c.format));
    ASSERT_TRUE(path.ok()) << path.error();
    const std::string reference_path = dir / (std::string("reference.") + c.format);
    EXPECT_EQ(test::read_file(*path),
              reference_output(intermediate, reference_path, c.target, c.mode));
}

// Each fitted row reads several intermediate rows, and the window holds
// 16 MiB of them: these take from 3 to over 20 bands, with crops that skip
// rows above the kept part and leave rows below it unread by the fit.
INSTANTIATE_TEST_SUITE_P(ManyBands, StreamedFit,
                         ::testing::Values(BandCase{"tall_rgba_fill_jpg", 2000, 9000, 700,
                                                    ColorType::rgba8, FitMode::fill_black, "jpg"},
                                           BandCase{"tall_rgba_crop_png", 2000, 9000, 701,
                                                    ColorType::rgba8, FitMode::crop_center, "png"},
                                           BandCase{"wide_rgb_crop_jpg", 9001, 1500, 999,
                                                    ColorType::rgb8, FitMode::crop_center, "jpg"},
                                           BandCase{"rgb16_stretch_png", 3000, 4001, 1203,
                                                    ColorType::rgb16, FitMode::stretch, "png"},
                                           BandCase{"grey_enlarged_fill_jpg", 1500, 2600, 3001,
                                                    ColorType::grey8, FitMode::fill_black, "jpg"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The bytes of a stored PNG with a chunk put in front of its IEND.
std::string with_chunk_before_iend(const std::string& png, const std::string& type,
                                   const std::string& data) {
    std::string chunk(4, '\0');
    for (int i = 0; i < 4; ++i)
        chunk[i] = static_cast<char>(data.size() >> (24 - 8 * i));
    const std::string body = type + data;
    const std::uint32_t crc = libdeflate_crc32(0, body.data(), body.size());
    chunk += body;
    for (int i = 0; i < 4; ++i)
        chunk += static_cast<char>(crc >> (24 - 8 * i));
    return png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
}

// A file that leaves the stored layout only after its rows (a text chunk
// before the end) is decoded whole from there on: the same result. A byte
// changed in the middle of the pixels breaks a chunk's CRC: the fit fails
// with the whole decode's own text, and writes nothing.
TEST(StreamedFit, ADepartureFromTheLayoutEndsAsTheWholeDecodeEnds) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_2.png";
    test::write_png_file(test::pattern_image(1600, 2400, ColorType::rgba8), intermediate);
    const std::string stored = test::read_file(intermediate);
    const auto request = fit_request(dir / "out.jpg", 500, FitMode::fill_black, "jpg");

    test::write_file(intermediate,
                     with_chunk_before_iend(stored, "tEXt", std::string("Note\0made", 9)));
    auto path = fit_and_encode(intermediate, request);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(test::read_file(*path),
              reference_output(intermediate, dir / "reference.jpg", 500, FitMode::fill_black));
    std::filesystem::remove(*path);

    std::string damaged = stored;
    damaged[damaged.size() / 2] ^= 0x10;
    test::write_file(intermediate, damaged);
    auto whole = imaging::decode_file_as(imaging::ImageFormat::png, intermediate,
                                         imaging::DecodeTarget::rgb8);
    ASSERT_FALSE(whole.ok());
    auto failed = fit_and_encode(intermediate, request);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "Post-Processing: " + whole.error());
    EXPECT_FALSE(std::filesystem::exists(dir / "out.jpg"));
}

// A cancel arriving while the first bands are fitted: the fit stops at the
// next strip, reports no more progress, and no final file appears, nor does
// an earlier file at the path change.
TEST(StreamedFit, ACancelDuringTheFitStopsItAndLeavesNoFile) {
    TempDir dir;
    const std::string intermediate = dir / "qm_tmp_3.png";
    test::write_png_file(test::pattern_image(2000, 9000, ColorType::rgba8), intermediate);
    test::write_file(dir / "out.jpg", "earlier result");
    test::write_file(dir / "out.png", "earlier result");
    for (const char* format : {"jpg", "png"}) {
        SCOPED_TRACE(format);
        const std::string final_path = dir / (std::string("out.") + format);
        std::vector<double> fitting;
        bool cancelled_seen = false;
        RunControl* self = nullptr;
        RunControl control([&](std::string_view, const nlohmann::ordered_json& payload) {
            if (payload["stage"] != "fitting")
                return;
            EXPECT_FALSE(cancelled_seen) << "progress after the cancel";
            fitting.push_back(payload["percent"].get<double>());
            self->cancel();
            cancelled_seen = true;
        });
        self = &control;
        auto result = fit_and_encode(intermediate,
                                     fit_request(dir / "out.jpg", 700, FitMode::fill_black, format),
                                     std::nullopt, &control);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), cancelled_text);
        ASSERT_EQ(fitting.size(), 1u);
        EXPECT_LT(fitting[0], 95.0) << "the fit had already finished";
        EXPECT_EQ(test::read_file(final_path), "earlier result");
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"qm_tmp_3.png", "out.jpg", "out.png"}));
    }
}

// A cancel that arrives while the encoder runs (here: before it starts, as
// the encoders cannot be interrupted) keeps the finished bytes from taking
// the path: the earlier file stays and no temporary file is left.
TEST(StreamedFit, ACancelDuringTheEncodeLeavesTheEarlierFile) {
    TempDir dir;
    const auto square = test::pattern_image(300, 300, ColorType::rgb8);
    for (const char* format : {"jpg", "png"}) {
        SCOPED_TRACE(format);
        const std::string final_path = dir / (std::string("out.") + format);
        test::write_file(final_path, "earlier result");
        RunControl control;
        control.cancel();
        auto saved = save_output(square, final_path, 95, &control);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), cancelled_text);
        EXPECT_EQ(test::read_file(final_path), "earlier result");
        RunControl running;
        ASSERT_TRUE(save_output(square, final_path, 95, &running).ok());
        EXPECT_NE(test::read_file(final_path), "earlier result");
    }
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"out.jpg", "out.png"}));
}

} // namespace
} // namespace qm::upscaler
