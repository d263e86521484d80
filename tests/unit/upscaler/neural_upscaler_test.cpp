// The neural upscaler invocation: the models-folder search, the command line,
// every way the program can end (with a stand-in program beside a test
// handle's executable), and one run of the real program when the build has
// fetched it.
#include "upscaler/neural_upscaler.hpp"

#include "platform/process_runner.hpp"
#include "stand-ins/stand_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <unistd.h>

namespace qm::upscaler {
namespace {

using test::TempDir;

// Changes the working directory for one test and restores it.
class WorkingDirectory {
public:
    // Saves the current directory before switching, so the destructor can return to it; if
    // current_path(dir) throws, no object exists and nothing is restored.
    explicit WorkingDirectory(const std::filesystem::path& dir)
        : m_previous(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    // Runs when TearDown resets the fixture's optional, so each later test starts from the
    // directory the runner had.
    ~WorkingDirectory() { std::filesystem::current_path(m_previous); }
    // Copying is deleted so that two objects never both restore the same saved directory.
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path m_previous;
};

// Several tests skip when this system-wide folder exists, because it is checked before the
// working-directory "models" entry (see CandidatesInOrder), so its presence would change the
// expected result.
bool system_models_dir_exists() {
    return std::filesystem::exists("/opt/realesrgan/models");
}

// Layout: <tmp>/app holds the executable's folder (a build-folder layout, so
// it is also the resource directory); <tmp>/work is the working directory;
// <tmp>/path is the only folder on PATH.
class NeuralUpscaler : public ::testing::Test {
protected:
    // The working directory is work/inner, two levels below the temporary root, so the relative
    // candidate "../build/models" resolves to <tmp>/work/build/models, a folder each test can
    // create or leave out.
    void SetUp() override {
        for (const char* sub : {"app", "work/inner", "path"})
            std::filesystem::create_directories(m_dir.path() / sub);
        // Entered only after the folders exist; TearDown resets it so the old directory is
        // restored before the temporary tree is removed.
        m_cwd.emplace(m_dir.path() / "work/inner");
    }
    void TearDown() override { m_cwd.reset(); }

    // The executable path is never created as a file; the environment holds PATH set to <tmp>/path
    // alone, plus any extra entries given.
    platform::AppHandle app(std::vector<std::string> extra_env = {}) const {
        return platform::AppHandle::for_executable(
            m_dir / "app/quillmere-engine",
            test::path_only_environment(m_dir / "path", std::move(extra_env)));
    }

    // A stand-in program beside the executable that records its arguments,
    // one per line, then does `body`.
    void program(const std::string& body) {
        // The script first writes every argument on its own line to args.txt, so recorded_args can
        // compare the exact argument vector, spaces included, and a missing args.txt proves the
        // program never ran.
        test::write_script(m_dir.path() / "app/realesrgan-ncnn-vulkan",
                           "printf '%s\\n' \"$@\" > " + test::sh_quote(m_dir / "args.txt") + "\n" +
                               body);
    }

    // Creating app/models makes the first candidate exist, so the models search returns it
    // whatever the working directory holds.
    void models_in_resources() { std::filesystem::create_directories(m_dir.path() / "app/models"); }

    std::string recorded_args() const { return test::read_file(m_dir.path() / "args.txt"); }

    // Model realesrgan-x4plus and output <tmp>/out.png are fixed; tests override input and scale
    // only where those matter.
    Result<void> run(const std::string& input = "/in/photo.png", std::uint8_t scale = 4) {
        return run_neural_upscaler(app(), input, m_dir / "out.png", "realesrgan-x4plus", scale);
    }

