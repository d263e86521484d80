// upscale_single_image: one request in, one finished file and its result out.
// Chooses the engine (forced CPU, no graphics, or the neural upscaler with one
// fallback to the CPU), fits and encodes. Before any upscale it makes sure
// the result can be written and the intermediate file has a place; the
// intermediate is removed when the run ends, whether it succeeded or not.
#pragma once

#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "upscaler/intermediate.hpp"
#include "upscaler/records.hpp"
#include "upscaler/run_control.hpp"

#include <cstdint>
#include <string>

namespace qm::upscaler {

// Any thread; occupies it for the whole run. Refuses paths holding U+0000,
// and first removes what killed runs left behind (see remove_leftovers).
// With a `control`, progress is reported as it happens; a cancel ends the
// neural program's process group or stops the CPU path at its next strip,
// removes the intermediate, writes no final file and fails with "cancelled"
// (a cancel that arrives while the final file is being written takes effect
// after it: that file is whole).
Result<UpscaleResult> upscale_single_image(const platform::AppHandle& app, UpscaleRequest request,
                                           RunControl* control = nullptr);

// The run itself, for callers that checked the paths and removed the
// leftovers once for many runs (the batch).
Result<UpscaleResult> upscale_prepared_image(const platform::AppHandle& app, UpscaleRequest request,
                                             RunControl* control = nullptr);

// Removes the intermediates in the temporary folder and the hidden
// ".{name}.{random}.tmp" files in `output_folder` whose owning run is gone.
// Never a live run's file, never a file that does not look like ours.
void remove_leftovers(const platform::AppHandle& app, const std::string& output_folder);

} // namespace qm::upscaler
