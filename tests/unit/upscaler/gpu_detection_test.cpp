// Graphics detection: the text rules of the tool outputs, then detect_gpu and
// probe_gpu against stand-in tools on a PATH of their own and driver folders
// in a temporary folder, and the JSON answers.
#include "upscaler/gpu_detection.hpp"
#include "upscaler/gpu_tool_output.hpp"

#include "platform/process_runner.hpp"
#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qm::upscaler {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Largest 64-bit value; the parse, detection and JSON tests use it to check that the exact upper
// edge is accepted and carried through unchanged, while one more than it is refused.
constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// ---- text rules -------------------------------------------------------------

TEST(GpuToolText, TrimRemovesUnicodeWhiteSpaceAtBothEnds) {
    // Only the ends are trimmed: the single space between a and b stays, and tab, CR and LF at the
    // end all count as white space.
    EXPECT_EQ(trim_unicode_space("  a b \t\r\n"), "a b");
    EXPECT_EQ(trim_unicode_space("\xC2\xA0\xE3\x80\x80name\xE2\x80\xAF\xC2\x85"),
              "name"); // NBSP, ideographic, NNBSP, NEL
    EXPECT_EQ(trim_unicode_space("\xE2\x80\x8B"
                                 "x"),
              "\xE2\x80\x8B"
              "x"); // zero-width space is not white space
    // Vertical tab and form feed count as white space too, so text made only of white space trims
    // to an empty string.
    EXPECT_EQ(trim_unicode_space(" \v\f "), "");
    EXPECT_EQ(trim_unicode_space(""), "");
    // A two-byte sequence that is not white space comes back unchanged, byte for byte.
    EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");
}

// Only LF ends the line; when there is no LF the whole text is the first line, and empty text
// gives an empty line.
TEST(GpuToolText, FirstLineStopsAtTheFirstLineFeed) {
    EXPECT_EQ(first_line("a\nb\n"), "a");
    // A single CR right before the LF is dropped with it, so CRLF output reads the same as LF
    // output.
    EXPECT_EQ(first_line("a\r\nb"), "a");
    // Only one CR is removed: of two CRs before the LF, the first stays in the line.
    EXPECT_EQ(first_line("a\r\r\n"), "a\r");
    EXPECT_EQ(first_line("whole"), "whole");
    // A leading LF gives an empty first line rather than skipping ahead; the NVIDIA cases below
    // that start with a blank line accordingly report no GPU.
    EXPECT_EQ(first_line("\nlater"), "");
    EXPECT_EQ(first_line(""), "");
}

// One input text and the value it must parse to, or nullopt where the text must be refused.
struct NumberCase {
    std::string text;
    std::optional<std::uint64_t> value;
};

class MemoryField : public ::testing::TestWithParam<NumberCase> {};

// The text is streamed into the failure message so a failing case names its input.
TEST_P(MemoryField, ParsesOnlyPlainUnsigned64BitDecimals) {
    EXPECT_EQ(parse_u64_decimal(GetParam().text), GetParam().value) << GetParam().text;
}

// Accepted: at most one leading plus, any number of leading zeros (even past twenty digits) and
// values up to u64_max. Refused: any minus, even on zero; one past the maximum; inner spaces; hex;
// decimals; a lone or doubled sign; empty text; and a non-ASCII byte sequence.
INSTANTIATE_TEST_SUITE_P(
    Texts, MemoryField,
    ::testing::Values(NumberCase{"12288", 12288}, NumberCase{"+8192", 8192}, NumberCase{"0", 0},
                      NumberCase{"007", 7}, NumberCase{"18446744073709551615", u64_max},
                      NumberCase{"000018446744073709551615", u64_max},
                      NumberCase{"18446744073709551616", std::nullopt},
                      NumberCase{"99999999999999999999", std::nullopt},
                      NumberCase{"-1", std::nullopt}, NumberCase{"-0", std::nullopt},
                      NumberCase{"[N/A]", std::nullopt}, NumberCase{"12 288", std::nullopt},
                      NumberCase{"", std::nullopt}, NumberCase{"+", std::nullopt},
                      NumberCase{"++1", std::nullopt}, NumberCase{"1a", std::nullopt},
                      NumberCase{"0x10", std::nullopt}, NumberCase{"1.5", std::nullopt},
                      NumberCase{"\xD9\xA3", std::nullopt}));

