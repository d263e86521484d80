// The side-program runner against real child processes: output gathering,
// exit codes and signals, start failures, the bounded wait, and many calls at
// once, also beside a main loop turning the default context.
#include "platform/process_runner.hpp"

#include "stand-ins/stand_in.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace qm::platform {
namespace {

using namespace std::chrono_literals;
using test::TempDir;
using test::write_script;

// ---- pure gathering -------------------------------------------------------

struct GatherCase {
    // Input to gather_lines, which may lack a final line feed or carry carriage returns, NUL bytes
    // or invalid UTF-8.
    std::string raw;
    std::string gathered;
};

class GatherLines : public ::testing::TestWithParam<GatherCase> {};

// The whole gathered text is compared, so any extra or missing byte fails the case.
TEST_P(GatherLines, EveryLineEndsWithOneLineFeed) {
    EXPECT_EQ(gather_lines(GetParam().raw), GetParam().gathered);
}

// Rows fix the rules. Empty stays empty, and "a" gains a final "\n". "\r\n" becomes "\n", while a
// lone "\r" is kept and gets "\n" appended, so "a\r" gives "a\r\n" and "a\r\r\n" gives "a\r\n". A
// NUL byte survives because both strings are built with explicit lengths. The invalid byte 0xFF
// becomes the UTF-8 replacement character EF BF BD.
INSTANTIATE_TEST_SUITE_P(
    Texts, GatherLines,
    ::testing::Values(GatherCase{"", ""}, GatherCase{"a", "a\n"}, GatherCase{"a\n", "a\n"},
                      GatherCase{"\n", "\n"}, GatherCase{"a\n\nb\n", "a\n\nb\n"},
                      GatherCase{"a\r\nb", "a\nb\n"}, GatherCase{"a\r", "a\r\n"},
                      GatherCase{"a\r\r\n", "a\r\n"},
                      GatherCase{std::string("a\0b", 3), std::string("a\0b\n", 4)},
                      GatherCase{"\xff\n", "\xEF\xBF\xBD\n"}));

// ---- real children --------------------------------------------------------

class ProcessRunner : public ::testing::Test {
protected:
    // Runs `body` as a script with only the temporary folder on PATH.
    Result<ProcessOutput> run_script(const std::string& body, std::vector<std::string> args = {},
                                     std::optional<std::chrono::milliseconds> timeout = {}) {
        // The script is rewritten under the fixed name "tool" on every call and found through
        // PATH. PATH holds only the temporary folder, so no system program of that name can be
        // chosen instead.
        write_script(m_dir.path() / "tool", body);
        RunOptions options;
        options.environment = test::path_only_environment(m_dir.str());
        options.timeout = timeout;
        // An empty timeout leaves the run unbounded.
        return run_process("tool", args, options);
    }

    TempDir m_dir;
};

struct ExitCase {
    int code;
};

// Adds an int parameter, the exit status, to the fixture's run_script.
class ProcessRunnerExit : public ProcessRunner, public ::testing::WithParamInterface<int> {};

TEST_P(ProcessRunnerExit, ReportsTheExitCodeAndBothStreams) {
    const int code = GetParam();
    // Standard output lacks a final line feed and standard error ends in "\r\n". The expected
    // texts therefore also check gathering: "out 2" gains "\n" and "err\r\n" becomes "err\n".
    auto run =
        run_script("printf 'out 1\\nout 2'; printf 'err\\r\\n' >&2; exit " + std::to_string(code));
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, code);
    EXPECT_EQ(run->signal, std::nullopt);
    EXPECT_FALSE(run->timed_out);
    // succeeded() must hold only for status 0.
    EXPECT_EQ(run->succeeded(), code == 0);
    EXPECT_EQ(run->stdout_text, "out 1\nout 2\n");
    EXPECT_EQ(run->stderr_text, "err\n");
}

// 255 is the largest status a shell exit can report.
INSTANTIATE_TEST_SUITE_P(Codes, ProcessRunnerExit, ::testing::Values(0, 1, 42, 255));

