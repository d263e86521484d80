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
#include "main/dispatcher.hpp"
#include "shell/platform/app_handle.hpp"
#include "upscaler/batch.hpp"
#include "upscaler/records.hpp"
#include "upscaler/text.hpp"

#include <cstdio>
#include <string>

namespace {

void print_line(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

void report_batch_progress(std::size_t index, std::size_t total,
                           const qm::upscaler::UpscaleResult& entry) {
    using qm::upscaler::escape_control_characters;
    std::string line(1, '[');
    line.append(std::to_string(index + 1)).append(1, '/').append(std::to_string(total)).append("] ");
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        print_line(stderr, "usage: quillmere-engine COMMAND [ARGS_JSON]\n"
                           "commands: upscale_image, upscale_batch, detect_gpu, get_gpu_info, "
                           "copy_file");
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
                                  const qm::upscaler::BatchRequest& request) {
            return qm::upscaler::upscale_batch(handle, request, report_batch_progress);
        };
        const auto answer = qm::app::run_command(bodies, command, app, args);
        print_line(answer.ok ? stdout : stderr, answer.text);
        return answer.ok ? 0 : 1;
    } catch (const std::exception& e) {
        print_line(stderr, std::string("internal error: ") + e.what());
        return 1;
    }
}