// Raw output of the NVIDIA query and the line it must parse to; nullopt means no GPU is reported
// at all.
struct NvidiaCase {
    std::string output;
    std::optional<NvidiaGpuLine> gpu;
};

class NvidiaQueryOutput : public ::testing::TestWithParam<NvidiaCase> {};

// As the cases pin down, the first line is split at its first comma: the name is what lies before
// it, and the memory is what follows up to the next comma, both trimmed of Unicode white space.
TEST_P(NvidiaQueryOutput, ReadsNameAndMemoryOfTheFirstLine) {
    EXPECT_EQ(parse_nvidia_query_output(GetParam().output), GetParam().gpu);
}

// A missing comma or an unparsable memory field still gives a GPU, with unknown memory, and an
// empty name is kept. Only a first line that is empty or all white space gives no GPU, even when
// later lines hold a valid entry.
INSTANTIATE_TEST_SUITE_P(
    Outputs, NvidiaQueryOutput,
    ::testing::Values(NvidiaCase{"NVIDIA GeForce RTX 3060, 12288\n",
                                 NvidiaGpuLine{"NVIDIA GeForce RTX 3060", 12288}},
                      NvidiaCase{"NVIDIA A100, [N/A]\n",
                                 NvidiaGpuLine{"NVIDIA A100", std::nullopt}},
                      NvidiaCase{"No comma here\n", NvidiaGpuLine{"No comma here", std::nullopt}},
                      NvidiaCase{", 4096\n", NvidiaGpuLine{"", 4096}},
                      NvidiaCase{"GPU A, 1000\nGPU B, 2000\n", NvidiaGpuLine{"GPU A", 1000}},
                      NvidiaCase{"GPU, 24576, extra, more", NvidiaGpuLine{"GPU", 24576}},
                      NvidiaCase{"GPU,\n", NvidiaGpuLine{"GPU", std::nullopt}},
                      NvidiaCase{"GPU, -1\n", NvidiaGpuLine{"GPU", std::nullopt}},
                      NvidiaCase{"GPU, 18446744073709551616\n", NvidiaGpuLine{"GPU", std::nullopt}},
                      NvidiaCase{"GPU, 12 288\n", NvidiaGpuLine{"GPU", std::nullopt}},
                      NvidiaCase{"  Tesla T4  ,  +15360  \r\n", NvidiaGpuLine{"Tesla T4", 15360}},
                      NvidiaCase{"\xC2\xA0GPU\xE3\x80\x80,\xE2\x80\x83"
                                 "8\n",
                                 NvidiaGpuLine{"GPU", 8}},
                      NvidiaCase{"\nGPU, 1000\n", std::nullopt},
                      NvidiaCase{" \t \nGPU, 1000\n", std::nullopt}, NvidiaCase{"", std::nullopt}));

// A vulkaninfo --summary listing whose single device is of CPU type, so the classifier must report
// cpu_only for it.
constexpr const char* llvmpipe_summary = R"(==========
VULKANINFO
==========

Vulkan Instance Version: 1.3.239

Devices:
========
GPU0:
	apiVersion         = 1.3.230
	driverVersion      = 0.0.1
	vendorID           = 0x10005
	deviceID           = 0x0000
	deviceType         = PHYSICAL_DEVICE_TYPE_CPU
	deviceName         = llvmpipe (LLVM 15.0.6, 256 bits)
	driverID           = DRIVER_ID_MESA_LLVMPIPE
)";

// Two devices, one discrete and one of CPU type; one hardware device is enough to make the whole
// summary has_hardware.
constexpr const char* discrete_and_llvmpipe_summary = R"(Devices:
========
GPU0:
	apiVersion         = 1.3.260
	deviceType         = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU
	deviceName         = NVIDIA GeForce RTX 3060
GPU1:
	deviceType         = PHYSICAL_DEVICE_TYPE_CPU
	deviceName         = llvmpipe (LLVM 15.0.6, 256 bits)
)";

