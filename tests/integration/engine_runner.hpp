// Runs the built `quillmere-engine` as a user would, and holds it to the
// promises every run must keep whatever it was given: it answers within a
// time limit (no hang), and it ends by itself with status 0 (a JSON answer
// on standard output) or 1 (an error line on standard error), never by a
// signal.
#pragma once

#include "platform/process_runner.hpp"
#include "stand-ins/stand_in.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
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
        if (entry.rfind("TMPDIR=", 0) == 0) return true;
        for (const auto& o : overrides)
            if (entry.rfind(o.substr(0, o.find('=') + 1), 0) == 0) return true;
        return false;
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!overridden(*entry)) env.emplace_back(*entry);
    if (!tmpdir.empty()) env.push_back("TMPDIR=" + tmpdir);
    env.insert(env.end(), overrides.begin(), overrides.end());
    return env;
}

// Runs the engine with `args` and checks the promises above; the test fails
// (non-fatally) when one is broken.
inline EngineRun run_engine(const std::vector<std::string>& args, const std::string& tmpdir,
                            std::chrono::seconds limit = std::chrono::seconds(120),
                            const std::vector<std::string>& env_overrides = {}) {
    EngineRun run;
    platform::RunOptions options;
    options.environment = engine_environment(tmpdir, env_overrides);
    options.timeout = limit;
    auto output = platform::run_process(engine_binary, args, options);
    EXPECT_TRUE(output.ok()) << output.error();
    if (!output) return run;
    run.output = std::move(*output);
    const auto& out = run.output;
    EXPECT_FALSE(out.timed_out) << "the engine did not answer within " << limit.count() << " s";
    EXPECT_FALSE(out.signal) << "the engine was ended by signal " << out.signal.value_or(0)
                             << "\n" << out.stderr_text;
    EXPECT_TRUE(out.exit_code == 0 || out.exit_code == 1)
        << "exit status " << out.exit_code.value_or(-1) << "\n" << out.stderr_text;
    if (out.exit_code == 0) {
        run.answer = nlohmann::json::parse(out.stdout_text, nullptr, false);
        EXPECT_FALSE(run.answer.is_discarded()) << out.stdout_text;
    } else if (out.exit_code == 1) {
        EXPECT_TRUE(out.stdout_text.empty()) << out.stdout_text;
        run.error = out.stderr_text;
        // The error is the last line (a batch reports progress lines first).
        if (!run.error.empty() && run.error.back() == '\n') run.error.pop_back();
        if (const auto lf = run.error.rfind('\n'); lf != std::string::npos)
            run.error.erase(0, lf + 1);
    }
    return run;
}

// The argument object of upscale_image or upscale_batch around `request`.
inline std::string request_args(const nlohmann::json& request) {
    return nlohmann::json{{"request", request}}.dump();
}

} // namespace qm::test
