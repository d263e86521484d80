// The headless `quillmere-engine` as a user runs it: a real child process,
// exit statuses, standard output and standard error; and one run of the real
// neural program through it.
#include "platform/process_runner.hpp"

#include "image_files.hpp"
#include "stand-ins/stand_in.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;

const std::string engine = std::string(QM_BINARY_DIR) + "/quillmere-engine";

// Runs the engine with the given PATH and TMPDIR, everything else inherited
// (the neural program needs the Vulkan loader's usual environment).
std::vector<std::string> engine_environment(const std::string& path, const std::string& tmpdir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("PATH=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("PATH=" + path);
    env.push_back("TMPDIR=" + tmpdir);
    // The stand-in vulkaninfo decides: this machine's own Vulkan loader
    // (software only) is not asked.
    env.push_back("QM_VULKAN_LOADER=");
    return env;
}

platform::ProcessOutput run_engine(const std::vector<std::string>& args, const std::string& path,
                                   const std::string& tmpdir) {
    const auto env = engine_environment(path, tmpdir);
    auto out = platform::run_process(engine, args, {env, std::chrono::minutes(5)});
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : platform::ProcessOutput{};
}

// Standard error without the "[Progress] " lines.
std::string without_progress(const std::string& text) {
    std::string kept;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[Progress] ", 0) != 0)
            kept += line + "\n";
    return kept;
}

class EngineCommand : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(m_dir.path() / "bin");
        fs::create_directories(m_dir.path() / "tmp");
        test::write_png_file(test::pattern_image(16, 16, imaging::ColorType::rgb8), input());
    }
    std::string input() const { return m_dir / "in.png"; }
    std::string bin() const { return m_dir / "bin"; }
    std::string tmp() const { return m_dir / "tmp"; }
    std::string upscale_args(bool force_cpu) const {
        nlohmann::json request = {{"input_path", input()},
                                  {"output_path", m_dir / "out.jpg"},
                                  {"model", "realesrgan-x4plus"},
                                  {"scale", 4},
                                  {"force_cpu", force_cpu}};
        return nlohmann::json{{"request", request}}.dump();
    }
    // The real neural program (fetched by the set-up) runs when the probe
    // finds graphics support: a stand-in vulkaninfo on the PATH reports a
    // discrete card. False, and a failure where CI requires the program,
    // when it was not fetched.
    bool use_real_neural_program() const {
        if (!fs::exists(std::string(QM_BINARY_DIR) + "/upscayl-bin")) {
            if (std::getenv("QM_REQUIRE_NEURAL_ENGINE"))
                ADD_FAILURE() << "the neural program was not fetched beside the engine";
            return false;
        }
        test::write_script(
            m_dir.path() / "bin/vulkaninfo",
            "echo 'GPU0:'; echo '    deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU'");
        return true;
    }
    TempDir m_dir;
};

TEST_F(EngineCommand, AnswersJsonOnStandardOutput) {
    auto out = run_engine({"upscale_image", upscale_args(true)}, bin(), tmp());
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    const auto answer = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["mode"], "cpu");
    EXPECT_EQ(answer["width"], 64);
    EXPECT_EQ(answer["output_path"], m_dir / "out.jpg");

    out = run_engine({"get_gpu_info"}, bin(), tmp());
    ASSERT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.stdout_text, "{\"available\":false,\"name\":\"CPU only\",\"mode\":\"cpu\"}\n");
}

TEST_F(EngineCommand, ErrorsGoToStandardErrorWithExitStatusOne) {
    struct Case {
        std::vector<std::string> args;
        std::string stderr_text;
    };
    const Case cases[] = {
        {{"Upscale_Image", "{}"}, "command Upscale_Image not found\n"},
        {{"upscale_image"},
         "invalid args `request` for command `upscale_image`: command upscale_image missing "
         "required key request\n"},
        {{"copy_file", R"({"dst": "/x"})"},
         "invalid args `src` for command `copy_file`: command copy_file missing required key "
         "src\n"},
        {{"upscale_image", R"({"request": {"input_path": "/nope.png", "output_path": "/o.jpg",
           "model": "m", "scale": 4}})"},
         "Input not found: /nope.png\n"},
    };
    for (const Case& c : cases) {
        auto out = run_engine(c.args, bin(), tmp());
        EXPECT_EQ(out.exit_code, 1) << c.args[0];
        EXPECT_EQ(out.stdout_text, "");
        EXPECT_EQ(out.stderr_text, c.stderr_text);
    }
}