TEST_F(ProcessRunner, ReportsTheSignalThatEndedTheChild) {
    // The shell sends each signal to itself, so "after" must never be written. The run reports the
    // signal and no exit code.
    for (const int sig : {SIGTERM, SIGKILL, SIGSEGV}) {
        auto run = run_script("printf 'before\\n' >&2; kill -" + std::to_string(sig) +
                              " $$; printf 'after\\n' >&2");
        ASSERT_TRUE(run.ok()) << run.error();
        EXPECT_EQ(run->exit_code, std::nullopt) << sig;
        EXPECT_EQ(run->signal, sig);
        EXPECT_FALSE(run->succeeded());
        EXPECT_EQ(run->stderr_text, "before\n");
    }
}

TEST_F(ProcessRunner, PassesEachArgumentUnchangedWithoutAShell) {
    // Each argument would change meaning if a shell parsed it: a space, a command substitution, an
    // empty string, a glob and quote characters. The script brackets each one, so an empty
    // argument shows as "[]".
    const std::vector<std::string> args = {"a b", "$(touch x)", "", "*", "'\"", "--x=y z"};
    auto run = run_script("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", args);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->stdout_text, "[a b]\n[$(touch x)]\n[]\n[*]\n['\"]\n[--x=y z]\n");
    // The absence of "x" relative to the test's working directory shows that "$(touch x)" was
    // never run.
    EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST_F(ProcessRunner, GivesAnEmptyStandardInput) {
    // If standard input stayed open, read would block until the 5 s limit. timed_out being false
    // and the lone "eof" line show that input ends at once with no data.
    auto run = run_script(
        "while read -r line; do printf 'got %s\\n' \"$line\"; done; printf 'eof\\n'", {}, 5s);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->stdout_text, "eof\n");
}

TEST_F(ProcessRunner, ChildGetsExactlyTheGivenEnvironment) {
    // "${HOME-unset}" prints "unset" only when HOME is absent altogether, so the output proves the
    // child got no variables beyond those given.
    write_script(m_dir.path() / "tool",
                 "printf '%s|%s|%s\\n' \"$QM_ONE\" \"$PATH\" \"${HOME-unset}\"");
    RunOptions options;
    options.environment = test::path_only_environment(m_dir.str(), {"QM_ONE=1"});
    auto run = run_process("tool", {}, options);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->stdout_text, "1|" + m_dir.str() + "|unset\n");
}

TEST_F(ProcessRunner, WithoutAnEnvironmentTheChildInheritsOurs) {
    // No options are passed, so no environment is set, and the listing printed by /usr/bin/env
    // must contain the test's own PATH line.
    auto run = run_process("/usr/bin/env", {});
    ASSERT_TRUE(run.ok()) << run.error();
    const char* path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    EXPECT_NE(run->stdout_text.find("PATH=" + std::string(path) + "\n"), std::string::npos);
}

TEST_F(ProcessRunner, HandleOverloadsUseTheRecordedEnvironment) {
    write_script(m_dir.path() / "tool", "printf '%s\\n' \"$QM_MARK\"; exit 3");
    // The handle's recorded environment, not the test process's, must reach the child. PATH holds
    // only the temporary folder, so "tool" resolves there, and QM_MARK shows up in the output.
    const AppHandle app = AppHandle::for_executable(
        "/nowhere/app", test::path_only_environment(m_dir.str(), {"QM_MARK=recorded"}));
    auto run = run_process(app, "tool", {});
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->stdout_text, "recorded\n");
    EXPECT_EQ(run->exit_code, 3);
    // The bounded overload takes the same handle and a 5 s limit, and must give the same result
    // when the tool ends in time.
    auto bounded = run_process_bounded(app, "tool", {}, 5s);
    ASSERT_TRUE(bounded.ok()) << bounded.error();
    EXPECT_EQ(bounded->stdout_text, "recorded\n");
    EXPECT_EQ(bounded->exit_code, 3);
}