    TempDir m_dir;
    std::optional<WorkingDirectory> m_cwd;
};

// ---- models folder --------------------------------------------------------

TEST_F(NeuralUpscaler, CandidatesInOrder) {
    // Expected order: the folder beside the executable, the development build folder relative to
    // the working directory, the system folder, then a bare relative "models".
    EXPECT_EQ(models_dir_candidates(app()),
              (std::vector<std::string>{m_dir / "app/models", "../build/models",
                                        "/opt/realesrgan/models", "models"}));

    // For the installed path /usr/bin/quillmere-upscaler the first candidate is
    // /usr/lib/quillmere-upscaler/models rather than a folder beside the executable; only the
    // front is checked.
    const auto installed = platform::AppHandle::for_executable("/usr/bin/quillmere-upscaler", {});
    EXPECT_EQ(models_dir_candidates(installed).front(), "/usr/lib/quillmere-upscaler/models");

    // A handle without a known executable drops the first candidate and keeps the other three in
    // the same order.
    const auto unknown = platform::AppHandle::without_executable("gone", {});
    EXPECT_EQ(models_dir_candidates(unknown),
              (std::vector<std::string>{"../build/models", "/opt/realesrgan/models", "models"}));
}

// Resource, development and working-directory folders all exist here; the resource one must be
// chosen.
TEST_F(NeuralUpscaler, ResourceModelsFolderWinsOverEveryOther) {
    models_in_resources();
    std::filesystem::create_directories(m_dir.path() / "work/build/models");
    // A relative path, so this creates <tmp>/work/inner/models through the working directory set
    // in SetUp.
    std::filesystem::create_directories("models");
    EXPECT_EQ(find_models_dir(app()).value(), m_dir / "app/models");
}

TEST_F(NeuralUpscaler, DevelopmentBuildFolderIsSecond) {
    std::filesystem::create_directories(m_dir.path() / "work/build/models");
    std::filesystem::create_directories("models");
    // Without app/models, "../build/models" is returned exactly as written, relative and
    // unresolved.
    EXPECT_EQ(find_models_dir(app()).value(), "../build/models");
}

// The last candidate is accepted even as a regular file, so the check is existence, not
// is_directory.
TEST_F(NeuralUpscaler, PlainFileNamedModelsInTheWorkingDirectoryCounts) {
    if (system_models_dir_exists())
        GTEST_SKIP() << "/opt/realesrgan/models exists here";
    test::write_file("models", "not a folder");
    EXPECT_EQ(find_models_dir(app()).value(), "models");
}

// A dangling symlink at app/models is not a match; once its target exists, the link path itself is
// returned, not the target.
TEST_F(NeuralUpscaler, SymbolicLinksAreFollowed) {
    if (system_models_dir_exists())
        GTEST_SKIP() << "/opt/realesrgan/models exists here";
    std::filesystem::create_directory_symlink(m_dir.path() / "nowhere",
                                              m_dir.path() / "app/models");
    // The other candidates are absent too, so the search ends in an error.
    EXPECT_FALSE(find_models_dir(app()).ok()); // a dangling link has no readable metadata
    std::filesystem::create_directories(m_dir.path() / "nowhere");
    EXPECT_EQ(find_models_dir(app()).value(), m_dir / "app/models");
}

// With no candidate present the call fails with the models message and args.txt never appears,
// showing the search happens before any launch.
TEST_F(NeuralUpscaler, NoModelsFolderStopsBeforeTheProgramRuns) {
    if (system_models_dir_exists())
        GTEST_SKIP() << "/opt/realesrgan/models exists here";
    program("exit 0");
    auto done = run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "models/ Ordner nicht gefunden");
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "args.txt"));
}

// ---- the command line and the program's end --------------------------------

TEST(NeuralUpscalerArguments, TheTwelveArgumentsInOrder) {
    // Flag order is -i input, -o output, -n model, -s scale, -m models folder, -f png: twelve
    // entries in all.
    EXPECT_EQ(neural_upscaler_arguments("/in/a.png", "/tmp/qm_tmp_1.png", "realesrgan-x4plus", 4,
                                        "/opt/realesrgan/models"),
              (std::vector<std::string>{"-i", "/in/a.png", "-o", "/tmp/qm_tmp_1.png", "-n",
                                        "realesrgan-x4plus", "-s", "4", "-m",
                                        "/opt/realesrgan/models", "-f", "png"}));
    // Index 7 holds the scale, and the uint8_t is written as a decimal number, so 0 gives "0" and
    // 255 gives "255", not a character.
    EXPECT_EQ(neural_upscaler_arguments("a", "b", "", 0, "m")[7], "0");
    EXPECT_EQ(neural_upscaler_arguments("a", "b", "", 255, "m")[7], "255");
}

// The script prints progress to standard output and exits 0; the call must still succeed, and the
// input path with spaces and parentheses must arrive as one unchanged argument.
TEST_F(NeuralUpscaler, SuccessDiscardsStandardOutputAndPassesArgumentsAsTheyAre) {
    models_in_resources();
    program("printf 'progress 50%%\\nprogress 100%%\\n'; exit 0");
    const std::string input = m_dir / "my photos/cover art (1).png";
    auto done = run(input, 2);
    EXPECT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(recorded_args(), "-i\n" + input + "\n-o\n" + (m_dir / "out.png") +
                                   "\n-n\nrealesrgan-x4plus\n-s\n2\n-m\n" + (m_dir / "app/models") +
                                   "\n-f\npng\n");
}

// When only the working-directory "models" exists, -m receives the relative string "models", not
// an absolute path.
TEST_F(NeuralUpscaler, ModelsFolderFromTheWorkingDirectoryIsPassedUnchanged) {
    if (system_models_dir_exists())
        GTEST_SKIP() << "/opt/realesrgan/models exists here";
    std::filesystem::create_directories("models");
    program("exit 0");
    ASSERT_TRUE(run().ok());
    EXPECT_NE(recorded_args().find("\n-m\nmodels\n"), std::string::npos);
}

