// Separable resizing with the Lanczos3 and triangle filters, in exact single
// precision: vertical pass first into four-channel float rows, then horizontal,
// each channel (alpha too) on its own, results clamped and rounded half away
// from zero. SIMD with run-time dispatch; results do not depend on the CPU.
// Any thread.
#pragma once

#include "common/result.hpp"
#include "imaging/image.hpp"

#include <cstdint>

namespace qm::imaging {

enum class Filter : std::uint8_t { triangle, lanczos3 };

// Same size on both axes is a plain copy. Works on every colour type, keeping it.
Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter);

} // namespace qm::imaging
