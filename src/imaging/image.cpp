// Allocation of image buffers with overflow checks. Buffers come from plain
// new[] so that an image that is about to be overwritten can skip its
// zero-fill (create_uninitialized).
#include "imaging/image.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace qm::imaging {

std::optional<std::uint64_t> checked_image_bytes(std::uint64_t width, std::uint64_t height,
                                                 ColorType type) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t bpp = bytes_per_pixel(type);
    if (width != 0 && height > max / width)
        return std::nullopt;
    const std::uint64_t pixels = width * height;
    if (pixels != 0 && bpp > max / pixels)
        return std::nullopt;
    return pixels * bpp;
}

Image::Image(const Image& other)
    : m_width(other.m_width), m_height(other.m_height), m_type(other.m_type),
      m_data(std::make_unique_for_overwrite<std::uint8_t[]>(other.m_size)), m_size(other.m_size) {
    if (m_size != 0)
        std::memcpy(m_data.get(), other.m_data.get(), m_size);
}

Image& Image::operator=(const Image& other) {
    if (this != &other)
        *this = Image(other);
    return *this;
}

Image::Image(Image&& other) noexcept
    : m_width(std::exchange(other.m_width, 0)), m_height(std::exchange(other.m_height, 0)),
      m_type(other.m_type), m_data(std::move(other.m_data)),
      m_size(std::exchange(other.m_size, 0)) {}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        m_width = std::exchange(other.m_width, 0);
        m_height = std::exchange(other.m_height, 0);
        m_type = other.m_type;
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

Result<Image> Image::allocate(std::uint32_t width, std::uint32_t height, ColorType type,
                              bool zero_filled) {
    const auto total = checked_image_bytes(width, height, type);
    if (!total || *total > std::numeric_limits<std::size_t>::max() / 2)
        return make_error("Image dimensions are too large");
    const auto size = static_cast<std::size_t>(*total);
    try {
        Image image;
        image.m_data = zero_filled ? std::make_unique<std::uint8_t[]>(size)
                                   : std::make_unique_for_overwrite<std::uint8_t[]>(size);
        image.m_size = size;
        image.m_width = width;
        image.m_height = height;
        image.m_type = type;
        return image;
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory allocating a " + std::to_string(width) + " x " +
                          std::to_string(height) + " image");
    } catch (const std::length_error&) {
        return make_error("Image dimensions are too large");
    }
}

Result<Image> Image::create(std::uint32_t width, std::uint32_t height, ColorType type) {
    return allocate(width, height, type, true);
}

Result<Image> Image::create_uninitialized(std::uint32_t width, std::uint32_t height,
                                          ColorType type) {
    return allocate(width, height, type, false);
}

} // namespace qm::imaging