// Start failures come back as errors, not as outputs, in the form "<system message> (os error N)".
// An unknown name and an absent path give error 2, and a file without execute permission gives
// error 13.
TEST_F(ProcessRunner, StartFailuresReadAsOperatingSystemErrors) {
    RunOptions options;
    options.environment = test::path_only_environment(m_dir.str());

    auto missing = run_process("no-such-tool", {}, options);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

    auto missing_path = run_process(m_dir / "absent", {}, options);
    ASSERT_FALSE(missing_path.ok());
    EXPECT_EQ(missing_path.error(), "No such file or directory (os error 2)");

    test::write_file(m_dir.path() / "plain", "#!/bin/sh\nexit 0\n"); // not executable
    auto not_executable = run_process(m_dir / "plain", {}, options);
    ASSERT_FALSE(not_executable.ok());
    EXPECT_EQ(not_executable.error(), "Permission denied (os error 13)");

    // A timeout does not change how a start failure is reported.
    auto bounded_missing = run_process("no-such-tool", {}, RunOptions{options.environment, 1s});
    ASSERT_FALSE(bounded_missing.ok());
    EXPECT_EQ(bounded_missing.error(), "No such file or directory (os error 2)");
}

TEST_F(ProcessRunner, GathersLargeOutputOnBothStreamsWithoutStalling) {
    // 20000 lines on each stream exceed a pipe's buffer, so reading one stream only after the
    // other would leave the child blocked on a write. The 60 s limit keeps such a stall from
    // hanging the suite.
    auto run = run_script(
        "i=0; while [ $i -lt 20000 ]; do printf 'out %d\\n' $i; printf 'err %d\\n' $i >&2; "
        "i=$((i+1)); done",
        {}, 60s);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_TRUE(run->stdout_text.starts_with("out 0\nout 1\n"));
    EXPECT_TRUE(run->stdout_text.ends_with("out 19999\n"));
    EXPECT_TRUE(run->stderr_text.ends_with("err 19999\n"));
    EXPECT_EQ(std::count(run->stdout_text.begin(), run->stdout_text.end(), '\n'), 20000);
}

// A missing /proc entry means the process is gone. Otherwise the third field of its stat line is
// the state, and "Z" (zombie) or "X" (dead) also count as gone.
bool process_gone(pid_t pid) {
    // A killed orphan may linger as a zombie until its new parent reaps it.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string pid_field, comm, state;
    stat >> pid_field >> comm >> state;
    return state == "Z" || state == "X";
}

TEST_F(ProcessRunner, TimeoutKillsTheToolAndWhatItStartedAndSaysSo) {
    const std::string grandchild_file = m_dir / "grandchild.pid";
    const auto start = std::chrono::steady_clock::now();
    // The tool starts a background sleep, writes its pid to a file and waits. When the 300 ms
    // limit ends the run, that grandchild must die too, so the kill has to reach beyond the direct
    // child.
    auto run = run_script("printf 'started\\n'; /bin/sleep 30 & printf '%s' $! > " +
                              test::sh_quote(grandchild_file) + "; wait",
                          {}, 300ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->exit_code, std::nullopt);
    EXPECT_EQ(run->signal, SIGKILL);
    EXPECT_FALSE(run->succeeded());
    EXPECT_EQ(run->stdout_text, "started\n");
    // At least 300 ms shows the run did not return early; under 10 s shows it did not wait for the
    // 30 s sleep.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 10s);

    const std::string pid_text = test::read_file(grandchild_file);
    ASSERT_FALSE(pid_text.empty());
    const pid_t grandchild = std::atoi(pid_text.c_str());
    bool gone = false;
    // Polls up to 100 times at 20 ms, about 2 s, because the killed grandchild may take a moment
    // to be reaped.
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = process_gone(grandchild);
        if (!gone)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the sleep started by the tool survived the timeout";
}

