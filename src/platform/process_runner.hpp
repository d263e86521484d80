// The side-program runner: starts a program with separate arguments and no
// shell, gives it an empty standard input, gathers its standard output and
// standard error, and reports how it ended. Every call builds its own GLib
// main context and drives only that one, so calls may run on any threads at
// once, beside a GUI main loop on the main thread.
#pragma once

#include "common/result.hpp"
#include "platform/app_handle.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

struct RunOptions {
    // The child's whole environment as "NAME=value" entries; a bare program
    // name is looked up through the PATH among them. Absent: the child
    // inherits this process's environment and its PATH is used.
    std::optional<std::vector<std::string>> environment;
    // How long to wait at most. When it passes, the child and everything it
    // started (its own process group) are killed and the outcome says
    // timed_out. Absent: wait for as long as the program runs.
    std::optional<std::chrono::milliseconds> timeout;
    // Each line of standard error as it arrives (a line ends at "\n" or
    // "\r": progress meters rewrite one line with "\r"), without its end and
    // not yet made valid UTF-8. Called on the calling thread.
    std::function<void(std::string_view line)> on_stderr_line = {};
    // Asked about every 100 ms while the program runs; true kills the program
    // and its whole process group, and the outcome says stopped.
    std::function<bool()> should_stop = {};
    // A watchdog: when the program writes nothing for this long it counts as
    // hung and is killed with its group (the outcome says timed_out).
    std::optional<std::chrono::milliseconds> quiet_limit = {};
};

// How a program that started has ended, with what it wrote. Both texts are
// gathered line by line: every line ends with "\n" (one is added to an
// unterminated last line, a "\r" before a line feed is dropped), and bytes that
// are not UTF-8 become U+FFFD.
struct ProcessOutput {
    std::optional<int> exit_code; // absent when ended by a signal or timed out
    std::optional<int> signal;    // the signal that ended it (SIGKILL after a timeout)
    bool timed_out = false;
    bool stopped = false; // killed because should_stop said so
    std::string stdout_text;
    std::string stderr_text;

    // Exited normally with status 0.
    bool succeeded() const { return exit_code && *exit_code == 0; }
};

// Runs `program` (a path when it holds a "/", otherwise a name looked up
// through PATH) with `args` as argv[1..] and waits for its end. Fails only when
// the program cannot be started; the text is the operating system's, as
// "No such file or directory (os error 2)". Any thread.
Result<ProcessOutput> run_process(const std::string& program, const std::vector<std::string>& args,
                                  const RunOptions& options = {});

// The same with the handle's recorded environment, waiting without a limit:
// the side program of the neural upscaler. Any thread.
Result<ProcessOutput> run_process(const AppHandle& app, const std::string& program,
                                  const std::vector<std::string>& args);

// The same with the handle's recorded environment and a bound on the wait:
// the probing tools. Any thread.
Result<ProcessOutput> run_process_bounded(const AppHandle& app, const std::string& program,
                                          const std::vector<std::string>& args,
                                          std::chrono::milliseconds timeout);

// The line gathering described at ProcessOutput, on raw bytes. Pure; exposed
// for tests.
std::string gather_lines(std::string_view raw);

} // namespace qm::platform