// Only lines whose key is exactly deviceType followed by = matter. Spacing around =, a trailing CR
// and both the name-only and the numbered layout are all accepted.
TEST(VulkanSummary, ClassifiesTheListedDeviceTypes) {
    EXPECT_EQ(classify_vulkan_devices(llvmpipe_summary), VulkanDeviceKinds::cpu_only);
    EXPECT_EQ(classify_vulkan_devices(discrete_and_llvmpipe_summary),
              VulkanDeviceKinds::has_hardware);
    // An integrated GPU counts as hardware just as a discrete one does.
    EXPECT_EQ(classify_vulkan_devices("\tdeviceType = PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU\n"),
              VulkanDeviceKinds::has_hardware);
    // Several CPU entries, one ending in CRLF and one written without spaces, still add up to
    // cpu_only.
    EXPECT_EQ(classify_vulkan_devices("deviceType = PHYSICAL_DEVICE_TYPE_CPU\r\n"
                                      "deviceType=PHYSICAL_DEVICE_TYPE_CPU\n"),
              VulkanDeviceKinds::cpu_only);
    // An older layout that prints the number too.
    EXPECT_EQ(classify_vulkan_devices("\tdeviceType = 4 (VK_PHYSICAL_DEVICE_TYPE_CPU)\n"),
              VulkanDeviceKinds::cpu_only);
    // Output with no deviceType line is unknown, not cpu_only; the detection and probe cases below
    // treat such output as Vulkan being present.
    EXPECT_EQ(classify_vulkan_devices("Vulkan Instance Version: 1.3.239\n"),
              VulkanDeviceKinds::unknown);
    // An empty value is no device type, so the answer stays unknown.
    EXPECT_EQ(classify_vulkan_devices("deviceType =\n"), VulkanDeviceKinds::unknown);
    // The key must match exactly: a longer key followed by a colon does not count.
    EXPECT_EQ(classify_vulkan_devices("deviceTypeX: PHYSICAL_DEVICE_TYPE_CPU\n"),
              VulkanDeviceKinds::unknown);
    EXPECT_EQ(classify_vulkan_devices(""), VulkanDeviceKinds::unknown);
}

// ---- the operations against stand-ins -------------------------------------

// A stand-in's behaviour, or absent: not on the PATH at all.
using Script = std::optional<std::string>;

// Stand-ins that succeed or fail in the usual ways. Each also appends its
// arguments to calls.log so tests can see who ran and with what.
Script exits(int code, const std::string& out = "", const std::string& err = "") {
    // printf '%s' writes out and err exactly as given, with no added newline and no escape
    // handling, and then the shell exits with code.
    return "printf '%s' " + test::sh_quote(out) + "; printf '%s' " + test::sh_quote(err) +
           " >&2; exit " + std::to_string(code);
}
// Writes to stdout and then sends SIGKILL to its own shell, so the run ends by signal after its
// output is written; nvidia_killed below expects that output to be ignored.
Script killed_after(const std::string& out) {
    return "printf '%s' " + test::sh_quote(out) + "; kill -KILL $$";
}
Script hangs(const std::string& err = "") {
    return "printf '%s' " + test::sh_quote(err) + " >&2; /bin/sleep 30";
}

// How each of the three driver folders is prepared: left absent, created empty, given one file, or
// given one subfolder.
enum class Icd : std::uint8_t { missing, empty, one_file, one_subfolder };

class GpuDetection : public ::testing::Test {
protected:
    // The tools' folder is created up front, so the PATH given to app() names a real folder even
    // when a case writes no tool.
    void SetUp() override {
        std::filesystem::create_directories(m_dir.path() / "path");
        m_settings.tool_timeout = 1s;
        // The three driver folders live in the temporary folder; icd() creates icd1 to icd3 by the
        // same index, and an unprepared folder simply does not exist.
        m_settings.icd_directories = {m_dir / "icd1/", m_dir / "icd2/", m_dir / "icd3/"};
        // The tool rules on their own; the loader's answer has tests below.
        m_settings.vulkan_loader = std::nullopt;
    }

    void tool(const std::string& name, const Script& body) {
        if (!body)
            return;
        // basename is named by absolute path because the PATH holds only this folder. $* joins the
        // arguments with single spaces, the form the expected call strings use.
        test::write_script(m_dir.path() / "path" / name,
                           "printf '%s %s\\n' \"$(/usr/bin/basename \"$0\")\" \"$*\" >> " +
                               test::sh_quote(m_dir / "calls.log") + "\n" + *body);
    }

