// Finding the models folder and running the neural upscaler program. Nothing
// is cached: each attempt searches again and starts a new process.
#include "upscaler/neural_upscaler.hpp"

#include "common/utf8.hpp"
#include "platform/process_runner.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <sys/stat.h>

namespace qm::upscaler {
namespace {

// The development tree's models folder as seen from a sibling folder of the
// default build folder, where the build copies the fetched model files.
constexpr std::string_view dev_models_dir = "../build/models";
constexpr std::string_view system_models_dir = "/opt/realesrgan/models";

bool metadata_readable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string join(std::string dir, std::string_view name) {
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    dir += name;
    return dir;
}

bool is_valid_utf8(const std::string& text) {
    return valid_utf8(text) == text;
}

} // namespace

std::vector<std::string> models_dir_candidates(const platform::AppHandle& app) {
    std::vector<std::string> candidates;
    if (auto resources = app.resource_dir())
        candidates.push_back(join(*resources, "models"));
    candidates.emplace_back(dev_models_dir);
    candidates.emplace_back(system_models_dir);
    candidates.emplace_back("models");
    return candidates;
}

Result<std::string> find_models_dir(const platform::AppHandle& app) {
    for (auto& candidate : models_dir_candidates(app))
        if (metadata_readable(candidate))
            return std::move(candidate);
    return make_error("no models folder found");
}

std::vector<std::string> installed_models(const platform::AppHandle& app) {
    std::vector<std::string> names;
    auto dir = find_models_dir(app);
    if (!dir)
        return names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(*dir, error)) {
        const auto& path = entry.path();
        if (path.extension() != ".param")
            continue;
        auto weights = path;
        weights.replace_extension(".bin");
        if (std::filesystem::is_regular_file(weights, error))
            names.push_back(path.stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> neural_upscaler_arguments(const std::string& input_path,
                                                   const std::string& intermediate_path,
                                                   const std::string& model, std::uint8_t scale,
                                                   const std::string& models_dir) {
    return {"-i", input_path, "-o", intermediate_path,
            "-n", model,      "-s", std::to_string(scale),
            "-m", models_dir, "-f", "png"};
}

std::optional<double> parse_progress_line(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    if (line.size() < 2 || line.back() != '%')
        return std::nullopt;
    line.remove_suffix(1);
    double value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc{} || end != line.data() + line.size() || !(value >= 0 && value <= 100))
        return std::nullopt;
    return value;
}

Result<void> run_neural_upscaler(const platform::AppHandle& app, const std::string& input_path,
                                 const std::string& intermediate_path, const std::string& model,
                                 std::uint8_t scale, RunControl* control) {
    auto models = find_models_dir(app);
    if (!models)
        return make_error("models/ Ordner nicht gefunden");

    auto dir = app.executable_dir();
    if (!dir)
        return make_error("Sidecar nicht gefunden: " + dir.error());
    const std::string program = join(*dir, neural_program_name);

    // The folders are handed over as text; bytes that are not UTF-8 would
    // reach the program altered, so such a path is refused instead.
    for (const std::string& path : {std::cref(intermediate_path), std::cref(*models)}) {
        if (!is_valid_utf8(path))
            return make_error("Engine-Fehler: path is not valid UTF-8: " + valid_utf8(path));
    }

    platform::RunOptions options;
    options.environment = app.environment().variables;
    options.quiet_limit = neural_quiet_limit;
    options.should_stop = [control] { return control && control->cancelled(); };
    options.on_stderr_line = [control](std::string_view line) {
        if (!control)
            return;
        if (auto percent = parse_progress_line(line))
            control->report("gpu", overall_percent("gpu", *percent));
    };
    if (control && control->cancelled())
        return make_error(std::string(cancelled_text));
    auto run = platform::run_process(
        program, neural_upscaler_arguments(input_path, intermediate_path, model, scale, *models),
        options);
    if (!run)
        return make_error("Engine-Fehler: " + run.error());
    if (run->stopped)
        return make_error(std::string(cancelled_text));
    if (run->timed_out)
        return make_error("Real-ESRGAN Fehler: no output for " +
                          std::to_string(neural_quiet_limit.count()) + " min, stopped");
    if (run->succeeded())
        return {};
    return make_error("Real-ESRGAN Fehler: " + run->stderr_text);
}

} // namespace qm::upscaler