// One parameter row: the test-name label, the script body, and the exact expected error text.
struct EndCase {
    std::string label;
    std::string body;
    std::string error; // empty: success
};

class NeuralUpscalerEnd : public NeuralUpscaler, public ::testing::WithParamInterface<EndCase> {};

// Each row's script runs beside the executable with a resources models folder, and the outcome is
// compared with that row.
TEST_P(NeuralUpscalerEnd, TurnsTheProgramsEndIntoAResult) {
    models_in_resources();
    program(GetParam().body);
    auto done = run();
    if (GetParam().error.empty()) {
        EXPECT_TRUE(done.ok()) << done.error();
    } else {
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error(), GetParam().error);
    }
}

// Exit 0 succeeds whatever either stream carries; any non-zero exit or death by signal gives the
// program-error prefix plus the captured standard error only, with standard output ignored and a
// trailing newline added when missing; text after a kill never appears; bytes that are not UTF-8
// become the replacement character (EF BF BD). The lambda makes each label the test name.
INSTANTIATE_TEST_SUITE_P(
    Ends, NeuralUpscalerEnd,
    ::testing::Values(EndCase{"exit_0_stdout_only", "printf 'done\\n'; exit 0", ""},
                      EndCase{"exit_0_with_stderr", "printf 'warning\\n' >&2; exit 0", ""},
                      EndCase{"exit_1_two_lines",
                              "printf 'first line\\nsecond line' >&2; printf 'ignored\\n'; exit 1",
                              "Real-ESRGAN Fehler: first line\nsecond line\n"},
                      EndCase{"exit_255_silent", "exit 255", "Real-ESRGAN Fehler: "},
                      EndCase{"killed_by_signal",
                              "printf 'partial\\n' >&2; kill -KILL $$; printf 'never\\n' >&2",
                              "Real-ESRGAN Fehler: partial\n"},
                      EndCase{"terminated_silently", "kill -TERM $$", "Real-ESRGAN Fehler: "},
                      EndCase{"invalid_utf8_on_stderr", "printf 'bad \\377\\n' >&2; exit 2",
                              "Real-ESRGAN Fehler: bad \xEF\xBF\xBD\n"}),
    [](const auto& param_info) { return param_info.param.label; });

// The program is looked up only beside the executable, so a copy on PATH is ignored and launching
// fails with the errno 2 text in the "Engine-Fehler: " form.
TEST_F(NeuralUpscaler, MissingProgramIsAnEngineError) {
    models_in_resources();
    // A copy on the search path must not stand in for the one beside the executable.
    test::write_script(m_dir.path() / "path/realesrgan-ncnn-vulkan", "exit 0");
    auto done = run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Engine-Fehler: No such file or directory (os error 2)");
}

// A file lacking execute permission makes the launch fail with the errno 13 text.
TEST_F(NeuralUpscaler, ProgramThatIsNotExecutableIsAnEngineError) {
    models_in_resources();
    test::write_file(m_dir.path() / "app/realesrgan-ncnn-vulkan", "#!/bin/sh\nexit 0\n");
    auto done = run();
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Engine-Fehler: Permission denied (os error 13)");
}

// With no executable folder the error is "Sidecar nicht gefunden: " plus the reason stored in the
// handle; a bare executable name without a folder ends with the same prefix.
TEST_F(NeuralUpscaler, UnknownExecutableFolderIsAMissingSidecar) {
    // Makes the last models candidate exist so the search succeeds and the failure comes from
    // locating the program.
    std::filesystem::create_directories("models");
    const auto handle =
        platform::AppHandle::without_executable("No such file or directory (os error 2)", {});
    auto done = run_neural_upscaler(handle, "/in.png", m_dir / "out.png", "realesrgan-x4plus", 4);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Sidecar nicht gefunden: No such file or directory (os error 2)");

    const auto bare = platform::AppHandle::for_executable("quillmere-engine", {});
    auto bare_done =
        run_neural_upscaler(bare, "/in.png", m_dir / "out.png", "realesrgan-x4plus", 4);
    ASSERT_FALSE(bare_done.ok());
    EXPECT_TRUE(bare_done.error().starts_with("Sidecar nicht gefunden: ")) << bare_done.error();
}

