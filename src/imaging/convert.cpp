// Colour type conversions to 8-bit RGB and RGBA, and rectangle copies. The
// conversions drop alpha without blending (the product's rule for JPEG output
// and fitting), expand grey to equal R, G, B and round 16-bit samples to 8.
#include "imaging/convert.hpp"

#include "imaging/codec_rows.hpp"

#include <cstring>
#include <string>

namespace qm::imaging {

namespace {

Result<Image> to_8bit(const Image& image, ColorType target) {
    auto created = Image::create(image.width(), image.height(), target);
    if (!created)
        return created;
    if (image.color_type() == target) {
        if (!image.bytes().empty())
            std::memcpy(created->bytes().data(), image.bytes().data(), image.bytes().size());
    } else {
        // The row conversions the decoders and the tiled upscaler use too.
        const auto convert_row = target == ColorType::rgb8 ? row_to_rgb8 : row_to_rgba8;
        for (std::uint32_t y = 0; y < image.height(); ++y)
            convert_row(image.color_type(), SampleOrder::native, image.row(y), created->row(y),
                        image.width());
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
