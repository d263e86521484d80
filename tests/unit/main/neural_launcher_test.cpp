// The launcher `realesrgan-ncnn-vulkan` as a real child process, copied into
// a build-folder layout and an installed layout, with a stand-in upscayl-bin
// that records how it was started: a model without files is refused before
// anything runs, and every other command line reaches the program unchanged,
// with its output and exit status.
#include "platform/process_runner.hpp"

#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string launcher = std::string(QM_BINARY_DIR) + "/realesrgan-ncnn-vulkan";

// The stand-in writes its arguments, one a line, to `calls` beside it, says
// something on both streams and ends with status 3.
constexpr const char* recording_program =
    "dir=$(dirname \"$0\")\n"
    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/calls\"\n"
    "echo 'from the program'; echo 'program diagnostic' >&2\n"
    "exit 3";

enum class Layout { build_folder, installed };

class NeuralLauncher : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override {
        const bool installed = GetParam() == Layout::installed;
        const fs::path bin = installed ? m_dir.path() / "usr/bin" : m_dir.path() / "build";
        m_program_dir = installed ? m_dir.path() / "usr/lib/quillmere-upscaler" : bin;
        fs::create_directories(bin);
        fs::create_directories(m_program_dir);
        m_launcher = bin / "realesrgan-ncnn-vulkan";
        fs::copy_file(launcher, m_launcher);
        test::write_script(m_program_dir / "upscayl-bin", recording_program);
        fs::create_directories(models());
        test::write_file(fs::path(models()) / "realesrgan-x4plus.param", "param");
        test::write_file(fs::path(models()) / "realesrgan-x4plus.bin", "bin");
    }

    std::string models() const { return m_dir / "models dir"; }

    std::vector<std::string> command_line(const std::string& model) const {
        return {"-i", m_dir / "in.png",
                "-o", m_dir / "out.png",
                "-n", model,
                "-s", "4",
                "-m", models(),
                "-f", "png"};
    }

    platform::ProcessOutput run(const std::vector<std::string>& args) const {
        auto out = platform::run_process(m_launcher, args, {{}, std::chrono::seconds(30)});
        EXPECT_TRUE(out.ok()) << out.error();
        return out.ok() ? *out : platform::ProcessOutput{};
    }

    // The program's record of its arguments, or nothing when it never ran.
    std::optional<std::vector<std::string>> calls() const {
        const auto file = m_program_dir / "calls";
        if (!fs::exists(file))
            return std::nullopt;
        std::vector<std::string> lines;
        std::string text = test::read_file(file), line;
        for (char c : text) {
            if (c == '\n')
                lines.push_back(std::exchange(line, {}));
            else
                line += c;
        }
        return lines;
    }

    TempDir m_dir;
    fs::path m_program_dir;
    fs::path m_launcher;
};

TEST_P(NeuralLauncher, HandsAModelWithFilesToTheProgramUnchanged) {
    const auto args = command_line("realesrgan-x4plus");
    const auto out = run(args);
    ASSERT_TRUE(calls()) << "the program did not run: " << out.stderr_text;
    EXPECT_EQ(*calls(), args);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.stdout_text, "from the program\n");
    EXPECT_EQ(out.stderr_text, "program diagnostic\n");
}

TEST_P(NeuralLauncher, PassesACommandLineWithoutModelThrough) {
    // The graphics probe's "-h", and a model name without a folder (the
    // program's own default folder applies then).
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h"}, std::vector<std::string>{"-n", "anything", "-s", "2"}}) {
        fs::remove(m_program_dir / "calls");
        const auto out = run(args);
        ASSERT_TRUE(calls()) << out.stderr_text;
        EXPECT_EQ(*calls(), args);
        EXPECT_EQ(out.exit_code, 3);
    }
}

struct MissingModelCase {
    const char* name;
    const char* model;
    const char* reported_file; // inside the models folder
};

TEST_P(NeuralLauncher, RefusesAModelWithoutFilesBeforeTheProgramRuns) {
    test::write_file(fs::path(models()) / "only-param.param", "param");
    fs::create_directories(fs::path(models()) / "folder-param.param");
    test::write_file(fs::path(models()) / "folder-param.bin", "bin");
    const MissingModelCase cases[] = {
        {"no files at all", "realesrgan-x4plus-anime", "realesrgan-x4plus-anime.param"},
        {"no weights", "only-param", "only-param.bin"},
        {"a folder in place of the file", "folder-param", "folder-param.param"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = run(command_line(c.model));
        EXPECT_EQ(out.exit_code, 1);
        EXPECT_EQ(out.stderr_text, "realesrgan-ncnn-vulkan: model file not found: " + models() +
                                       "/" + c.reported_file + "\n");
        EXPECT_EQ(out.stdout_text, "");
        EXPECT_FALSE(calls()) << "the program must not run";
    }
}

TEST_P(NeuralLauncher, AMissingProgramIsAFailureWithItsPath) {
    fs::remove(m_program_dir / "upscayl-bin");
    const auto out = run(command_line("realesrgan-x4plus"));
    EXPECT_EQ(out.exit_code, 127);
    EXPECT_EQ(out.stderr_text, "realesrgan-ncnn-vulkan: cannot start " +
                                   (m_program_dir / "upscayl-bin").string() +
                                   ": No such file or directory\n");
}

INSTANTIATE_TEST_SUITE_P(Layouts, NeuralLauncher,
                         ::testing::Values(Layout::build_folder, Layout::installed),
                         [](const ::testing::TestParamInfo<Layout>& layout) {
                             return layout.param == Layout::installed ? "installed"
                                                                      : "build_folder";
                         });

} // namespace
} // namespace qm
