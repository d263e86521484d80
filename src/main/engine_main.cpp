// quillmere-engine: runs one window-free command of the command table from the
// command line, for scripted batch jobs on machines without a display.
//
//   quillmere-engine COMMAND [ARGS_JSON]
//
// ARGS_JSON is the command's argument object (default {}), read with exactly
// the dispatcher's rules. The JSON answer goes to standard output (exit 0),
// an error text to standard error (exit 1). Batch runs report one progress
// line per image on standard error; control characters in names and texts
// are escaped there, so that one image is always one line.
// Every upscale also reports its progress as
// "[Progress] {percent}% {stage} {file}" lines (each tenth of the way and at
// every change of stage). SIGINT and SIGTERM cancel the run the way the
// window's cancel does (no intermediate or partial file stays) and end the
// engine with 130 or 143 once it has stopped.
#include "main/dispatcher.hpp"
#include "platform/app_handle.hpp"
#include "upscaler/batch.hpp"
#include "upscaler/records.hpp"
#include "upscaler/text.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// Prints a progress event when the stage changes or another tenth is reached.
class ProgressPrinter {
public:
    void operator()(std::string_view name, const nlohmann::ordered_json& payload) {
        if (name != "upscale-progress")
            return;
        const std::string stage = payload.value("stage", "");
        const int percent = payload.value("percent", 0);
        const std::string file = payload.value("file", "");
        if (stage == m_stage && file == m_file && percent / 10 == m_percent / 10)
            return;
        m_stage = stage;
        m_file = file;
        m_percent = percent;
        std::string line = "[Progress] " + std::to_string(percent) + "% " + stage;
        if (!file.empty())
            line += " " + qm::upscaler::escape_control_characters(file);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }

private:
    std::string m_stage;
    std::string m_file;
    int m_percent = -1;
};

// Waits for SIGINT or SIGTERM (blocked in every thread) on a thread of its
// own and cancels the run; remembers which signal came.
class SignalCanceller {
public:
    explicit SignalCanceller(qm::upscaler::RunControl& control) {
        sigemptyset(&m_signals);
        sigaddset(&m_signals, SIGINT);
        sigaddset(&m_signals, SIGTERM);
        sigaddset(&m_signals, SIGUSR2); // our own wake-up at the end
        pthread_sigmask(SIG_BLOCK, &m_signals, nullptr);
        m_thread = std::thread([this, &control] {
            int signal = 0;
            while (sigwait(&m_signals, &signal) == 0) {
                if (signal == SIGUSR2 && m_done.load())
                    return;
                if (signal == SIGINT || signal == SIGTERM) {
                    m_received.store(signal);
                    control.cancel();
                }
            }
        });
    }
    ~SignalCanceller() {
        m_done.store(true);
        pthread_kill(m_thread.native_handle(), SIGUSR2);
        m_thread.join();
    }
    SignalCanceller(const SignalCanceller&) = delete;
    SignalCanceller& operator=(const SignalCanceller&) = delete;
    int received() const { return m_received.load(); }

private:
    sigset_t m_signals{};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_received{0};
    std::thread m_thread;
};

void print_line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void report_batch_progress(std::size_t index, std::size_t total,
                           const qm::upscaler::UpscaleResult& entry) {
    using qm::upscaler::escape_control_characters;
    std::string line(1, '[');
    line.append(std::to_string(index + 1))
        .append(1, '/')
        .append(std::to_string(total))
        .append("] ");
    if (entry.success)
        line.append("✓ ")
            .append(escape_control_characters(entry.output_path))
            .append(" (")
            .append(std::to_string(entry.width))
            .append("×")
            .append(std::to_string(entry.height))
            .append(")");
    else
        line.append("✗ ").append(escape_control_characters(entry.error.value_or("")));
    print_line(stderr, line);
}

// The usage, naming the commands the table marks for scripts.
std::string usage_text() {
    std::string text = "usage: quillmere-engine COMMAND [ARGS_JSON]\ncommands: ";
    const char* separator = "";
    for (const auto& command : qm::app::command_table()) {
        if (!command.in_engine_usage)
            continue;
        text.append(separator).append(command.name);
        separator = ", ";
    }
    return text;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        print_line(stderr, usage_text());
        return 2;
    }
    const std::string command = argv[1];
    const std::string args = argc == 3 ? argv[2] : "{}";

    try {
        const auto app = qm::platform::AppHandle::from_current_process();
        // The window's own bodies, with a progress line per batch image. The
        // choosers answer as cancelled: there is no display to show them on.
        auto bodies = qm::app::engine_bodies();
        bodies.upscale_batch = [](const qm::platform::AppHandle& handle,
                                  const qm::upscaler::BatchRequest& request,
                                  qm::upscaler::RunControl& control) {
            return qm::upscaler::upscale_batch(handle, request, report_batch_progress, &control);
        };
        qm::upscaler::RunControl control{ProgressPrinter{}};
        qm::upscaler::RunBoard board;
        int received = 0;
        qm::app::CommandAnswer answer;
        {
            SignalCanceller signals(control);
            answer = qm::app::run_command(bodies, command, app, args, &control, &board);
            received = signals.received();
        }
        print_line(answer.ok ? stdout : stderr, answer.text);
        if (!answer.ok && received != 0 && control.cancelled())
            return 128 + received;
        return answer.ok ? 0 : 1;
    } catch (const std::exception& e) {
        print_line(stderr, std::string("internal error: ") + e.what());
        return 1;
    }
}