TEST_F(NeuralUpscaler, ChildInheritsTheRecordedEnvironmentAndWorkingDirectory) {
    models_in_resources();
    // The script records QM_MARK and its own pwd, so the child's environment and working directory
    // can be checked.
    program("printf '%s|%s\\n' \"$QM_MARK\" \"$(pwd)\" > " + test::sh_quote(m_dir / "seen.txt"));
    auto done = run_neural_upscaler(app({"QM_MARK=from the handle"}), "/in.png", m_dir / "out.png",
                                    "realesrgan-x4plus", 4);
    ASSERT_TRUE(done.ok()) << done.error();
    // The child must see the handle's variable and the test's working directory; the expectation
    // is canonicalised because pwd may print a resolved path.
    EXPECT_EQ(test::read_file(m_dir.path() / "seen.txt"),
              "from the handle|" +
                  std::filesystem::canonical(m_dir.path() / "work/inner").string() + "\n");
}

// A 0xFF byte in the executable folder name is not valid UTF-8, so the call fails with the UTF-8
// message even though the script and models folder exist there.
TEST_F(NeuralUpscaler, PathsThatAreNotUtf8AreRefused) {
    const std::string odd_app = m_dir / "app\xff";
    std::filesystem::create_directories(odd_app + "/models");
    test::write_script(odd_app + "/realesrgan-ncnn-vulkan", "exit 0");
    const auto handle = platform::AppHandle::for_executable(odd_app + "/quillmere-engine", {});
    auto done = run_neural_upscaler(handle, "/in.png", m_dir / "out.png", "realesrgan-x4plus", 4);
    ASSERT_FALSE(done.ok());
    EXPECT_TRUE(done.error().starts_with("Engine-Fehler: path is not valid UTF-8: "))
        << done.error();

    // A normal program but an output path holding 0xFE: the call fails with the engine prefix and
    // args.txt stays absent, so the check precedes launching.
    models_in_resources();
    program("exit 0");
    auto odd_output =
        run_neural_upscaler(app(), "/in.png", m_dir / "out\xfe.png", "realesrgan-x4plus", 4);
    ASSERT_FALSE(odd_output.ok());
    EXPECT_TRUE(odd_output.error().starts_with("Engine-Fehler: ")) << odd_output.error();
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "args.txt"));
}

// ---- the real program -------------------------------------------------------

// A 16 × 16 RGB PNG (a colour ramp).
const std::vector<unsigned char> tiny_png = {
#include "neural_upscaler_test_png.inc"
};

// Reads width and height from a PNG header: after the 8-byte signature, the IHDR chunk's length
// and type fill bytes 8 to 15, so width is the big-endian 32-bit value at offset 16 and height at
// 20. Files under 24 bytes or without "PNG" at offset 1 give {0, 0}.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
    const std::string bytes = test::read_file(path);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0)
        return {0, 0};
    // Combines four bytes most significant first; bytes 00 00 00 40 give 64.
    auto be32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

// Runs the fetched realesrgan-ncnn-vulkan that the build put beside the
// executables. Slow on a processor-only Vulkan (about 15 s for 16 × 16).
TEST(NeuralUpscalerRealProgram, EnlargesASmallPngFourTimes) {
    // QM_BINARY_DIR is the build folder; the test skips unless both the fetched binary and the
    // x4plus model parameter file are there.
    const std::string build = QM_BINARY_DIR;
    if (!std::filesystem::exists(build + "/upscayl-bin") ||
        !std::filesystem::exists(build + "/models/realesrgan-x4plus.param"))
        GTEST_SKIP() << "the neural engine was not fetched (scripts/fetch_neural_engine.sh)";
    // The handle reuses this process's environment, so the real program sees the same PATH and
    // driver variables.
    const auto here = platform::AppHandle::from_current_process();
    const auto app = platform::AppHandle::for_executable(build + "/quillmere-engine",
                                                         here.environment().variables);
    // A vulkaninfo run bounded to 20 seconds decides whether a Vulkan driver exists; a failed
    // launch or unsuccessful exit skips the test.
    auto vulkan =
        platform::run_process_bounded(here, "vulkaninfo", {"--summary"}, std::chrono::seconds(20));
    if (!vulkan || !vulkan->succeeded())
        GTEST_SKIP() << "no Vulkan driver here";

    TempDir dir;
    // The input name holds a space, so the real program must also receive it as one argument.
    test::write_file(dir.path() / "in 16.png", std::string(tiny_png.begin(), tiny_png.end()));
    const std::string output = dir / "out.png";
    auto done = run_neural_upscaler(app, dir / "in 16.png", output, "realesrgan-x4plus", 4);
    ASSERT_TRUE(done.ok()) << done.error();
    // Scale 4 on the 16 × 16 input must give 64 × 64.
    EXPECT_EQ(png_size(output), (std::pair<std::uint32_t, std::uint32_t>{64, 64}));
}

} // namespace
} // namespace qm::upscaler