// A descendant that left the process group keeps the output pipes open; the
// call must still come back soon after the timeout, not when it ends.
TEST_F(ProcessRunner, TimeoutReturnsEvenWhenAnEscapedDescendantHoldsThePipes) {
    // setsid is needed to start a descendant outside the tool's process group.
    if (!std::filesystem::exists("/usr/bin/setsid"))
        GTEST_SKIP() << "no setsid here";
    const std::string escaped_file = m_dir / "escaped.pid";
    const auto start = std::chrono::steady_clock::now();
    // setsid puts the sleep in a new session, outside the tool's process group, so a group kill
    // misses it while it keeps the output pipes open.
    auto run = run_script("/usr/bin/setsid /bin/sleep 30 & printf '%s' $! > " +
                              test::sh_quote(escaped_file) + "; wait",
                          {}, 200ms);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const pid_t escaped = std::atoi(test::read_file(escaped_file).c_str());
    // The escaped sleep is killed directly, before any assertion can end the test, so it does not
    // outlive the test.
    if (escaped > 0)
        ::kill(escaped, SIGKILL);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->timed_out);
    EXPECT_EQ(run->exit_code, std::nullopt);
    EXPECT_LT(elapsed, 10s);
}

TEST_F(ProcessRunner, ToolEndingInTimeIsNotMarkedTimedOut) {
    // The nonzero status 7 shows that the exit code passes through a bounded wait unchanged.
    auto run = run_script("printf 'quick\\n'; exit 7", {}, 10s);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->exit_code, 7);
    EXPECT_EQ(run->stdout_text, "quick\n");
}

TEST_F(ProcessRunner, UnboundedRunWaitsForASlowProgram) {
    // With no timeout, the run must wait the full second and still gather output written
    // afterwards.
    auto run = run_script("/bin/sleep 1; printf 'done\\n'");
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->stdout_text, "done\n");
}

// Several threads run their own children at once; each must get its own
// output back, and a main loop turning the default context on this thread
// must neither steal their events nor be blocked by them.
TEST_F(ProcessRunner, ConcurrentCallsBesideARunningMainLoop) {
    // echoer sleeps 0.2 s so that runs on different threads overlap. It then echoes its first
    // argument on both streams and exits with its second.
    write_script(
        m_dir.path() / "echoer",
        "/bin/sleep 0.2; printf 'out %s\\n' \"$1\"; printf 'err %s\\n' \"$1\" >&2; exit $2");
    RunOptions options;
    options.environment = test::path_only_environment(m_dir.str());

    constexpr int threads_count = 8;
    constexpr int runs_per_thread = 4;
    std::atomic<int> correct{0};
    std::atomic<int> finished{0};
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::atomic<int> ticks{0};
    // A 10 ms timer on the default context counts ticks. Each thread's four runs take at least 0.8
    // s, so a loop that keeps turning passes well beyond 5 ticks.
    const guint ticker = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            ++*static_cast<std::atomic<int>*>(data);
            return G_SOURCE_CONTINUE;
        },
        &ticks);

    std::vector<std::jthread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < runs_per_thread; ++r) {
                const std::string id = std::to_string(t) + "-" + std::to_string(r);
                // Codes cycle through 0, 1 and 2 as (t+r)%3. Odd r uses the unbounded run and even
                // r a 30 s bound, so both paths run concurrently. For example, thread 2, run 3
                // passes "2-3" and code 2 and is unbounded.
                const int code = (t + r) % 3;
                auto run = r % 2 ? run_process("echoer", {id, std::to_string(code)}, options)
                                 : run_process("echoer", {id, std::to_string(code)},
                                               RunOptions{options.environment, 30s});
                if (run.ok() && run->exit_code == code && run->stdout_text == "out " + id + "\n" &&
                    run->stderr_text == "err " + id + "\n")
                    ++correct;
            }
            // Only the last thread to finish queues an idle callback on the default context. That
            // callback quits the loop from the main thread, which is the thread running it.
            if (++finished == threads_count)
                g_idle_add(
                    [](gpointer l) -> gboolean {
                        g_main_loop_quit(static_cast<GMainLoop*>(l));
                        return G_SOURCE_REMOVE;
                    },
                    loop);
        });
    }
    // Blocks here, turning the default context, until the quit callback runs.
    g_main_loop_run(loop);
    // Joins every worker before the counters are read.
    threads.clear();
    g_source_remove(ticker);
    g_main_loop_unref(loop);

    // 8 threads times 4 runs means 32 runs must each return their own id and code on both streams.
    EXPECT_EQ(correct.load(), threads_count * runs_per_thread);
    EXPECT_GT(ticks.load(), 5) << "the default context stalled while children ran";
}

