// The pre-flight memory check: what a job is estimated to need, against a
// machine room given by the test, and the texts that say what would fit.
#include "upscaler/memory_budget.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qm::upscaler {
namespace {

constexpr std::uint64_t gb = 1'000'000'000;

UpscaleRequest job(std::uint8_t scale, std::optional<std::uint32_t> target,
                   const char* format = "jpg") {
    UpscaleRequest r;
    r.input_path = "/in.jpg";
    r.output_path = "/out.jpg";
    r.model = "realesrgan-x4plus";
    r.scale = scale;
    r.target_size = target;
    r.output_format = format;
    return r;
}

MachineRoom room(std::optional<std::uint64_t> memory, std::optional<std::uint64_t> temp_free,
                 bool temp_in_memory = false) {
    MachineRoom r;
    r.memory_bytes = memory;
    r.temp_free_bytes = temp_free;
    r.temp_in_memory = temp_in_memory;
    return r;
}

// The estimates stay within the bounds the engine is measured against (a 12
// MP photo at 4× into 3000 below 1.2 GB, 24 MP into 9500 below 3 GB) and
// above its measured peaks (80 MB and 300 MB). The CPU path never holds the
// enlarged picture when it fits a square: its estimate stays far below the
// enlarged canvas and hardly moves with the factor, while the neural path,
// which decodes the program's picture whole, needs the canvas in RGB.
TEST(MemoryBudget, EstimatesLieBetweenTheMeasuredPeaksAndBounds) {
    constexpr std::uint64_t mb = 1'000'000;
    const auto twelve = estimate_job_need({4000, 3000}, job(4, 3000), EngineKind::cpu);
    EXPECT_GT(twelve.process_bytes, 80 * mb);
    EXPECT_LT(twelve.process_bytes, 12 * gb / 10);
    EXPECT_LT(twelve.process_bytes, 4000ull * 3000 * 16 * 4 / 4);
    EXPECT_GE(twelve.intermediate_bytes, 4000ull * 3000 * 16 * 4);
    const auto twelve_twice = estimate_job_need({4000, 3000}, job(2, 3000), EngineKind::cpu);
    EXPECT_LT(twelve.process_bytes - twelve_twice.process_bytes, 16 * mb);

    const auto twentyfour = estimate_job_need({6000, 4000}, job(4, 9500, "png"), EngineKind::cpu);
    EXPECT_GT(twentyfour.process_bytes, 300 * mb);
    EXPECT_LT(twentyfour.process_bytes, 3 * gb);
    EXPECT_LT(twentyfour.process_bytes, 6000ull * 4000 * 16 * 4 / 2);

    // With the neural program only the fit runs here: the intermediate in RGB.
    const auto neural = estimate_job_need({6000, 4000}, job(4, 9500, "png"), EngineKind::neural);
    EXPECT_GT(neural.process_bytes, 6000ull * 4000 * 16 * 3);
    EXPECT_GT(neural.process_bytes, twentyfour.process_bytes);

    // Without a square the result is the enlarged picture, held whole.
    const auto whole = estimate_job_need({6000, 4000}, job(4, std::nullopt), EngineKind::cpu);
    EXPECT_GT(whole.process_bytes, 6000ull * 4000 * 16 * 4);

    // Sides and factors that overflow 64 bits saturate instead of wrapping.
    const auto absurd =
        estimate_job_need({4'000'000'000u, 4'000'000'000u}, job(255, 9500), EngineKind::cpu);
    EXPECT_EQ(absurd.process_bytes, UINT64_MAX);
}

TEST(MemoryBudget, AJobThatFitsPasses) {
    // A square too large to address is left to the fit, which refuses it
    // with its own text.
    EXPECT_FALSE(job_does_not_fit({8, 6}, job(2, 4294967295u), EngineKind::cpu,
                                  room(20 * gb, 100 * gb), "/tmp"));
    EXPECT_FALSE(job_does_not_fit({4000, 3000}, job(4, 3000), EngineKind::cpu,
                                  room(20 * gb, 100 * gb), "/tmp"));
    // Unknown room is no reason to refuse.
    EXPECT_FALSE(job_does_not_fit({4000, 3000}, job(4, 3000), EngineKind::cpu,
                                  room(std::nullopt, std::nullopt), "/tmp"));
}

struct ShortCase {
    const char* name;
    MachineRoom room;
    const char* expected;
    std::optional<std::uint32_t> target = 3000;
};

class MemoryBudgetTexts : public ::testing::TestWithParam<ShortCase> {};

TEST_P(MemoryBudgetTexts, SayWhatIsShortAndWhatWouldFit) {
    const auto text = job_does_not_fit({6000, 4000}, job(4, GetParam().target), EngineKind::cpu,
                                       GetParam().room, "/tmp");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rooms, MemoryBudgetTexts,
    ::testing::Values(
        // Without a square the enlarged picture is the result, held whole.
        ShortCase{"memory", room(2 * gb, 100 * gb),
                  "Not enough memory for 4× of 6000 × 4000 px: about 3.9 GB needed, 2.0 GB "
                  "available. 2× needs about 1.1 GB and fits.",
                  std::nullopt},
        // Into a square, the source picture is most of the need: no lower
        // factor helps.
        ShortCase{"memory_for_no_factor", room(gb / 10, 100 * gb),
                  "Not enough memory for 4× of 6000 × 4000 px: about 231 MB needed, 100 MB "
                  "available. Even 1× does not fit: the picture is too large for this machine."},
        // The square itself cannot be held: no factor would help.
        ShortCase{"memory_for_not_even_the_square", room(gb / 20, 100 * gb),
                  "Not enough memory for a 3000 × 3000 result: about 54 MB needed, 50 MB "
                  "available."},
        // In a tmpfs the intermediate's 1.5 GB count as memory too.
        ShortCase{"temporary_folder_in_memory", room(1 * gb, 100 * gb, true),
                  "Not enough memory for 4× of 6000 × 4000 px: about 1.8 GB needed, 1.0 GB "
                  "available. The temporary folder /tmp is kept in memory and holds 1.5 GB of "
                  "that; a TMPDIR on a disk would make room. 2× needs about 615 MB and fits."},
        ShortCase{"disk", room(20 * gb, 1 * gb),
                  "Not enough space in /tmp for 4× of 6000 × 4000 px: its intermediate file "
                  "needs about 1.5 GB, 1.0 GB are free. 2× needs about 385 MB and fits."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MemoryBudget, ReadsTheMachinesRoom) {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t total_kib = 0;
    meminfo >> key >> total_kib;
    ASSERT_EQ(key, "MemTotal:");

    const MachineRoom tmp = machine_room("/tmp");
    ASSERT_TRUE(tmp.memory_bytes.has_value());
    EXPECT_GT(*tmp.memory_bytes, 0u);
    EXPECT_LE(*tmp.memory_bytes, total_kib * 1024);
    EXPECT_TRUE(tmp.temp_free_bytes.has_value());

    EXPECT_TRUE(machine_room("/dev/shm").temp_in_memory);
    EXPECT_FALSE(machine_room("/proc/self").temp_in_memory);
    EXPECT_FALSE(machine_room("/no/such/folder").temp_free_bytes.has_value());
}

} // namespace
} // namespace qm::upscaler
