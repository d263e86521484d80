// The processor-only engine: decode, enlarge tile by tile with Lanczos3,
// composite onto a transparent RGBA canvas and write it as a PNG intermediate.
#pragma once

#include "common/result.hpp"
#include "imaging/codec.hpp"
#include "imaging/image.hpp"
#include "upscaler/run_control.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qm::upscaler {

inline constexpr std::uint32_t cpu_tile_size = 512;

// Error texts: "Datei lesen fehlgeschlagen: {}", "Bild laden fehlgeschlagen: {}",
// "Bild vergrößern fehlgeschlagen: {}" (canvas too large or out of memory),
// "Speichern fehlgeschlagen: {}". Tiles are enlarged on all cores; the bytes
// equal a one-by-one run. Any thread.
// `admit`, when given, is asked with the decoded source's size before the
// canvas is allocated; a text it returns ends the call with that text (the
// job does not fit in memory). The decoder's own refusals come first.
// With a `control`, the tiles done are reported (stage "cpu", then "saving")
// and a cancel stops the work at the next strip with the error "cancelled",
// writing nothing.
using AdmitJob = std::function<std::optional<std::string>(imaging::Dimensions)>;
Result<void> cpu_upscale(const std::string& input_path, const std::string& intermediate_path,
                         std::uint8_t factor, const AdmitJob& admit = {},
                         RunControl* control = nullptr);

// The steps of cpu_upscale after decoding, on their own (for measuring them):
// the RGBA8 canvas of `source` enlarged tile by tile (errors without the
// "Bild vergrößern fehlgeschlagen: " label), and writing it as the
// intermediate PNG (errors without "Speichern fehlgeschlagen: "). Any thread.
Result<imaging::Image> upscale_tiles(const imaging::Image& source, std::uint8_t factor,
                                     RunControl* control = nullptr);
Result<void> write_intermediate(const imaging::Image& canvas, const std::string& path);

} // namespace qm::upscaler