// ---- following standard error and stopping from outside ---------------------

TEST(StreamingRun, StandardErrorLinesArriveAsTheyAreWrittenIncludingCarriageReturns) {
    TempDir dir;
    const std::string tool = dir / "meter";
    // Standard error holds two progress readings ended by "\r", a line ended by "\n", and a final
    // piece with no ending. The callback gets each piece without its ending, the last one
    // included. stderr_text keeps the "\r" characters and gains a final "\n".
    write_script(tool,
                 "printf '0.00%%\\r12.50%%\\r' >&2; echo out; printf 'last line\\nno end' >&2");
    std::vector<std::string> lines;
    RunOptions options;
    options.on_stderr_line = [&](std::string_view line) { lines.emplace_back(line); };
    auto run = run_process(tool, {}, options);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->succeeded());
    EXPECT_EQ(lines, (std::vector<std::string>{"0.00%", "12.50%", "last line", "no end"}));
    EXPECT_EQ(run->stdout_text, "out\n");
    EXPECT_EQ(run->stderr_text, "0.00%\r12.50%\rlast line\nno end\n");
}

// A stop request ends the program and everything in its process group,
// even a helper that keeps the pipes open.
TEST(StreamingRun, StopEndsTheWholeProcessGroup) {
    TempDir dir;
    const std::string tool = dir / "forever";
    write_script(tool, "/bin/sleep 1000 & echo $! > " + test::sh_quote(dir / "helper.pid") +
                           "; echo started >&2; wait");
    std::atomic<bool> stop{false};
    RunOptions options;
    // "started" is written only after the helper's pid file, so once the flag is set the file can
    // be read below.
    options.on_stderr_line = [&](std::string_view line) {
        if (line == "started")
            stop = true;
    };
    // The stopped run reports stopped, not timed_out, and carries no exit code.
    options.should_stop = [&] { return stop.load(); };
    const auto began = std::chrono::steady_clock::now();
    auto run = run_process(tool, {}, options);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->stopped);
    EXPECT_FALSE(run->timed_out);
    EXPECT_FALSE(run->exit_code.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
    // The helper's pid is in the file because the script wrote it before "started".
    const pid_t helper = std::stoi(test::read_file(dir / "helper.pid"));
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        // kill with signal 0 fails once the pid no longer exists. Otherwise ") Z " after the
        // command name in its stat line marks a zombie awaiting reaping. Polling lasts up to 250
        // times 20 ms, about 5 s.
        gone = ::kill(helper, 0) != 0 ||
               test::read_file("/proc/" + std::to_string(helper) + "/stat").find(") Z ") !=
                   std::string::npos;
        if (!gone)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone) << "the helper in the program's group still runs";
}

TEST(StreamingRun, AProgramSilentForTooLongCountsAsHung) {
    TempDir dir;
    const std::string tool = dir / "silent";
    // One line of standard error, then 30 s of silence. A 300 ms quiet_limit must end the run as
    // timed out, and not as stopped, long before the sleep ends.
    write_script(tool, "echo '1%' >&2; /bin/sleep 30");
    RunOptions options;
    options.on_stderr_line = [](std::string_view) {};
    options.quiet_limit = 300ms;
    const auto began = std::chrono::steady_clock::now();
    auto run = run_process(tool, {}, options);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_TRUE(run->timed_out);
    EXPECT_FALSE(run->stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
}

} // namespace
} // namespace qm::platform
