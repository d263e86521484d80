// The single-image pipeline. Errors are texts, each stage adding its label in
// front; "Kein Output" is the one failure reported inside a result.
#include "upscaler/pipeline.hpp"

#include "imaging/codec.hpp"
#include "imaging/file_io.hpp"
#include "upscaler/cpu_upscale.hpp"
#include "upscaler/fit_and_encode.hpp"
#include "upscaler/gpu_detection.hpp"
#include "upscaler/memory_budget.hpp"
#include "upscaler/neural_upscaler.hpp"
#include "upscaler/text.hpp"

#include <atomic>
#include <chrono>
#include <optional>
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

std::string temp_dir(const platform::AppHandle& app) {
    const auto tmpdir = app.environment_variable("TMPDIR");
    return tmpdir ? *tmpdir : std::string("/tmp");
}

// The pre-flight check of one engine: the memory text when the job cannot
// fit. An input whose header cannot be read is not judged here; the engine
// then reports what is wrong with it.
std::optional<std::string> does_not_fit(const platform::AppHandle& app,
                                        const UpscaleRequest& request,
                                        const std::optional<imaging::Dimensions>& input,
                                        EngineKind engine) {
    if (!input) return std::nullopt;
    const std::string dir = temp_dir(app);
    return job_does_not_fit(*input, request, engine, machine_room(dir), dir);
}

// The size the intermediate must have: the input enlarged by the factor.
// Either orientation is accepted, for an engine that was handed an upright
// copy of a turned photo.
std::optional<imaging::Dimensions> expected_intermediate(
    const std::optional<imaging::Dimensions>& input, std::uint8_t factor) {
    if (!input) return std::nullopt;
    const std::uint64_t w = std::uint64_t{input->width} * factor;
    const std::uint64_t h = std::uint64_t{input->height} * factor;
    if (w > UINT32_MAX || h > UINT32_MAX) return std::nullopt;
    return imaging::Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

} // namespace

std::string make_intermediate_path(const platform::AppHandle& app) {
    return join_path(temp_dir(app), "qm_tmp_" + std::to_string(next_unused_millis()) + ".png");
}

Result<UpscaleResult> upscale_single_image(const platform::AppHandle& app, UpscaleRequest request) {
    if (!metadata_readable(request.input_path))
        return make_error("Input not found: " + request.input_path);

    // Header only: the size decides the memory check and which intermediate
    // size the fit may decode beyond the limit that guards users' files.
    std::optional<imaging::Dimensions> input_size;
    if (auto size = imaging::read_dimensions_from_file(request.input_path)) input_size = *size;

    const IntermediateFile intermediate_file(make_intermediate_path(app));
    const std::string& intermediate = intermediate_file.path();
    // Judged on the decoded source, so that a file the decoder refuses keeps
    // the decoder's text.
    auto run_cpu = [&]() -> Result<void> {
        return cpu_upscale(request.input_path, intermediate, request.scale,
                           [&](imaging::Dimensions size) {
                               return does_not_fit(app, request, size, EngineKind::cpu);
                           });
    };
    std::string mode;
    if (request.force_cpu.value_or(false)) {
        auto done = run_cpu();
        if (!done) return make_error("CPU Upscale: " + done.error());
        mode = "cpu";
    } else if (!probe_gpu(app).available) {
        auto done = run_cpu();
        if (!done) return make_error("CPU: " + done.error());
        mode = "cpu";
    } else {
        // Only the fit runs in this process; if even that cannot fit, the
        // CPU path (which needs more) cannot either.
        if (auto text = does_not_fit(app, request, input_size, EngineKind::neural))
            return make_error("GPU: " + *text);
        auto gpu = run_neural_on_regular_file(app, request, intermediate);
        if (gpu) {
            mode = "gpu";
        } else {
            const std::string line = "[Upscaler] GPU fehlgeschlagen (" + gpu.error() + "), nutze CPU...\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            auto cpu = run_cpu();
            if (!cpu) return make_error("GPU: " + gpu.error() + " | CPU: " + cpu.error());
            mode = "cpu";
        }
    }

    if (!metadata_readable(intermediate)) {
        return make_no_output_result(mode);
    }

    auto final_path =
        fit_and_encode(intermediate, request, expected_intermediate(input_size, request.scale));
    if (!final_path) return make_error(final_path.error());

    imaging::Dimensions size;
    if (auto read_back = imaging::read_dimensions_from_file(*final_path)) size = *read_back;
    return make_finished_result(to_valid_utf8(*final_path), size.width, size.height, mode);
}

} // namespace qm::upscaler