TEST_F(EngineCommand, BatchReportsProgressPerImage) {
    nlohmann::json request = {{"input_paths", {input(), m_dir / "missing.png"}},
                              {"output_dir", m_dir / "batch"},
                              {"model", "m"},
                              {"scale", 2},
                              {"target_size", 20},
                              {"force_cpu", true}};
    auto out =
        run_engine({"upscale_batch", nlohmann::json{{"request", request}}.dump()}, bin(), tmp());
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    const auto answer = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(answer["total"], 2);
    EXPECT_EQ(answer["success"], 1);
    EXPECT_EQ(answer["results"][0]["output_path"], m_dir / "batch/in_20.jpg");
    // The per-image lines, and between them the progress lines of the image
    // being worked on, rising to 100 %.
    std::string entries;
    std::vector<std::string> progress;
    std::istringstream lines(out.stderr_text);
    for (std::string line; std::getline(lines, line);)
        (line.rfind("[Progress] ", 0) == 0 ? progress.push_back(line)
                                           : void(entries += line + "\n"));
    EXPECT_EQ(entries, "[1/2] ✓ " + (m_dir / "batch/in_20.jpg") +
                           " (20×20)\n[2/2] ✗ Input not found: " + (m_dir / "missing.png") + "\n");
    ASSERT_FALSE(progress.empty()) << out.stderr_text;
    EXPECT_EQ(progress.front(), "[Progress] 0% cpu " + input());
    EXPECT_EQ(progress.back(), "[Progress] 100% done " + input());
    int last = -1;
    for (const auto& line : progress) {
        const int percent = std::stoi(line.substr(std::string("[Progress] ").size()));
        EXPECT_GE(percent, last) << line;
        last = percent;
    }
}

// The real neural program (fetched by the set-up) on a 16 × 16 image at
// factor 4, with a stand-in vulkaninfo that reports a graphics card so the
// probe lets the program run (here on the software Vulkan driver).
TEST_F(EngineCommand, RealNeuralProgramRunsEndToEnd) {
    if (!use_real_neural_program())
        GTEST_SKIP() << "the neural program was not fetched";
    auto out = run_engine({"upscale_image", upscale_args(false)}, bin() + ":/usr/bin:/bin", tmp());
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stderr_text.find("GPU fehlgeschlagen"), std::string::npos) << out.stderr_text;
    EXPECT_NE(out.stderr_text.find("% gpu "), std::string::npos) << "the program's own percentage";
    const auto answer = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(answer["mode"], "gpu");
    EXPECT_EQ(answer["width"], 64);
    EXPECT_EQ(answer["height"], 64);
    EXPECT_TRUE(fs::is_empty(tmp())) << "the intermediate file must be removed";
    // A real enlargement, not a blank picture.
    const auto image = test::decode_file(m_dir / "out.jpg");
    int lo = 255, hi = 0;
    for (auto b : image.bytes())
        lo = std::min<int>(lo, b), hi = std::max<int>(hi, b);
    EXPECT_GT(hi - lo, 50);
}

// A model the build has no files for: the shipped program alone would write
// a black picture and report success; the run must fall back to the CPU
// instead, and say why.
TEST_F(EngineCommand, ModelWithoutFilesFallsBackToTheCpu) {
    if (!use_real_neural_program())
        GTEST_SKIP() << "the neural program was not fetched";
    nlohmann::json request = {{"input_path", input()},
                              {"output_path", m_dir / "out.jpg"},
                              {"model", "realesrgan-x4plus-anime"},
                              {"scale", 4}};
    auto out = run_engine({"upscale_image", nlohmann::json{{"request", request}}.dump()},
                          bin() + ":/usr/bin:/bin", tmp());
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(without_progress(out.stderr_text),
              "[Upscaler] GPU fehlgeschlagen (Real-ESRGAN Fehler: "
              "realesrgan-ncnn-vulkan: model file not found: " +
                  std::string(QM_BINARY_DIR) +
                  "/models/realesrgan-x4plus-anime.param\n), nutze CPU...\n");
    const auto answer = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(answer["mode"], "cpu");
    EXPECT_EQ(answer["width"], 64);
    const auto image = test::decode_file(m_dir / "out.jpg");
    int lo = 255, hi = 0;
    for (auto b : image.bytes())
        lo = std::min<int>(lo, b), hi = std::max<int>(hi, b);
    EXPECT_GT(hi - lo, 50) << "an enlargement, not a blank picture";
}

