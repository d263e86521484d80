// Source-over compositing of 8-bit RGBA images. Any thread.
#pragma once

#include "imaging/image.hpp"

#include <cstdint>

namespace qm::imaging {

// Places `top` (rgba8) onto `canvas` (rgba8) with its top-left corner at
// (x, y), clipped to the canvas. Alpha 0 leaves the canvas, alpha 255
// replaces, otherwise the single-precision source-over formula with truncation:
// with every channel divided by 255, a = a_c + a_t − a_c·a_t (a = 0 leaves the
// canvas), colour = (c_t·a_t + (c_c·a_c)·(1 − a_t)) / a, and each channel is
// stored as 255 · value truncated toward zero. Any other colour type on either
// side draws nothing.
void overlay(Image& canvas, const Image& top, std::int64_t x, std::int64_t y);

} // namespace qm::imaging
