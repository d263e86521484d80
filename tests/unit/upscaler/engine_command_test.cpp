// The headless `quillmere-engine` as a user runs it: a real child process,
// exit statuses, standard output and standard error; and one run of the real
// neural program through it.
#include "shell/platform/process_runner.hpp"

#include "image_files.hpp"
#include "stand-ins/stand_in.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

const std::string engine = std::string(QM_BINARY_DIR) + "/quillmere-engine";

// Runs the engine with the given PATH and TMPDIR, everything else inherited
// (the neural program needs the Vulkan loader's usual environment).
platform::ProcessOutput run_engine(const std::vector<std::string>& args, const std::string& path,
                                   const std::string& tmpdir) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("PATH=", 0) != 0 && entry.rfind("TMPDIR=", 0) != 0) env.push_back(entry);
    }
    env.push_back("PATH=" + path);
    env.push_back("TMPDIR=" + tmpdir);
    auto out = platform::run_process(engine, args, {env, std::chrono::minutes(5)});
    EXPECT_TRUE(out.ok()) << out.error();
    return out.ok() ? *out : platform::ProcessOutput{};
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
        nlohmann::json request = {{"input_path", input()}, {"output_path", m_dir / "out.jpg"},
                                  {"model", "realesrgan-x4plus"}, {"scale", 4},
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
        test::write_script(m_dir.path() / "bin/vulkaninfo",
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
                              {"output_dir", m_dir / "batch"}, {"model", "m"}, {"scale", 2},
                              {"target_size", 20}, {"force_cpu", true}};
    auto out = run_engine({"upscale_batch", nlohmann::json{{"request", request}}.dump()}, bin(), tmp());
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    const auto answer = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(answer["total"], 2);
    EXPECT_EQ(answer["success"], 1);
    EXPECT_EQ(answer["results"][0]["output_path"], m_dir / "batch/in_20.jpg");
    EXPECT_EQ(out.stderr_text, "[1/2] ✓ " + (m_dir / "batch/in_20.jpg") + " (20×20)\n[2/2] ✗ Input not found: " +
                                   (m_dir / "missing.png") + "\n");
}

// The real neural program (fetched by the set-up) on a 16 × 16 image at
// factor 4, with a stand-in vulkaninfo that reports a graphics card so the
// probe lets the program run (here on the software Vulkan driver).
TEST_F(EngineCommand, RealNeuralProgramRunsEndToEnd) {
    if (!use_real_neural_program())
        GTEST_SKIP() << "the neural program was not fetched";
    auto out = run_engine({"upscale_image", upscale_args(false)}, bin() + ":/usr/bin:/bin", tmp());
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stderr_text, "") << "no fallback line expected";
    const auto answer = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(answer["mode"], "gpu");
    EXPECT_EQ(answer["width"], 64);
    EXPECT_EQ(answer["height"], 64);
    EXPECT_TRUE(fs::is_empty(tmp())) << "the intermediate file must be removed";
    // A real enlargement, not a blank picture.
    const auto image = test::decode_file(m_dir / "out.jpg");
    int lo = 255, hi = 0;
    for (auto b : image.bytes()) lo = std::min<int>(lo, b), hi = std::max<int>(hi, b);
    EXPECT_GT(hi - lo, 50);
}

// A model the build has no files for: the shipped program alone would write
// a black picture and report success; the run must fall back to the CPU
// instead, and say why.
TEST_F(EngineCommand, ModelWithoutFilesFallsBackToTheCpu) {
    if (!use_real_neural_program())
        GTEST_SKIP() << "the neural program was not fetched";
    nlohmann::json request = {{"input_path", input()}, {"output_path", m_dir / "out.jpg"},
                              {"model", "realesrgan-x4plus-anime"}, {"scale", 4}};
    auto out = run_engine({"upscale_image", nlohmann::json{{"request", request}}.dump()},
                          bin() + ":/usr/bin:/bin", tmp());
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(out.stderr_text, "[Upscaler] GPU fehlgeschlagen (Real-ESRGAN Fehler: "
                               "realesrgan-ncnn-vulkan: model file not found: " +
                                   std::string(QM_BINARY_DIR) +
                                   "/models/realesrgan-x4plus-anime.param\n), nutze CPU...\n");
    const auto answer = nlohmann::json::parse(out.stdout_text);
    EXPECT_EQ(answer["mode"], "cpu");
    EXPECT_EQ(answer["width"], 64);
    const auto image = test::decode_file(m_dir / "out.jpg");
    int lo = 255, hi = 0;
    for (auto b : image.bytes()) lo = std::min<int>(lo, b), hi = std::max<int>(hi, b);
    EXPECT_GT(hi - lo, 50) << "an enlargement, not a blank picture";
}

} // namespace
} // namespace qm
