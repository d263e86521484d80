// Colour type conversions and sub-image copies. Any thread.
#pragma once

#include "common/result.hpp"
#include "imaging/image.hpp"

#include <cstdint>

namespace qm::imaging {

// 16-bit samples are scaled to 8 bits by rounding v * 255 / 65535.
inline std::uint8_t scale_16_to_8(std::uint16_t v) {
    return static_cast<std::uint8_t>((std::uint32_t{v} * 255u + 32767u) / 65535u);
}

// Alpha dropped without blending, grey expanded to equal R, G, B.
Result<Image> to_rgb8(const Image& image);
// A missing alpha becomes 255, grey expanded to equal R, G, B.
Result<Image> to_rgba8(const Image& image);

// Copies the rectangle (x, y, width, height), which must lie inside the image,
// in the image's own colour type.
Result<Image> crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height);

} // namespace qm::imaging
