// Internals of source-over compositing shared by composite.cpp, its SIMD
// kernel (composite_simd.cpp) and the tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::imaging::detail {

// Blends `pixels` RGBA8 pixels of `top` onto `canvas` in place, each by the
// full rule (alpha 0 keeps, alpha 255 replaces, otherwise the single-precision
// formula with truncation). The two engines give the same bytes; the scalar
// one is the plain statement of the rule.
void blend_span_scalar(std::uint8_t* canvas, const std::uint8_t* top, std::size_t pixels);
void blend_span_simd(std::uint8_t* canvas, const std::uint8_t* top, std::size_t pixels);

} // namespace qm::imaging::detail