    // index must be 1 to 3 to match the folders in m_settings. missing creates nothing; every
    // other kind creates the folder and may add a file or a subfolder to it.
    void icd(int index, Icd kind) {
        const auto folder = m_dir.path() / ("icd" + std::to_string(index));
        if (kind == Icd::missing)
            return;
        std::filesystem::create_directories(folder);
        if (kind == Icd::one_file)
            test::write_file(folder / "some_driver.txt", "{}");
        if (kind == Icd::one_subfolder)
            std::filesystem::create_directories(folder / "sub");
    }

    platform::AppHandle app() const {
        return platform::AppHandle::for_executable(m_dir / "app/quillmere-engine",
                                                   test::path_only_environment(m_dir / "path"));
    }

    std::string calls() const { return test::read_file(m_dir.path() / "calls.log"); }

    TempDir m_dir;
    GpuDetectionSettings m_settings;
};

// One machine: the behaviour of the two tools, the state of the three driver folders, and the
// GpuInfo that detect_gpu must return.
struct DetectCase {
    std::string label;
    Script nvidia;
    Script vulkaninfo;
    Icd icd1, icd2, icd3;
    GpuInfo expected;
};

class DetectGpu : public GpuDetection, public ::testing::WithParamInterface<DetectCase> {};

// The << message is evaluated only when the comparison fails, so detect_gpu runs a second time
// just to print its JSON in that case.
TEST_P(DetectGpu, FollowsTheToolsAndDriverFolders) {
    const auto& c = GetParam();
    tool("nvidia-smi", c.nvidia);
    tool("vulkaninfo", c.vulkaninfo);
    icd(1, c.icd1);
    icd(2, c.icd2);
    icd(3, c.icd3);
    EXPECT_EQ(detect_gpu(app(), m_settings), c.expected)
        << to_json(detect_gpu(app(), m_settings)).dump();
}

// Field order matches the JSON keys below: has_cuda, has_vulkan, gpu_name, vram_mb,
// recommended_engine. With neither CUDA nor Vulkan, the name and memory are absent and the engine
// is cpu.
const GpuInfo nothing{false, false, std::nullopt, std::nullopt, "cpu"};
const GpuInfo vulkan_only{false, true, std::nullopt, std::nullopt, "vulkan"};
// A CUDA result always recommends cuda, whatever the Vulkan flag says.
GpuInfo cuda(std::string name, std::optional<std::uint64_t> vram, bool vulkan) {
    return GpuInfo{true, vulkan, std::move(name), vram, "cuda"};
}

