// upscale_single_image: one request in, one finished file and its result out.
// Chooses the engine (forced CPU, no graphics, or the neural upscaler with one
// fallback to the CPU), fits and encodes, removes the intermediate file.
#pragma once

#include "common/result.hpp"
#include "shell/platform/app_handle.hpp"
#include "upscaler/records.hpp"

#include <cstdint>
#include <string>

namespace qm::upscaler {

// "qm_tmp_{ms}.png" in TMPDIR (from the handle's recorded environment) or
// /tmp. Within one process no two calls get the same name, even in the same
// millisecond: the number moves on to the next unused millisecond value.
std::string make_intermediate_path(const platform::AppHandle& app);

// Any thread; occupies it for the whole run.
Result<UpscaleResult> upscale_single_image(const platform::AppHandle& app, UpscaleRequest request);

} // namespace qm::upscaler
