// The single-image pipeline. Errors are texts, each stage adding its label in
// front; "Kein Output" is the one failure reported inside a result.
#include "upscaler/pipeline.hpp"

#include "imaging/codec.hpp"
#include "imaging/file_io.hpp"
#include "upscaler/cpu_upscale.hpp"
#include "upscaler/fit_and_encode.hpp"
#include "upscaler/gpu_detection.hpp"
#include "upscaler/neural_upscaler.hpp"
#include "upscaler/text.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::upscaler {
namespace {

bool metadata_readable(const std::string& path) {
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0;
}

std::uint64_t unix_millis_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Hands out strictly increasing millisecond stamps within the process.
std::uint64_t next_unused_millis() {
    static std::atomic<std::uint64_t> last_used{0};
    const std::uint64_t now = unix_millis_now();
    std::uint64_t previous = last_used.load();
    std::uint64_t chosen = 0;
    do {
        chosen = now > previous ? now : previous + 1;
    } while (!last_used.compare_exchange_weak(previous, chosen));
    return chosen;
}

// The neural upscaler opens its input with a blocking open: a FIFO would hold
// it, and this worker, forever. So only a regular file goes to it, checked
// the way the CPU path reads its input; anything else (a FIFO, a device, a
// folder) is a failed GPU attempt, and the CPU path then reports the same
// cause.
Result<void> run_neural_on_regular_file(const platform::AppHandle& app,
                                        const UpscaleRequest& request,
                                        const std::string& intermediate) {
    if (auto input = imaging::FileReader::open(request.input_path); !input)
        return make_error("Engine-Fehler: " + input.error());
    return run_neural_upscaler(app, request.input_path, intermediate, request.model,
                               request.scale);
}

// The intermediate belongs to one run and goes when the run ends, however it
// ends: one left after a failure is hundreds of megabytes in a temporary
// folder that is often memory, and a few of them make later jobs fail for
// want of space.
class IntermediateFile {
public:
    explicit IntermediateFile(std::string path) : m_path(std::move(path)) {}
    IntermediateFile(const IntermediateFile&) = delete;
    IntermediateFile& operator=(const IntermediateFile&) = delete;
    ~IntermediateFile() { ::unlink(m_path.c_str()); } // its outcome changes nothing

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

} // namespace

std::string make_intermediate_path(const platform::AppHandle& app) {
    const auto tmpdir = app.environment_variable("TMPDIR");
    const std::string dir = tmpdir ? *tmpdir : std::string("/tmp");
    return join_path(dir, "qm_tmp_" + std::to_string(next_unused_millis()) + ".png");
}

Result<UpscaleResult> upscale_single_image(const platform::AppHandle& app, UpscaleRequest request) {
    if (!metadata_readable(request.input_path))
        return make_error("Input not found: " + request.input_path);

    const IntermediateFile intermediate_file(make_intermediate_path(app));
    const std::string& intermediate = intermediate_file.path();
    std::string mode;
    if (request.force_cpu.value_or(false)) {
        auto done = cpu_upscale(request.input_path, intermediate, request.scale);
        if (!done) return make_error("CPU Upscale: " + done.error());
        mode = "cpu";
    } else if (!probe_gpu(app).available) {
        auto done = cpu_upscale(request.input_path, intermediate, request.scale);
        if (!done) return make_error("CPU: " + done.error());
        mode = "cpu";
    } else {
        auto gpu = run_neural_on_regular_file(app, request, intermediate);
        if (gpu) {
            mode = "gpu";
        } else {
            const std::string line = "[Upscaler] GPU fehlgeschlagen (" + gpu.error() + "), nutze CPU...\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            auto cpu = cpu_upscale(request.input_path, intermediate, request.scale);
            if (!cpu) return make_error("GPU: " + gpu.error() + " | CPU: " + cpu.error());
            mode = "cpu";
        }
    }

    if (!metadata_readable(intermediate)) {
        return make_no_output_result(mode);
    }

    auto final_path = fit_and_encode(intermediate, request);
    if (!final_path) return make_error(final_path.error());

    imaging::Dimensions size;
    if (auto read_back = imaging::read_dimensions_from_file(*final_path)) size = *read_back;
    return make_finished_result(to_valid_utf8(*final_path), size.width, size.height, mode);
}

} // namespace qm::upscaler