// nvidia-smi counts only when it exits 0 within the bound and its first line parses. Vulkan counts
// when vulkaninfo succeeds listing hardware or no device types. A CPU-only listing skips the
// folders, even ones holding files. When vulkaninfo fails, hangs or is absent, any folder holding
// a file or a subfolder counts, and empty folders do not.
INSTANTIATE_TEST_SUITE_P(
    Machines, DetectGpu,
    ::testing::Values(
        DetectCase{"rtx3060", exits(0, "NVIDIA GeForce RTX 3060, 12288\n"), std::nullopt,
                   Icd::missing, Icd::missing, Icd::missing,
                   cuda("NVIDIA GeForce RTX 3060", 12288, false)},
        DetectCase{"memory_na", exits(0, "NVIDIA A100, [N/A]\n"), std::nullopt, Icd::missing,
                   Icd::missing, Icd::missing, cuda("NVIDIA A100", std::nullopt, false)},
        DetectCase{"empty_name", exits(0, ", 4096\n"), std::nullopt, Icd::missing, Icd::missing,
                   Icd::missing, cuda("", 4096, false)},
        DetectCase{"two_gpus_first_line", exits(0, "GPU A, 1000\nGPU B, 2000\n"), std::nullopt,
                   Icd::missing, Icd::missing, Icd::missing, cuda("GPU A", 1000, false)},
        DetectCase{"largest_memory", exits(0, "G, 18446744073709551615\n"), std::nullopt,
                   Icd::missing, Icd::missing, Icd::missing, cuda("G", u64_max, false)},
        DetectCase{"blank_first_line", exits(0, "\nGPU, 1000\n"), std::nullopt, Icd::missing,
                   Icd::missing, Icd::missing, nothing},
        DetectCase{"nvidia_exit_1", exits(1, "GPU, 1000\n"), std::nullopt, Icd::missing,
                   Icd::missing, Icd::missing, nothing},
        DetectCase{"nvidia_killed", killed_after("GPU, 1000\n"), std::nullopt, Icd::missing,
                   Icd::missing, Icd::missing, nothing},
        DetectCase{"nvidia_hangs", hangs(), std::nullopt, Icd::missing, Icd::missing, Icd::missing,
                   nothing},
        DetectCase{"nvidia_and_vulkan", exits(0, "GPU, 8192\n"),
                   exits(0, discrete_and_llvmpipe_summary), Icd::missing, Icd::missing,
                   Icd::missing, cuda("GPU", 8192, true)},
        DetectCase{"vulkaninfo_hardware", std::nullopt, exits(0, discrete_and_llvmpipe_summary),
                   Icd::missing, Icd::missing, Icd::missing, vulkan_only},
        DetectCase{"vulkaninfo_no_device_types", std::nullopt, exits(0, "whatever\n"), Icd::missing,
                   Icd::missing, Icd::missing, vulkan_only},
        DetectCase{"vulkaninfo_cpu_only_skips_folders", std::nullopt, exits(0, llvmpipe_summary),
                   Icd::one_file, Icd::one_file, Icd::one_file, nothing},
        DetectCase{"cpu_only_vulkan_beside_nvidia", exits(0, "GPU, 8192\n"),
                   exits(0, llvmpipe_summary), Icd::one_file, Icd::missing, Icd::missing,
                   cuda("GPU", 8192, false)},
        DetectCase{"vulkaninfo_fails_then_second_folder", std::nullopt, exits(1, "", "no driver\n"),
                   Icd::empty, Icd::one_file, Icd::missing, vulkan_only},
        DetectCase{"vulkaninfo_missing_third_folder", std::nullopt, std::nullopt, Icd::missing,
                   Icd::empty, Icd::one_file, vulkan_only},
        DetectCase{"subfolder_counts", std::nullopt, std::nullopt, Icd::one_subfolder, Icd::missing,
                   Icd::missing, vulkan_only},
        DetectCase{"folders_all_empty", std::nullopt, exits(2), Icd::empty, Icd::empty, Icd::empty,
                   nothing},
        DetectCase{"vulkaninfo_hangs_then_folders", std::nullopt, hangs(), Icd::one_file,
                   Icd::missing, Icd::missing, vulkan_only},
        DetectCase{"nothing", std::nullopt, std::nullopt, Icd::missing, Icd::missing, Icd::missing,
                   nothing}),
    [](const auto& param_info) { return param_info.param.label; });

// The logged lines fix both argument lists and show nvidia-smi running before vulkaninfo.
TEST_F(GpuDetection, DetectRunsBothToolsWithTheirArguments) {
    tool("nvidia-smi", exits(0, "GPU, 1\n"));
    tool("vulkaninfo", exits(0));
    (void)detect_gpu(app(), m_settings);
    EXPECT_EQ(calls(), "nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits\n"
                       "vulkaninfo --summary\n");
}

