// Image buffers: 8- and 16-bit grey, grey+alpha, RGB and RGBA, rows packed
// without padding. 16-bit samples are stored as native-endian uint16_t.
#pragma once

#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector> // not used here; files that include this header rely on it

namespace qm::imaging {

enum class ColorType : std::uint8_t {
    grey8,
    grey_alpha8,
    rgb8,
    rgba8,
    grey16,
    grey_alpha16,
    rgb16,
    rgba16,
};

constexpr unsigned channel_count(ColorType type) {
    switch (type) {
    case ColorType::grey8:
    case ColorType::grey16:
        return 1;
    case ColorType::grey_alpha8:
    case ColorType::grey_alpha16:
        return 2;
    case ColorType::rgb8:
    case ColorType::rgb16:
        return 3;
    case ColorType::rgba8:
    case ColorType::rgba16:
        return 4;
    }
    return 0;
}

// The type's name as written in code ("grey_alpha8", "rgb16"), for test
// labels, benchmark names and messages.
constexpr std::string_view color_type_name(ColorType type) {
    switch (type) {
    case ColorType::grey8:
        return "grey8";
    case ColorType::grey_alpha8:
        return "grey_alpha8";
    case ColorType::rgb8:
        return "rgb8";
    case ColorType::rgba8:
        return "rgba8";
    case ColorType::grey16:
        return "grey16";
    case ColorType::grey_alpha16:
        return "grey_alpha16";
    case ColorType::rgb16:
        return "rgb16";
    case ColorType::rgba16:
        return "rgba16";
    }
    return "?";
}

constexpr unsigned bytes_per_sample(ColorType type) {
    return type >= ColorType::grey16 ? 2 : 1;
}

constexpr unsigned bytes_per_pixel(ColorType type) {
    return channel_count(type) * bytes_per_sample(type);
}

constexpr bool has_alpha(ColorType type) {
    return type == ColorType::grey_alpha8 || type == ColorType::rgba8 ||
           type == ColorType::grey_alpha16 || type == ColorType::rgba16;
}

// Total bytes of a width × height image of this type, or nothing when the
// product does not fit in 64 bits.
std::optional<std::uint64_t> checked_image_bytes(std::uint64_t width, std::uint64_t height,
                                                 ColorType type);

class Image {
public:
    Image() = default;
    Image(const Image& other); // a deep copy; throws std::bad_alloc like any container
    Image& operator=(const Image& other);
    // The moved-from image is left empty (0 × 0).
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image() = default;

    // Allocates a zero-filled image. Fails with a text (never aborts) when the
    // size overflows or the memory cannot be had. Any thread.
    static Result<Image> create(std::uint32_t width, std::uint32_t height, ColorType type);

    // As create(), but the bytes are left as the allocator hands them out: for
    // buffers that the caller overwrites completely before anything reads
    // them (decoders, conversions, tiles that cover a canvas). Saves a pass
    // over the memory and lets the pages be first touched by the threads that
    // fill them. Any thread.
    static Result<Image> create_uninitialized(std::uint32_t width, std::uint32_t height,
                                              ColorType type);

    std::uint32_t width() const { return m_width; }
    std::uint32_t height() const { return m_height; }
    ColorType color_type() const { return m_type; }
    bool empty() const { return m_width == 0 || m_height == 0; }
    std::size_t row_bytes() const { return std::size_t{m_width} * bytes_per_pixel(m_type); }

    std::span<std::uint8_t> bytes() { return {m_data.get(), m_size}; }
    std::span<const std::uint8_t> bytes() const { return {m_data.get(), m_size}; }
    std::uint8_t* row(std::uint32_t y) { return m_data.get() + y * row_bytes(); }
    const std::uint8_t* row(std::uint32_t y) const { return m_data.get() + y * row_bytes(); }

    template <typename T> T* row_as(std::uint32_t y) { return reinterpret_cast<T*>(row(y)); }
    template <typename T> const T* row_as(std::uint32_t y) const {
        return reinterpret_cast<const T*>(row(y));
    }

private:
    static Result<Image> allocate(std::uint32_t width, std::uint32_t height, ColorType type,
                                  bool zero_filled);

    std::uint32_t m_width = 0;
    std::uint32_t m_height = 0;
    ColorType m_type = ColorType::rgba8;
    // Plain new[]: an unneeded value-initialisation of a 144 MB canvas costs a
    // whole pass over memory that is overwritten anyway.
    std::unique_ptr<std::uint8_t[]> m_data;
    std::size_t m_size = 0; // bytes of pixels
};

} // namespace qm::imaging
