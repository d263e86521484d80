// Replays every kept fuzzing find (tests/fixtures/fuzz-regressions/<target>/)
// and every seed through the fuzz targets' own entry points, built here with
// the project's compiler (and its sanitizers in the sanitizer build): each
// target's properties must hold for each file. A find is kept here once it
// is fixed, so it stays fixed.
#include <gtest/gtest.h>

#include "fuzz_check.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" {
int qm_fuzz_decode_image(const std::uint8_t* data, std::size_t size);
int qm_fuzz_decode_png(const std::uint8_t* data, std::size_t size);
int qm_fuzz_decode_jpeg(const std::uint8_t* data, std::size_t size);
int qm_fuzz_decode_webp(const std::uint8_t* data, std::size_t size);
int qm_fuzz_photo_metadata(const std::uint8_t* data, std::size_t size);
int qm_fuzz_request_reader(const std::uint8_t* data, std::size_t size);
int qm_fuzz_gpu_tool_output(const std::uint8_t* data, std::size_t size);
int qm_fuzz_scope_matcher(const std::uint8_t* data, std::size_t size);
}

namespace qm {
namespace {

namespace fs = std::filesystem;

// One parameter per fuzz target: `name` picks the fixture folders and the test name, and `entry`
// is called once per file.
struct Target {
    const char* name;
    int (*entry)(const std::uint8_t*, std::size_t);
    // Image fixtures that seed this target: a file name ending, or "" for all.
    const char* image_seeds = nullptr;
};

// Makes googletest print a parameter as its target name rather than as raw bytes.
void PrintTo(const Target& t, std::ostream* os) {
    *os << t.name;
}

// Lists the regular files in `dir` whose names end with `ending`; the default empty ending matches
// every file, and the order is whatever the directory yields.
std::vector<fs::path> files_in(const fs::path& dir, const std::string& ending = "") {
    std::vector<fs::path> files;
    // With an error code, a missing or unreadable folder gives an empty list instead of throwing.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        // The length check keeps the offset from wrapping: for ".png" and "a.png", the compare
        // starts at 1 and spans 4 bytes.
        if (entry.is_regular_file() && name.size() >= ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            files.push_back(entry.path());
    }
    return files;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, KeptFindsAndSeedsHoldEveryProperty) {
    const Target& target = GetParam();
    const fs::path fixtures = QM_FIXTURES_DIR;
    // Kept finds go first, and their count is taken before the seeds are appended.
    std::vector<fs::path> files = files_in(fixtures / "fuzz-regressions" / target.name);
    const std::size_t finds = files.size();
    // A set `image_seeds` filters the shared imaging fixtures by ending, and "" takes them all;
    // unset, as in the last four targets, it reads fuzz-seeds/<name>.
    const auto seeds = target.image_seeds ? files_in(fixtures / "imaging", target.image_seeds)
                                          : files_in(fixtures / "fuzz-seeds" / target.name);
    files.insert(files.end(), seeds.begin(), seeds.end());
    // Only seeds are required, so a target with no kept finds still passes.
    ASSERT_FALSE(seeds.empty()) << "no seeds for " << target.name;

    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
        // Each failure is recorded and the loop goes on to the next file; an exception not derived
        // from std::exception ends the test.
        try {
            target.entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        } catch (const fuzz::CheckFailure& failure) {
            ADD_FAILURE() << file << ": " << failure.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << file << ": threw " << e.what();
        }
    }
    // Reports the number of kept finds in the test's XML output.
    RecordProperty("kept_finds", static_cast<int>(finds));
}

const Target targets[] = {
    {"decode_image", qm_fuzz_decode_image, ""},   {"decode_png", qm_fuzz_decode_png, ".png"},
    {"decode_jpeg", qm_fuzz_decode_jpeg, ".jpg"}, {"decode_webp", qm_fuzz_decode_webp, ".webp"},
    {"photo_metadata", qm_fuzz_photo_metadata},   {"request_reader", qm_fuzz_request_reader},
    {"gpu_tool_output", qm_fuzz_gpu_tool_output}, {"scope_matcher", qm_fuzz_scope_matcher},
};

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targets),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace qm
