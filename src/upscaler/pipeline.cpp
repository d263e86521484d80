// The single-image pipeline. Errors are texts, each stage adding its label in
// front; "Kein Output" is the one failure reported inside a result.
#include "upscaler/pipeline.hpp"

#include "common/utf8.hpp"
#include "imaging/codec.hpp"
#include "imaging/file_io.hpp"
#include "imaging/temp_files.hpp"
#include "upscaler/cpu_upscale.hpp"
#include "upscaler/fit_and_encode.hpp"
#include "upscaler/gpu_detection.hpp"
#include "upscaler/intermediate.hpp"
#include "upscaler/memory_budget.hpp"
#include "upscaler/neural_input.hpp"
#include "upscaler/neural_upscaler.hpp"
#include "upscaler/text.hpp"

#include <cstdio>
#include <optional>
#include <sys/stat.h>

namespace qm::upscaler {
namespace {

bool metadata_readable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

void log_line(const std::string& text) {
    const std::string line = "[Upscaler] " + escape_control_characters(valid_utf8(text)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// The neural upscaler opens its input with a blocking open: a FIFO would hold
// it, and this worker, forever. So only a regular file goes to it, checked
// the way the CPU path reads its input; anything else (a FIFO, a device, a
// folder) is a failed GPU attempt, and the CPU path then reports the same
// cause.
Result<void> run_neural_on_regular_file(const platform::AppHandle& app,
                                        const UpscaleRequest& request,
                                        const std::string& intermediate, RunControl* control) {
    if (auto input = imaging::FileReader::open(request.input_path); !input)
        return make_error("Engine-Fehler: " + input.error());
    // A photo on its side or in another colour space goes as an upright sRGB
    // copy, removed when this returns.
    auto input = NeuralInput::prepare(request.input_path, intermediate);
    if (!input)
        return make_error(input.error());
    return run_neural_upscaler(app, input->path(), intermediate, request.model, request.scale,
                               control);
}

bool is_cancelled(const RunControl* control) {
    return control && control->cancelled();
}

// A cancelled run leaves nothing: the intermediate goes with its
// reservation when the run returns, and no final file was begun.
Result<UpscaleResult> cancelled() {
    return make_error(std::string(cancelled_text));
}

enum class Engine { forced_cpu, cpu_without_graphics, neural };

// Whether the final file could be written, asked before the upscale by the
// very step that writes it (and dropped unwritten). A failure carries the
// label and text the final write would give after the whole upscale.
Result<void> check_output_writable(const UpscaleRequest& request) {
    const std::string final_path =
        replace_extension(request.output_path, output_extension(request.output_format));
    auto probe = imaging::AtomicFile::create(final_path);
    if (probe)
        return {};
    log_line("Ausgabe nicht schreibbar: " + final_path + ": " + probe.error());
    return make_error((request.target_size ? "Post-Processing: " : "Format-Konvertierung: ") +
                      probe.error());
}

// The intermediate's name, taken before the upscale. A temporary folder
// that cannot hold it fails with the text the engine's write would give.
Result<Intermediate> reserve_intermediate(const platform::AppHandle& app, Engine engine) {
    auto reserved = Intermediate::reserve(app);
    if (reserved)
        return reserved;
    log_line("Temporärer Ordner nicht nutzbar: " + temporary_folder(app) + ": " + reserved.error());
    const std::string cpu_text = "Speichern fehlgeschlagen: " + reserved.error();
    switch (engine) {
    case Engine::forced_cpu:
        return make_error("CPU Upscale: " + cpu_text);
    case Engine::cpu_without_graphics:
        return make_error("CPU: " + cpu_text);
    case Engine::neural:
        break;
    }
    return make_error("GPU: Engine-Fehler: " + reserved.error() + " | CPU: " + cpu_text);
}

// The pre-flight check of one engine: the memory text when the job cannot
// fit. An input whose header cannot be read is not judged here; the engine
// then reports what is wrong with it.
std::optional<std::string> does_not_fit(const platform::AppHandle& app,
                                        const UpscaleRequest& request,
                                        const std::optional<imaging::Dimensions>& input,
                                        EngineKind engine) {
    if (!input)
        return std::nullopt;
    const std::string dir = temporary_folder(app);
    return job_does_not_fit(*input, request, engine, machine_room(dir), dir);
}

// The size the intermediate must have: the input enlarged by the factor.
// Either orientation is accepted, for an engine that was handed an upright
// copy of a turned photo.
std::optional<imaging::Dimensions>
expected_intermediate(const std::optional<imaging::Dimensions>& input, std::uint8_t factor) {
    if (!input)
        return std::nullopt;
    const std::uint64_t w = std::uint64_t{input->width} * factor;
    const std::uint64_t h = std::uint64_t{input->height} * factor;
    if (w > UINT32_MAX || h > UINT32_MAX)
        return std::nullopt;
    return imaging::Dimensions{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

} // namespace

void remove_leftovers(const platform::AppHandle& app, const std::string& output_folder) {
    remove_abandoned_intermediates(temporary_folder(app));
    imaging::remove_abandoned_files(
        output_folder, {&imaging::is_hidden_temp_name, &imaging::starts_like_our_image});
}

Result<UpscaleResult> upscale_single_image(const platform::AppHandle& app, UpscaleRequest request,
                                           RunControl* control) {
    for (const std::string* path : {&request.input_path, &request.output_path})
        if (auto refused = refuse_nul_in_path(*path); !refused)
            return make_error(refused.error());
    remove_leftovers(app, folder_of(request.output_path));
    return upscale_prepared_image(app, std::move(request), control);
}

Result<UpscaleResult> upscale_prepared_image(const platform::AppHandle& app, UpscaleRequest request,
                                             RunControl* control) {
    if (!metadata_readable(request.input_path))
        return make_error("Input not found: " + request.input_path);

    if (auto writable = check_output_writable(request); !writable)
        return make_error(writable.error());

    // Header only: the size decides the memory check and which intermediate
    // size the fit may decode beyond the limit that guards users' files.
    std::optional<imaging::Dimensions> input_size;
    if (auto size = imaging::read_dimensions_from_file(request.input_path))
        input_size = *size;

    Engine engine = Engine::forced_cpu;
    if (!request.force_cpu.value_or(false))
        engine = probe_gpu(app).available ? Engine::neural : Engine::cpu_without_graphics;

    // Removed when this run ends, whichever way it ends.
    auto intermediate = reserve_intermediate(app, engine);
    if (!intermediate)
        return make_error(intermediate.error());
    const std::string& intermediate_path = intermediate->path();

    // Judged on the decoded source, so that a file the decoder refuses keeps
    // the decoder's text.
    auto run_cpu = [&]() -> Result<void> {
        return cpu_upscale(
            request.input_path, intermediate_path, request.scale,
            [&](imaging::Dimensions size) {
                return does_not_fit(app, request, size, EngineKind::cpu);
            },
            control);
    };
    std::string mode;
    if (is_cancelled(control))
        return cancelled();
    if (engine == Engine::forced_cpu) {
        auto done = run_cpu();
        if (is_cancelled(control))
            return cancelled();
        if (!done)
            return make_error("CPU Upscale: " + done.error());
        mode = "cpu";
    } else if (engine == Engine::cpu_without_graphics) {
        auto done = run_cpu();
        if (is_cancelled(control))
            return cancelled();
        if (!done)
            return make_error("CPU: " + done.error());
        mode = "cpu";
    } else {
        // Only the fit runs in this process; if even that cannot fit, the
        // CPU path (which needs more) cannot either.
        if (auto text = does_not_fit(app, request, input_size, EngineKind::neural))
            return make_error("GPU: " + *text);
        auto gpu = run_neural_on_regular_file(app, request, intermediate_path, control);
        intermediate->hold_current_file();
        if (is_cancelled(control))
            return cancelled();
        if (gpu) {
            mode = "gpu";
        } else {
            const std::string line =
                "[Upscaler] GPU fehlgeschlagen (" + gpu.error() + "), nutze CPU...\n";
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
            auto cpu = run_cpu();
            if (is_cancelled(control))
                return cancelled();
            if (!cpu)
                return make_error("GPU: " + gpu.error() + " | CPU: " + cpu.error());
            mode = "cpu";
        }
    }

    // The reserved name exists from the start; an engine that wrote nothing
    // left it empty.
    if (!intermediate->has_content()) {
        return make_no_output_result(mode);
    }

    if (is_cancelled(control))
        return cancelled();
    if (control)
        control->report("fitting", overall_percent("fitting", 0));
    auto final_path = fit_and_encode(intermediate_path, request,
                                     expected_intermediate(input_size, request.scale), control);
    if (!final_path)
        return make_error(final_path.error());
    intermediate->remove();
    if (control)
        control->report("done", 100);

    imaging::Dimensions size;
    if (auto read_back = imaging::read_dimensions_from_file(*final_path))
        size = *read_back;
    return make_finished_result(valid_utf8(*final_path), size.width, size.height, mode);
}

} // namespace qm::upscaler
