// Name → body for the commands that run without a window.
#include "upscaler/headless_commands.hpp"

#include "upscaler/command_args.hpp"
#include "upscaler/copy_file.hpp"
#include "upscaler/gpu_detection.hpp"
#include "upscaler/pipeline.hpp"

namespace qm::upscaler {

// The name is matched exactly. Each command reads its arguments first and returns their error text
// unchanged before it does any work; errors from the work itself are passed through the same way.
std::optional<Result<std::string>> run_headless_command(const platform::AppHandle& app,
                                                        std::string_view name,
                                                        std::string_view args_json,
                                                        const BatchProgress& progress) {
    if (name == "detect_gpu") return to_json(detect_gpu(app)).dump();
    if (name == "get_gpu_info") return to_json(probe_gpu(app)).dump();
    if (name == "copy_file") {
        auto args = read_copy_file_args(args_json);
        if (!args) return make_error(args.error());
        auto copied = copy_file(args->src, args->dst);
        if (!copied) return make_error(copied.error());
        // copy_file has no result value, so its success answer is the JSON literal null.
        return std::string("null");
    }
    if (name == "upscale_image") {
        auto request = read_upscale_image_args(args_json);
        if (!request) return make_error(request.error());
        auto result = upscale_single_image(app, std::move(*request));
        if (!result) return make_error(result.error());
        return to_json_text(*result);
    }
    if (name == "upscale_batch") {
        auto request = read_upscale_batch_args(args_json);
        if (!request) return make_error(request.error());
        // Only the batch receives `progress`; the other commands ignore it.
        auto result = upscale_batch(app, *request, progress);
        if (!result) return make_error(result.error());
        return to_json_text(*result);
    }
    // An unknown name is not an error here, so the caller can try its own commands before
    // answering.
    return std::nullopt;
}

} // namespace qm::upscaler
