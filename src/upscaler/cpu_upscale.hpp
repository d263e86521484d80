// The processor-only engine: decode, enlarge tile by tile with Lanczos3,
// composite onto a transparent RGBA canvas and write it as a PNG intermediate.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <string>

namespace qm::upscaler {

inline constexpr std::uint32_t cpu_tile_size = 512;

// Error texts: "Datei lesen fehlgeschlagen: {}", "Bild laden fehlgeschlagen: {}",
// "Bild vergrößern fehlgeschlagen: {}" (canvas too large or out of memory),
// "Speichern fehlgeschlagen: {}". Tiles are enlarged on all cores; the bytes
// equal a one-by-one run. Any thread.
Result<void> cpu_upscale(const std::string& input_path, const std::string& intermediate_path,
                         std::uint8_t factor);

} // namespace qm::upscaler
