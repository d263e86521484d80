// The eight EXIF orientations as pixel moves. For the shown pixel (x, y) the
// stored pixel is, with W × H the stored size:
//   1 (x, y)            2 (W-1-x, y)          3 (W-1-x, H-1-y)     4 (x, H-1-y)
//   5 (y, x)            6 (y, H-1-x)          7 (W-1-y, H-1-x)     8 (W-1-y, x)
// The side-swapping four are copied in square blocks so that both the reads
// and the writes stay within a few cache lines per row.
#include "imaging/orient.hpp"

#include <algorithm>
#include <cstring>

namespace qm::imaging {

namespace {

constexpr std::uint32_t block = 64;

void swap_pixels(std::uint8_t* a, std::uint8_t* b, std::size_t bpp) {
    for (std::size_t i = 0; i < bpp; ++i)
        std::swap(a[i], b[i]);
}

void mirror_rows(Image& image) {
    const std::size_t bpp = bytes_per_pixel(image.color_type());
    const std::uint32_t w = image.width();
    for (std::uint32_t y = 0; y < image.height(); ++y) {
        std::uint8_t* row = image.row(y);
        for (std::uint32_t x = 0; x < w / 2; ++x)
            swap_pixels(row + x * bpp, row + (w - 1 - x) * bpp, bpp);
    }
}

void flip_rows(Image& image) {
    const std::size_t bytes = image.row_bytes();
    const std::uint32_t h = image.height();
    for (std::uint32_t y = 0; y < h / 2; ++y)
        std::swap_ranges(image.row(y), image.row(y) + bytes, image.row(h - 1 - y));
}

// Values 5 to 8: the shown image is H × W.
Result<Image> swap_sides(const Image& stored, Orientation orientation) {
    const std::uint32_t w = stored.width();
    const std::uint32_t h = stored.height();
    auto shown = Image::create_uninitialized(h, w, stored.color_type());
    if (!shown)
        return shown;
    const std::size_t bpp = bytes_per_pixel(stored.color_type());
    const bool mirror_x = orientation == Orientation::transversed ||
                          orientation == Orientation::rotated_90_ccw; // source x = W-1-y
    const bool mirror_y = orientation == Orientation::rotated_90_cw ||
                          orientation == Orientation::transversed; // source y = H-1-x
    for (std::uint32_t y0 = 0; y0 < w; y0 += block) {
        for (std::uint32_t x0 = 0; x0 < h; x0 += block) {
            const std::uint32_t y1 = std::min(w, y0 + block);
            const std::uint32_t x1 = std::min(h, x0 + block);
            for (std::uint32_t y = y0; y < y1; ++y) {
                std::uint8_t* out = shown->row(y) + std::size_t{x0} * bpp;
                const std::uint32_t sx = mirror_x ? w - 1 - y : y;
                for (std::uint32_t x = x0; x < x1; ++x, out += bpp) {
                    const std::uint32_t sy = mirror_y ? h - 1 - x : x;
                    std::memcpy(out, stored.row(sy) + std::size_t{sx} * bpp, bpp);
                }
            }
        }
    }
    return shown;
}

} // namespace

Result<Image> orient_upright(Image image, Orientation orientation) {
    switch (orientation) {
    case Orientation::upright:
        return image;
    case Orientation::mirrored:
        mirror_rows(image);
        return image;
    case Orientation::rotated_180:
        mirror_rows(image);
        flip_rows(image);
        return image;
    case Orientation::flipped:
        flip_rows(image);
        return image;
    case Orientation::transposed:
    case Orientation::rotated_90_cw:
    case Orientation::transversed:
    case Orientation::rotated_90_ccw:
        break;
    }
    if (image.empty())
        return Image::create(image.height(), image.width(), image.color_type());
    return swap_sides(image, orientation);
}

} // namespace qm::imaging
