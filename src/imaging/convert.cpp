// Colour type conversions to 8-bit RGB and RGBA, and rectangle copies. The
// conversions drop alpha without blending (the product's rule for JPEG output
// and fitting), expand grey to equal R, G, B and round 16-bit samples to 8.
#include "imaging/convert.hpp"

#include <cstring>
#include <string>

namespace qm::imaging {

namespace {

inline std::uint8_t to8(std::uint8_t v) {
    return v;
}
inline std::uint8_t to8(std::uint16_t v) {
    return scale_16_to_8(v);
}

// One row: `in_channels` samples of type Sample per pixel in, 3 or 4 bytes out.
// Grey (1 or 2 channels) is expanded; a missing alpha becomes 255.
template <typename Sample, unsigned in_channels, unsigned out_channels>
void convert_row(const std::uint8_t* in_bytes, std::uint8_t* out, std::size_t width) {
    constexpr bool grey = in_channels <= 2;
    constexpr bool source_alpha = in_channels == 2 || in_channels == 4;
    for (std::size_t x = 0; x < width;
         ++x, in_bytes += in_channels * sizeof(Sample), out += out_channels) {
        Sample px[in_channels];
        std::memcpy(px, in_bytes, sizeof px); // 16-bit rows need not be aligned
        if constexpr (grey) {
            out[0] = out[1] = out[2] = to8(px[0]);
        } else {
            out[0] = to8(px[0]);
            out[1] = to8(px[1]);
            out[2] = to8(px[2]);
        }
        if constexpr (out_channels == 4)
            out[3] = source_alpha ? to8(px[in_channels - 1]) : 255;
    }
}

template <unsigned out_channels> void convert_image(const Image& image, Image& out) {
    using Row = void (*)(const std::uint8_t*, std::uint8_t*, std::size_t);
    Row row = nullptr;
    switch (image.color_type()) {
    case ColorType::grey8:
        row = convert_row<std::uint8_t, 1, out_channels>;
        break;
    case ColorType::grey_alpha8:
        row = convert_row<std::uint8_t, 2, out_channels>;
        break;
    case ColorType::rgb8:
        row = convert_row<std::uint8_t, 3, out_channels>;
        break;
    case ColorType::rgba8:
        row = convert_row<std::uint8_t, 4, out_channels>;
        break;
    case ColorType::grey16:
        row = convert_row<std::uint16_t, 1, out_channels>;
        break;
    case ColorType::grey_alpha16:
        row = convert_row<std::uint16_t, 2, out_channels>;
        break;
    case ColorType::rgb16:
        row = convert_row<std::uint16_t, 3, out_channels>;
        break;
    case ColorType::rgba16:
        row = convert_row<std::uint16_t, 4, out_channels>;
        break;
    }
    for (std::uint32_t y = 0; y < image.height(); ++y)
        row(image.row(y), out.row(y), image.width());
}

Result<Image> to_8bit(const Image& image, ColorType target) {
    auto created = Image::create(image.width(), image.height(), target);
    if (!created)
        return created;
    if (image.color_type() == target) {
        if (!image.bytes().empty())
            std::memcpy(created->bytes().data(), image.bytes().data(), image.bytes().size());
    } else if (target == ColorType::rgb8) {
        convert_image<3>(image, *created);
    } else {
        convert_image<4>(image, *created);
    }
    return created;
}

} // namespace

Result<Image> to_rgb8(const Image& image) {
    return to_8bit(image, ColorType::rgb8);
}

Result<Image> to_rgba8(const Image& image) {
    return to_8bit(image, ColorType::rgba8);
}

Result<Image> crop(const Image& image, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                   std::uint32_t height) {
    // 64-bit sums: x + width must not wrap around.
    if (std::uint64_t{x} + width > image.width() || std::uint64_t{y} + height > image.height())
        return make_error(
            "Crop rectangle " + std::to_string(width) + " x " + std::to_string(height) + " at (" +
            std::to_string(x) + ", " + std::to_string(y) + ") lies outside the " +
            std::to_string(image.width()) + " x " + std::to_string(image.height()) + " image");
    auto created = Image::create(width, height, image.color_type());
    if (!created)
        return created;
    const std::size_t bpp = bytes_per_pixel(image.color_type());
    const std::size_t row_bytes = created->row_bytes();
    if (row_bytes == 0)
        return created;
    for (std::uint32_t row = 0; row < height; ++row)
        std::memcpy(created->row(row), image.row(y + row) + x * bpp, row_bytes);
    return created;
}

} // namespace qm::imaging
