// Allocation of image buffers with overflow checks.
#include "imaging/image.hpp"

#include <limits>
#include <new>
#include <stdexcept>
#include <string>

namespace qm::imaging {

std::optional<std::uint64_t> checked_image_bytes(std::uint64_t width, std::uint64_t height,
                                                 ColorType type) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t bpp = bytes_per_pixel(type);
    if (width != 0 && height > max / width) return std::nullopt;
    const std::uint64_t pixels = width * height;
    if (pixels != 0 && bpp > max / pixels) return std::nullopt;
    return pixels * bpp;
}

Result<Image> Image::create(std::uint32_t width, std::uint32_t height, ColorType type) {
    const auto total = checked_image_bytes(width, height, type);
    if (!total || *total > std::numeric_limits<std::size_t>::max() / 2)
        return make_error("Image dimensions are too large");
    try {
        std::vector<std::uint8_t> data(static_cast<std::size_t>(*total));
        return Image(width, height, type, std::move(data));
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory allocating a " + std::to_string(width) + " x " +
                          std::to_string(height) + " image");
    } catch (const std::length_error&) {
        return make_error("Image dimensions are too large");
    }
}

} // namespace qm::imaging
