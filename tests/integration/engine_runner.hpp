// Runs the built `quillmere-engine` as a user would, and holds it to the
// promises every run must keep whatever it was given: it answers within a
// time limit (no hang), and it ends by itself with status 0 (a JSON answer
// on standard output) or 1 (an error line on standard error), never by a
// signal. Also the folders every engine test works in, and the small
// helpers those tests share.
#pragma once

#include "platform/process_runner.hpp"
#include "stand-ins/stand_in.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qm::test {

inline const std::string engine_binary = QM_ENGINE_BINARY;

struct EngineRun {
    platform::ProcessOutput output;
    // The answer, when the run succeeded.
    nlohmann::json answer;
    // The error line without its line feed, when it failed.
    std::string error;

    bool ok() const { return output.exit_code == 0; }
};

// This process's environment with TMPDIR replaced (or removed when empty):
// the engine's intermediate files go there. `overrides` ("NAME=value")
// replace variables of the same name. Sanitizer settings pass through.
inline std::vector<std::string> engine_environment(const std::string& tmpdir,
                                                   const std::vector<std::string>& overrides = {}) {
    auto overridden = [&](const std::string& entry) {
        if (entry.rfind("TMPDIR=", 0) == 0)
            return true;
        for (const auto& o : overrides)
            if (entry.rfind(o.substr(0, o.find('=') + 1), 0) == 0)
                return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!overridden(*entry))
            env.emplace_back(*entry);
    if (!tmpdir.empty())
        env.push_back("TMPDIR=" + tmpdir);
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// Runs the engine with `args` and checks the promises above; the test fails
// (non-fatally) when one is broken. `wrapper` is a program with its own
// arguments that exec()s the engine in its place (setpriv, to run it as
// another user); the engine's path and `args` follow them.
inline EngineRun run_engine(const std::vector<std::string>& args, const std::string& tmpdir,
                            std::chrono::seconds limit = std::chrono::seconds(120),
                            const std::vector<std::string>& env_overrides = {},
                            const std::vector<std::string>& wrapper = {}) {
    EngineRun run;
    platform::RunOptions options;
    options.environment = engine_environment(tmpdir, env_overrides);
    options.timeout = limit;
    std::string program = engine_binary;
    std::vector<std::string> arguments = args;
    if (!wrapper.empty()) {
        program = wrapper.front();
        arguments.assign(wrapper.begin() + 1, wrapper.end());
        arguments.push_back(engine_binary);
        arguments.insert(arguments.end(), args.begin(), args.end());
    }
    auto output = platform::run_process(program, arguments, options);
    EXPECT_TRUE(output.ok()) << output.error();
    if (!output)
        return run;
    run.output = std::move(*output);
    const auto& out = run.output;
    EXPECT_FALSE(out.timed_out) << "the engine did not answer within " << limit.count() << " s";
    EXPECT_FALSE(out.signal) << "the engine was ended by signal " << out.signal.value_or(0) << "\n"
                             << out.stderr_text;
    EXPECT_TRUE(out.exit_code == 0 || out.exit_code == 1)
        << "exit status " << out.exit_code.value_or(-1) << "\n"
        << out.stderr_text;
    if (out.exit_code == 0) {
        run.answer = nlohmann::json::parse(out.stdout_text, nullptr, false);
        EXPECT_FALSE(run.answer.is_discarded()) << out.stdout_text;
    } else if (out.exit_code == 1) {
        EXPECT_TRUE(out.stdout_text.empty()) << out.stdout_text;
        run.error = out.stderr_text;
        // The error is the last line (a batch reports progress lines first).
        if (!run.error.empty() && run.error.back() == '\n')
            run.error.pop_back();
        if (const auto lf = run.error.rfind('\n'); lf != std::string::npos)
            run.error.erase(0, lf + 1);
    }
    return run;
}

// The argument object of upscale_image or upscale_batch around `request`.
inline std::string request_args(const nlohmann::json& request) {
    return nlohmann::json{{"request", request}}.dump();
}

// The request for one CPU run of `input` to `output`, at factor 2 unless the
// caller changes it.
inline nlohmann::json cpu_request(const std::string& input, const std::string& output) {
    return {{"input_path", input},
            {"output_path", output},
            {"model", "realesrgan-x4plus"},
            {"scale", 2},
            {"force_cpu", true}};
}

// The names in `dir`, sorted; none when it cannot be read.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The largest resident size any ended child of this process reached, in KiB.
inline long children_peak_kib() {
    rusage usage{};
    return ::getrusage(RUSAGE_CHILDREN, &usage) == 0 ? usage.ru_maxrss : -1;
}

#if defined(__SANITIZE_ADDRESS__)
// The allocator's quarantine keeps freed memory for a while on purpose.
inline constexpr bool resident_size_is_meaningful = false;
#else
inline constexpr bool resident_size_is_meaningful = true;
#endif

// A fresh folder with "in" for inputs, "out" for outputs and "tmp", the
// engine's temporary folder, removed with everything in it after the test.
class EngineFolders : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& dir : {in_dir(), out_dir(), tmp_dir()})
            std::filesystem::create_directories(dir);
    }
    std::filesystem::path in_dir() const { return m_dir.path() / "in"; }
    std::filesystem::path out_dir() const { return m_dir.path() / "out"; }
    std::filesystem::path tmp_dir() const { return m_dir.path() / "tmp"; }

    TempDir m_dir;
};

} // namespace qm::test
