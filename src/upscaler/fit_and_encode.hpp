// The last step of every upscale: name the final file after the output format,
// reopen the intermediate image, fit it into the target square and write the
// final JPEG or PNG.
#pragma once

#include "common/result.hpp"
#include "imaging/codec.hpp"
#include "imaging/image.hpp"
#include "upscaler/records.hpp"
#include "upscaler/run_control.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::upscaler {

// "png" when output_format is exactly "png", otherwise "jpg".
std::string_view output_extension(const std::optional<std::string>& output_format);

// Replaces the extension of the path's last component (the part after its last
// dot); a name without a dot, or whose only dot leads it, gets one appended.
std::string replace_extension(std::string_view path, std::string_view extension);

// Fits an 8-bit RGB image into t × t with the triangle filter.
Result<imaging::Image> fit_to_square(const imaging::Image& rgb, std::uint32_t target, FitMode mode);

// Writes PNG when the path's extension is exactly "png", else baseline JPEG at
// `quality`. The file appears whole or not at all: an earlier file at the path
// stays intact when writing fails, or when `control` is cancelled while the
// encoder runs (the answer is then `cancelled_text`).
Result<void> save_output(const imaging::Image& image, const std::string& path, std::uint8_t quality,
                         const RunControl* control = nullptr);

// Returns the final path, or "Format-Konvertierung: {}" / "Post-Processing: {}".
// The decoder's 512 MiB limit guards against hostile files; the engine's own
// intermediate is exempt from it when its header has exactly the size the
// engine was asked to produce (`expected`, in either orientation). Any thread.
// A fit into a square reads the intermediate from top to bottom, keeping only
// the rows the current band of the square needs (the CPU engine's stored
// intermediate; other files are decoded whole first), so that its memory is
// the square and a window, not the enlarged picture. With a `control`, the
// fit reports its progress (stage "fitting") and a cancel stops it at the
// next strip with the error "cancelled", leaving no final file.
Result<std::string> fit_and_encode(const std::string& intermediate_path,
                                   const UpscaleRequest& request,
                                   std::optional<imaging::Dimensions> expected = std::nullopt,
                                   RunControl* control = nullptr);

} // namespace qm::upscaler
