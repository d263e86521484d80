// What a fuzz target does when one of its properties does not hold. Under
// libFuzzer the target aborts with the failed condition on standard error,
// which libFuzzer reports as a crash and saves the input. Built into the
// replay test (QM_FUZZ_REPLAY) the same failure throws instead, so that
// GoogleTest names the fixture and goes on with the next one.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace qm::fuzz {

struct CheckFailure : std::logic_error {
    using std::logic_error::logic_error;
};

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line,
                                      const std::string& detail) {
    std::string message = std::string(file) + ":" + std::to_string(line) + ": " + condition;
    if (!detail.empty())
        message += " (" + detail + ")";
#ifdef QM_FUZZ_REPLAY
    throw CheckFailure(message);
#else
    std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
    std::abort();
#endif
}

} // namespace qm::fuzz

#define QM_FUZZ_CHECK(condition, detail)                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::qm::fuzz::check_failed(#condition, __FILE__, __LINE__, (detail));                    \
    } while (false)

// The entry point's name: libFuzzer's own, or one per target in the replay
// test, which links every target into one program.
#ifdef QM_FUZZ_REPLAY
#define QM_FUZZ_ENTRY(target) extern "C" int qm_fuzz_##target
#else
#define QM_FUZZ_ENTRY(target) extern "C" int LLVMFuzzerTestOneInput
#endif
