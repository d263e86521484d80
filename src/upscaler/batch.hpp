// upscale_batch: one output folder, one output per input, inputs strictly in
// order; a failing input becomes a failure entry and the batch goes on.
#pragma once

#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "upscaler/records.hpp"
#include "upscaler/run_control.hpp"

#include <functional>
#include <string>

namespace qm::upscaler {

// Called after each input with its index, the total and its entry.
using BatchProgress = std::function<void(std::size_t, std::size_t, const UpscaleResult&)>;

// "{stem}_{suffix}.{ext}" for one input.
std::string batch_output_name(const std::string& input_path, const BatchRequest& request);

// Fails with "Output-Ordner Fehler: {}", or before anything is touched when a
// path holds U+0000. Two inputs that would share an output path do not
// overwrite each other: the later one gets "_2", "_3", … after the suffix;
// so does a name that leads to one of the batch's inputs (compared as
// files, by device and inode), so a batch never writes over its own input. With a `control`, each
// image's progress and each finished entry are reported; a cancel stops the current image as
// upscale_single_image does and starts no further one: the batch fails with
// "cancelled", and the entries finished before stay. Any thread; occupies it
// for the whole batch.
Result<BatchResult> upscale_batch(const platform::AppHandle& app, const BatchRequest& request,
                                  const BatchProgress& progress = {},
                                  RunControl* control = nullptr);

} // namespace qm::upscaler