// ---- cancelling the engine with a signal -----------------------------------

// An engine started in the background, its standard error going to a file.
class BackgroundEngine {
public:
    BackgroundEngine(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& stderr_file) {
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
    }
    ~BackgroundEngine() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    pid_t pid() const { return m_pid; }
    // The exit status, or -1 when it has not ended within the limit.
    int wait(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    pid_t m_pid = 0;
};

bool wait_until(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Gone, or a zombie nobody reaps in this container: either way not running.
bool process_gone(pid_t pid) {
    if (::kill(pid, 0) != 0)
        return errno == ESRCH;
    const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool folder_empty(const std::string& path) {
    return fs::is_empty(path);
}

// SIGTERM while a neural program that never ends is working: its whole
// process group goes (the program and the helper it started), its partial
// output goes, no final file appears, and the engine says "cancelled" with
// the status of the signal.
TEST_F(EngineCommand, SigtermEndsTheNeuralProgramsGroupAndLeavesNoFile) {
    const std::string app = m_dir / "app";
    fs::create_directories(app + "/models");
    fs::copy_file(engine, app + "/quillmere-engine");
    fs::permissions(app + "/quillmere-engine", fs::perms::owner_all);
    test::write_script(app + "/realesrgan-ncnn-vulkan",
                       "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                       "echo partial > \"$out\"\n"
                       "/bin/sleep 1000 &\n"
                       "echo $! > " +
                           test::sh_quote(m_dir / "helper.pid") +
                           "\n"
                           "echo $$ > " +
                           test::sh_quote(m_dir / "program.pid") +
                           "\n"
                           "echo '0.00%' >&2; echo '50.00%' >&2\n"
                           "wait\n");
    test::write_script(m_dir.path() / "bin/vulkaninfo",
                       "echo 'GPU0:'; echo '    deviceType = PHYSICAL_DEVICE_TYPE_DISCRETE_GPU'");
    const std::string err = m_dir / "err.txt";
    BackgroundEngine run(app + "/quillmere-engine", {"upscale_image", upscale_args(false)},
                         engine_environment(bin() + ":/usr/bin:/bin", tmp()), err);
    ASSERT_TRUE(wait_until([&] {
        return test::read_file(err).find("[Progress] 45% gpu ") != std::string::npos &&
               fs::exists(m_dir / "helper.pid");
    })) << test::read_file(err);
    EXPECT_FALSE(folder_empty(tmp())) << "the program's partial output is there";

    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(20s), 128 + SIGTERM);
    EXPECT_EQ(without_progress(test::read_file(err)), "cancelled\n");
    for (const char* name : {"helper.pid", "program.pid"}) {
        const pid_t pid = std::stoi(test::read_file(m_dir / name));
        EXPECT_TRUE(wait_until([&] { return process_gone(pid); }, 5s)) << name;
    }
    EXPECT_TRUE(folder_empty(tmp()));
    EXPECT_FALSE(fs::exists(m_dir / "out.jpg"));
}

// SIGINT in the middle of a long CPU enlargement: it stops at the next strip
// and leaves neither the intermediate nor a final file.
TEST_F(EngineCommand, SigintStopsTheCpuPathAndLeavesNoFile) {
    test::write_png_file(test::pattern_image(2000, 2000, imaging::ColorType::rgb8), input());
    const std::string err = m_dir / "err.txt";
    BackgroundEngine run(engine, {"upscale_image", upscale_args(true)},
                         engine_environment(bin(), tmp()), err);
    // Some tiles are done, not all.
    const auto some_tiles_done = [&] {
        std::istringstream lines(test::read_file(err));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("[Progress] ", 0) == 0 && line.find("% cpu") != std::string::npos &&
                std::stoi(line.substr(11)) > 0)
                return true;
        return false;
    };
    ASSERT_TRUE(wait_until(some_tiles_done)) << test::read_file(err);
    ::kill(run.pid(), SIGINT);
    EXPECT_EQ(run.wait(20s), 128 + SIGINT);
    const auto text = test::read_file(err);
    EXPECT_EQ(without_progress(text), "cancelled\n");
    EXPECT_EQ(text.find("% done"), std::string::npos) << text;
    EXPECT_TRUE(folder_empty(tmp()));
    EXPECT_FALSE(fs::exists(m_dir / "out.jpg"));
}

} // namespace
} // namespace qm
