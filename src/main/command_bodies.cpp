// The engine's command bodies: copy_file, GPU detection and the two upscale
// runs, wired to the upscaler layer. The choosers need a display, which the
// engine never has, so here they answer as the window's do when the toolkit
// cannot be initialised: cancelled.
#include "main/dispatcher.hpp"

#include "platform/show_in_folder.hpp"

#include "upscaler/batch.hpp"
#include "upscaler/copy_file.hpp"
#include "upscaler/gpu_detection.hpp"
#include "upscaler/hidden_result.hpp"
#include "upscaler/neural_upscaler.hpp"
#include "upscaler/pipeline.hpp"

namespace qm::app {

CommandBodies engine_bodies() {
    CommandBodies bodies;
    bodies.copy_file = [](const std::string& src, const std::string& dst) {
        return upscaler::copy_file(src, dst);
    };
    bodies.detect_gpu = [](const platform::AppHandle& app) { return upscaler::detect_gpu(app); };
    bodies.get_gpu_info = [](const platform::AppHandle& app) { return upscaler::probe_gpu(app); };
    bodies.open_files_dialog = [] { return std::vector<std::string>{}; };
    bodies.open_folder_dialog = [] { return std::optional<std::string>{}; };
    bodies.save_file_dialog = [](const std::string&) { return std::optional<std::string>{}; };
    bodies.upscale_image = [](const platform::AppHandle& app, upscaler::UpscaleRequest request,
                              upscaler::RunControl& control) {
        control.begin_item(0, 1, request.input_path);
        return upscaler::upscale_single_image(app, std::move(request), &control);
    };
    bodies.upscale_batch = [](const platform::AppHandle& app, const upscaler::BatchRequest& request,
                              upscaler::RunControl& control) {
        return upscaler::upscale_batch(app, request, {}, &control);
    };
    bodies.list_models = [](const platform::AppHandle& app) {
        return upscaler::installed_models(app);
    };
    bodies.discard_result = [](const platform::AppHandle& app, const std::string& path) {
        return upscaler::discard_hidden_result(app, path);
    };
    bodies.show_in_folder = [](const std::string& path) { return platform::show_in_folder(path); };
    return bodies;
}

} // namespace qm::app
