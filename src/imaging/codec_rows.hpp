// One row at a time, the conversions to 8-bit RGB and RGBA (alpha dropped
// without blending, grey expanded to equal R, G, B, a missing alpha becomes
// 255, 16-bit samples rounded to 8 bits): the one copy of them, which to_rgb8
// and to_rgba8 apply to every row of a whole image. Also for paths that never
// hold the whole source in the source's own type: the PNG reader's
// straight-to-RGB decode, and the tiled upscaler writing enlarged strips onto
// its canvas. Any thread.
#pragma once

#include "imaging/image.hpp"

#include <cstddef>
#include <cstdint>

namespace qm::imaging {

// How the 16-bit samples of a row are laid out: as in an Image, or as in a
// PNG file's rows.
enum class SampleOrder : std::uint8_t { native, big_endian };

// `width` pixels of `type` at `in` to packed rgb8 (3 bytes each) at `out`.
// `in` and `out` must not overlap.
void row_to_rgb8(ColorType type, SampleOrder order, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t width);

// `width` pixels of `type` at `in` to packed rgba8 (4 bytes each) at `out`.
void row_to_rgba8(ColorType type, SampleOrder order, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t width);

} // namespace qm::imaging