// Both tools hang; with a 200 ms bound the whole detection must finish well under 5 s despite the
// 30 s sleeps, and with no driver folders the result is nothing.
TEST_F(GpuDetection, HangingToolsAreCutOffAtTheBound) {
    tool("nvidia-smi", hangs());
    tool("vulkaninfo", hangs());
    m_settings.tool_timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(detect_gpu(app(), m_settings), nothing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// One machine for the probe: the three tools' behaviour, the expected answer, and the exact log of
// the tools that ran.
struct ProbeCase {
    std::string label;
    Script nvidia;
    Script vulkaninfo;
    Script upscaler;
    GpuProbe expected;
    std::string calls; // which tools ran, in order
};

class ProbeGpu : public GpuDetection, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeGpu, StopsAtTheFirstStepThatAnswers) {
    const auto& c = GetParam();
    tool("nvidia-smi", c.nvidia);
    tool("vulkaninfo", c.vulkaninfo);
    tool("realesrgan-ncnn-vulkan", c.upscaler);
    EXPECT_EQ(probe_gpu(app(), m_settings), c.expected);
    EXPECT_EQ(calls(), c.calls);
}

// The probe's fixed answers, as the available flag, the display name and the mode.
const GpuProbe vulkan_gpu{true, "Vulkan GPU", "vulkan"};
const GpuProbe cpu_only{false, "CPU only", "cpu"};
// Probe asks nvidia-smi only for names and keeps the CSV units option out, unlike detect.
const std::string nvidia_call = "nvidia-smi --query-gpu=name --format=csv,noheader\n";
const std::string vulkaninfo_call = "vulkaninfo --summary\n";
const std::string upscaler_call = "realesrgan-ncnn-vulkan -h\n";

// Names are trimmed and joined with LF, with blank lines dropped. A failing nvidia-smi moves on to
// vulkaninfo, and a CPU-only listing answers CPU without running the upscaler. A failing
// vulkaninfo moves on to the upscaler, which counts if it writes stderr, even with exit 1, or
// exits 0 silently. Writing only stdout with exit 1, or running into the timeout after writing
// stderr, gives CPU.
INSTANTIATE_TEST_SUITE_P(
    Machines, ProbeGpu,
    ::testing::Values(ProbeCase{"two_nvidia_names", exits(0, "  GPU A\r\nGPU B\n\n"), exits(0),
                                exits(0), GpuProbe{true, "GPU A\nGPU B", "cuda"}, nvidia_call},
                      ProbeCase{"nvidia_blank_output", exits(0, " \n"), std::nullopt, std::nullopt,
                                cpu_only, nvidia_call},
                      ProbeCase{"nvidia_fails_vulkan_answers", exits(9, "GPU\n"),
                                exits(0, discrete_and_llvmpipe_summary), exits(0), vulkan_gpu,
                                nvidia_call + vulkaninfo_call},
                      ProbeCase{"vulkan_without_device_types", std::nullopt, exits(0), std::nullopt,
                                vulkan_gpu, vulkaninfo_call},
                      ProbeCase{"cpu_only_vulkan_answers_cpu", std::nullopt,
                                exits(0, llvmpipe_summary), exits(0), cpu_only, vulkaninfo_call},
                      ProbeCase{"upscaler_help_on_stderr_exit_1", std::nullopt, exits(1),
                                exits(1, "", "Usage: ...\n"), vulkan_gpu,
                                vulkaninfo_call + upscaler_call},
                      ProbeCase{"upscaler_silent_exit_0", std::nullopt, std::nullopt, exits(0),
                                vulkan_gpu, upscaler_call},
                      ProbeCase{"upscaler_silent_exit_1", std::nullopt, std::nullopt,
                                exits(1, "usage on stdout\n"), cpu_only, upscaler_call},
                      ProbeCase{"upscaler_hangs_after_stderr", std::nullopt, std::nullopt,
                                hangs("x"), cpu_only, upscaler_call},
                      ProbeCase{"nothing", std::nullopt, std::nullopt, std::nullopt, cpu_only, ""}),
    [](const auto& param_info) { return param_info.param.label; });

// Unlike a timeout, death by signal after writing to stderr still counts as a working upscaler.
TEST_F(GpuDetection, ProbeCountsAnUpscalerKilledBySignalAfterWritingStandardError) {
    tool("realesrgan-ncnn-vulkan", "printf 'x' >&2; kill -KILL $$");
    EXPECT_EQ(probe_gpu(app(), m_settings), vulkan_gpu);
}

TEST_F(GpuDetection, ProbeIgnoresTheUpscalerBesideTheApplication) {
    // The shipped copy lies beside the executable, not on the search path.
    test::write_script(m_dir.path() / "app/realesrgan-ncnn-vulkan", "printf 'usage' >&2; exit 0");
    // Only the PATH is searched, and it holds nothing here, so the probe answers CPU.
    EXPECT_EQ(probe_gpu(app(), m_settings), cpu_only);
}

// Each hanging tool is cut off in turn, and a timeout is no answer. So all three calls are logged,
// and three 200 ms bounds plus process starts stay under 6 s.
TEST_F(GpuDetection, ProbeTimesOutEachToolInTurn) {
    tool("nvidia-smi", hangs());
    tool("vulkaninfo", hangs());
    tool("realesrgan-ncnn-vulkan", hangs("usage"));
    m_settings.tool_timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe_gpu(app(), m_settings), cpu_only);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_EQ(calls(), nvidia_call + vulkaninfo_call + upscaler_call);
}

