// The command bodies that need no window (copy_file, detect_gpu,
// get_gpu_info, upscale_image, upscale_batch), reachable by name with the
// dispatcher's argument reading and error texts. Shared by the window's
// dispatcher and the headless `quillmere-engine`.
#pragma once

#include "common/result.hpp"
#include "shell/platform/app_handle.hpp"
#include "upscaler/batch.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace qm::upscaler {

// The command's JSON answer as text, or its error text (argument errors
// included). Nothing when `name` is no command that runs without a window:
// the caller answers "command {} not found" or runs its own chooser. Runs on
// the calling thread; `progress` is reported for upscale_batch only.
std::optional<Result<std::string>> run_headless_command(const platform::AppHandle& app,
                                                        std::string_view name,
                                                        std::string_view args_json,
                                                        const BatchProgress& progress = {});

} // namespace qm::upscaler
