// A long batch through the real `quillmere-engine`: a few hundred small
// images in one upscale_batch run. Every image is answered exactly once (one
// entry, one progress line), every result is on disk, no intermediate file is
// left in the temporary folder, and memory stays flat: the peak resident size
// of the long run is that of a short run of the same images.
#include "engine_runner.hpp"
#include "unit/upscaler/image_files.hpp"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int image_count = 300;

using test::children_peak_kib;
using test::resident_size_is_meaningful;

using BatchSoak = test::EngineFolders;

TEST_F(BatchSoak, HundredsOfImagesInOneRun) {
    const fs::path in = in_dir();
    const fs::path tmp = tmp_dir();

    std::vector<std::string> inputs;
    for (int i = 0; i < image_count; ++i) {
        // Sizes and formats vary, so the allocations do too.
        const auto width = static_cast<std::uint32_t>(24 + i % 17);
        const auto height = static_cast<std::uint32_t>(16 + i % 11);
        const auto image = test::pattern_image(
            width, height, i % 3 == 0 ? imaging::ColorType::rgba8 : imaging::ColorType::rgb8);
        const std::string path =
            (in / ("img" + std::to_string(i) + (i % 2 ? ".jpg" : ".png"))).string();
        if (i % 2)
            test::write_jpeg_file(image, path);
        else
            test::write_png_file(image, path);
        inputs.push_back(path);
    }

    auto batch = [&](std::size_t count, const std::string& out) {
        const json request = {
            {"input_paths", std::vector<std::string>(inputs.begin(), inputs.begin() + count)},
            {"output_dir", out},
            {"model", "realesrgan-x4plus"},
            {"scale", 2},
            {"target_size", 100},
            {"output_format", "png"},
            {"force_cpu", true}};
        return test::run_engine({"upscale_batch", test::request_args(request)}, tmp.string(),
                                std::chrono::minutes(10));
    };

    const auto short_run = batch(10, (out_dir() / "short").string());
    ASSERT_TRUE(short_run.ok()) << short_run.output.stderr_text;
    const long short_peak = children_peak_kib();

    const fs::path out = out_dir() / "long";
    const auto long_run = batch(image_count, out.string());
    ASSERT_TRUE(long_run.ok()) << long_run.output.stderr_text;
    const long long_peak = children_peak_kib();

    EXPECT_EQ(long_run.answer["total"], image_count);
    EXPECT_EQ(long_run.answer["success"], image_count);
    const auto& results = long_run.answer["results"];
    ASSERT_EQ(results.size(), static_cast<std::size_t>(image_count));
    for (int i = 0; i < image_count; ++i) {
        const std::string expected = (out / ("img" + std::to_string(i) + "_100.png")).string();
        EXPECT_EQ(results[static_cast<std::size_t>(i)]["output_path"], expected);
        EXPECT_EQ(results[static_cast<std::size_t>(i)]["width"], 100);
    }
    std::size_t written = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(out))
        ++written;
    EXPECT_EQ(written, static_cast<std::size_t>(image_count));
    EXPECT_TRUE(fs::is_empty(tmp)) << "intermediate files were left behind";

    // One progress line per image, each index once.
    std::map<std::string, int> seen;
    std::size_t start = 0;
    const std::string& progress = long_run.output.stderr_text;
    while (start < progress.size()) {
        const std::size_t end = progress.find('\n', start);
        const std::string line = progress.substr(start, end - start);
        // The stage-by-stage "[Progress]" lines come beside the entry lines.
        if (line.rfind("[Progress]", 0) != 0)
            seen[line.substr(0, line.find(']') + 1)]++;
        start = end == std::string::npos ? progress.size() : end + 1;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(image_count));
    for (const auto& [index, count] : seen)
        EXPECT_EQ(count, 1) << index;

    RecordProperty("short_run_peak_kib", std::to_string(short_peak));
    RecordProperty("long_run_peak_kib", std::to_string(long_peak));
    if (resident_size_is_meaningful) {
        // Thirty times the images, the same peak: nothing piles up per image.
        EXPECT_LT(long_peak - short_peak, 8 * 1024)
            << "peak resident size grew from " << short_peak << " KiB to " << long_peak << " KiB";
    }
}

} // namespace
} // namespace qm