// icd1 exists as a plain file. A path that cannot be listed is passed over without ending the
// search, and an empty list counts as nothing.
TEST_F(GpuDetection, IcdFolderThatCannotBeOpenedIsSkipped) {
    icd(2, Icd::one_file);
    test::write_file(m_dir.path() / "icd1", "a file, not a folder");
    EXPECT_TRUE(any_icd_directory_counts({m_dir / "icd1/", m_dir / "icd2/"}));
    EXPECT_FALSE(any_icd_directory_counts({m_dir / "icd1/"}));
    EXPECT_FALSE(any_icd_directory_counts({}));
}

// This machine's own vulkaninfo, when it has one: a processor-only Vulkan
// (lavapipe) must not count as graphics support in either answer.
TEST(GpuDetectionOnThisMachine, ProcessorOnlyVulkanIsNotGraphicsSupport) {
    // Uses this process's real environment. The test skips unless vulkaninfo here succeeds listing
    // only CPU devices and nvidia-smi does not succeed, so the checks see software Vulkan alone.
    const auto app = platform::AppHandle::from_current_process();
    auto summary = platform::run_process_bounded(app, "vulkaninfo", {"--summary"}, 10s);
    if (!summary || !summary->succeeded() ||
        classify_vulkan_devices(summary->stdout_text) != VulkanDeviceKinds::cpu_only)
        GTEST_SKIP() << "no processor-only vulkaninfo here";
    auto nvidia = platform::run_process_bounded(app, "nvidia-smi", {}, 10s);
    if (nvidia && nvidia->succeeded())
        GTEST_SKIP() << "an NVIDIA driver answers here";

    // Default-constructed settings apart from the bound, unlike the fixture's settings, which
    // clear vulkan_loader.
    GpuDetectionSettings settings;
    settings.tool_timeout = 10s;
    const GpuInfo info = detect_gpu(app, settings);
    // Software Vulkan alone must give neither has_vulkan nor a Vulkan engine.
    EXPECT_FALSE(info.has_vulkan);
    EXPECT_EQ(info.recommended_engine, "cpu");
    const GpuProbe probe = probe_gpu(app, settings);
    EXPECT_EQ(probe, cpu_only);
}

// This machine's Vulkan loader with Mesa's lavapipe: no vulkaninfo on the PATH
// (the tools' folder holds only the neural upscaler's stand-in, whose -h
// succeeds), and an ICD folder that counts. The loader's own answer still
// makes both questions say CPU.
TEST_F(GpuDetection, SoftwareVulkanOfTheLoaderIsNeverAGpu) {
    // The loader is asked with this process's environment; the rest runs only where it reports a
    // CPU device alone.
    const auto here = platform::AppHandle::from_current_process();
    VulkanLoaderSettings loader;
    if (ask_vulkan_loader(here.environment().variables, loader) != VulkanLoaderAnswer::cpu_only)
        GTEST_SKIP() << "this machine's Vulkan loader does not list only a CPU device";
    m_settings.vulkan_loader = loader;
    // nvidia-smi fails, so it cannot decide either answer.
    tool("nvidia-smi", exits(9));
    tool("realesrgan-ncnn-vulkan", exits(0, "usage"));
    icd(1, Icd::one_file);
    EXPECT_EQ(probe_gpu(app(), m_settings), cpu_only);
    EXPECT_EQ(detect_gpu(app(), m_settings), nothing);
    EXPECT_EQ(calls().find("realesrgan"), std::string::npos) << calls();
    EXPECT_EQ(calls().find("vulkaninfo"), std::string::npos) << calls();
}

