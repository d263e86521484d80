// Finding the models folder and running the neural upscaler program. Nothing
// is cached: each attempt searches again and starts a new process.
#include "upscaler/neural_upscaler.hpp"

#include "shell/platform/process_runner.hpp"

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
    return platform::valid_utf8(text) == text;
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

std::vector<std::string> neural_upscaler_arguments(const std::string& input_path,
                                                   const std::string& intermediate_path,
                                                   const std::string& model, std::uint8_t scale,
                                                   const std::string& models_dir) {
    return {"-i", input_path, "-o", intermediate_path,
            "-n", model,      "-s", std::to_string(scale),
            "-m", models_dir, "-f", "png"};
}

Result<void> run_neural_upscaler(const platform::AppHandle& app, const std::string& input_path,
                                 const std::string& intermediate_path, const std::string& model,
                                 std::uint8_t scale) {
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
            return make_error("Engine-Fehler: path is not valid UTF-8: " +
                              platform::valid_utf8(path));
    }

    auto run = platform::run_process(
        app, program,
        neural_upscaler_arguments(input_path, intermediate_path, model, scale, *models));
    if (!run)
        return make_error("Engine-Fehler: " + run.error());
    if (run->succeeded())
        return {};
    return make_error("Real-ESRGAN Fehler: " + run->stderr_text);
}

} // namespace qm::upscaler