TEST_F(GpuDetection, LoaderAnswersDecideBeforeTheTools) {
    struct Case {
        std::string label;
        std::string library;
        std::vector<std::string> extra_env;
        bool tools_decide;
    };
    const auto here = platform::AppHandle::from_current_process();
    // Pointing both driver-file variables at a file that does not exist leaves a real loader with
    // no device, which the probe reports as CPU.
    const std::vector<Case> cases = {
        {"missing library: the tools decide", "libvulkan-not-here.so.9", {}, true},
        {"no driver file: no device, CPU",
         "libvulkan.so.1",
         {"VK_DRIVER_FILES=/nonexistent/icd.json", "VK_ICD_FILENAMES=/nonexistent/icd.json"},
         false},
    };
    tool("realesrgan-ncnn-vulkan", exits(0, "usage"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The no-driver case needs a real loader, so it is passed over where asking with default
        // settings finds none.
        if (!c.tools_decide &&
            ask_vulkan_loader(here.environment().variables, {}) == VulkanLoaderAnswer::no_loader)
            continue; // no loader on this machine
        auto env = test::path_only_environment(m_dir / "path");
        env.insert(env.end(), c.extra_env.begin(), c.extra_env.end());
        const auto app = platform::AppHandle::for_executable(m_dir / "app/quillmere-engine", env);
        // Each case's library, with a 5 s bound on asking the loader.
        m_settings.vulkan_loader = VulkanLoaderSettings{c.library, 5s};
        EXPECT_EQ(probe_gpu(app, m_settings), c.tools_decide ? vulkan_gpu : cpu_only);
        // QM_VULKAN_LOADER empty: never asked, the tools decide.
        env.push_back("QM_VULKAN_LOADER=");
        // Built from the same environment plus the empty variable, so this variable is the only
        // difference from app.
        const auto unasked =
            platform::AppHandle::for_executable(m_dir / "app/quillmere-engine", env);
        EXPECT_EQ(probe_gpu(unasked, m_settings), vulkan_gpu);
    }
}

// Type 4 is the CPU type, as in the numbered vulkaninfo layout above. An empty list gives
// no_device, a list of only 4s gives cpu_only, and any other type gives has_gpu.
TEST(VulkanLoaderAnswer, DeviceTypeLists) {
    EXPECT_EQ(classify_device_types({}), VulkanLoaderAnswer::no_device);
    EXPECT_EQ(classify_device_types({4}), VulkanLoaderAnswer::cpu_only);
    EXPECT_EQ(classify_device_types({4, 4}), VulkanLoaderAnswer::cpu_only);
    EXPECT_EQ(classify_device_types({4, 2}), VulkanLoaderAnswer::has_gpu);
    EXPECT_EQ(classify_device_types({1}), VulkanLoaderAnswer::has_gpu);
}

// ---- JSON answers -----------------------------------------------------------

TEST(GpuJson, GpuInfoKeysInOrderWithNulls) {
    // Keys come out in declaration order rather than sorted, and the dump holds no spaces.
    EXPECT_EQ(
        to_json(cuda("NVIDIA GeForce RTX 3060", 12288, true)).dump(),
        R"({"has_cuda":true,"has_vulkan":true,"gpu_name":"NVIDIA GeForce RTX 3060","vram_mb":12288,)"
        R"("recommended_engine":"cuda"})");
    // Absent name and memory are written as null rather than left out.
    EXPECT_EQ(
        to_json(nothing).dump(),
        R"({"has_cuda":false,"has_vulkan":false,"gpu_name":null,"vram_mb":null,"recommended_engine":"cpu"})");
    // An empty name stays an empty string, not null, and the largest memory value is written as an
    // exact unsigned integer.
    EXPECT_EQ(to_json(cuda("", u64_max, false)).dump(),
              R"({"has_cuda":true,"has_vulkan":false,"gpu_name":"","vram_mb":18446744073709551615,)"
              R"("recommended_engine":"cuda"})");
}

TEST(GpuJson, GpuProbeKeysInOrder) {
    // The LF in the joined name is escaped inside the JSON string.
    EXPECT_EQ(to_json(GpuProbe{true, "GPU A\nGPU B", "cuda"}).dump(),
              R"({"available":true,"name":"GPU A\nGPU B","mode":"cuda"})");
    EXPECT_EQ(to_json(cpu_only).dump(), R"({"available":false,"name":"CPU only","mode":"cpu"})");
    // A default GpuProbe serialises exactly like cpu_only.
    EXPECT_EQ(to_json(GpuProbe{}).dump(), R"({"available":false,"name":"CPU only","mode":"cpu"})");
}

} // namespace
} // namespace qm::upscaler
