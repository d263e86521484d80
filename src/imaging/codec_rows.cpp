// Row conversions to rgb8 and rgba8. The two conversions that carry whole
// enlarged photos (RGBA to RGB when the intermediate is read back, RGB to
// RGBA when tiles land on the canvas) move four pixels per step through
// 64-bit words; the rest take one pixel at a time.
#include "imaging/codec_rows.hpp"

#include "imaging/convert.hpp"

#include <bit>
#include <cstring>

namespace qm::imaging {

namespace {

template <SampleOrder order> std::uint8_t load_sample16(const std::uint8_t* p) {
    if constexpr (order == SampleOrder::big_endian) {
        return scale_16_to_8(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
    } else {
        std::uint16_t v = 0;
        std::memcpy(&v, p, 2); // rows need not be aligned
        return scale_16_to_8(v);
    }
}

template <unsigned sample_bytes, SampleOrder order> std::uint8_t load(const std::uint8_t* p) {
    if constexpr (sample_bytes == 1)
        return *p;
    else
        return load_sample16<order>(p);
}

template <unsigned sample_bytes, SampleOrder order, unsigned in_channels, unsigned out_channels>
void convert(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    constexpr bool grey = in_channels <= 2;
    constexpr bool source_alpha = in_channels == 2 || in_channels == 4;
    constexpr unsigned step = in_channels * sample_bytes;
    for (std::size_t x = 0; x < width; ++x, in += step, out += out_channels) {
        if constexpr (grey) {
            out[0] = out[1] = out[2] = load<sample_bytes, order>(in);
        } else {
            out[0] = load<sample_bytes, order>(in);
            out[1] = load<sample_bytes, order>(in + sample_bytes);
            out[2] = load<sample_bytes, order>(in + 2 * sample_bytes);
        }
        if constexpr (out_channels == 4)
            out[3] = source_alpha ? load<sample_bytes, order>(in + (in_channels - 1) * sample_bytes)
                                  : 255;
    }
}

// RGBA to RGB, four pixels (16 bytes in, 12 out) per step.
void rgba8_to_rgb8(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    std::size_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        for (; x + 4 <= width; x += 4, in += 16, out += 12) {
            std::uint64_t a = 0, b = 0;
            std::memcpy(&a, in, 8);
            std::memcpy(&b, in + 8, 8);
            const std::uint64_t p0 = a & 0xffffff, p1 = (a >> 32) & 0xffffff;
            const std::uint64_t p2 = b & 0xffffff, p3 = (b >> 32) & 0xffffff;
            const std::uint64_t low = p0 | (p1 << 24) | (p2 << 48);
            const auto high = static_cast<std::uint32_t>((p2 >> 16) | (p3 << 8));
            std::memcpy(out, &low, 8);
            std::memcpy(out + 8, &high, 4);
        }
    }
    convert<1, SampleOrder::native, 4, 3>(in, out, width - x);
}

// RGB to RGBA with alpha 255, four pixels (12 bytes in, 16 out) per step.
void rgb8_to_rgba8(const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    std::size_t x = 0;
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint32_t opaque = 0xff000000u;
        for (; x + 4 <= width; x += 4, in += 12, out += 16) {
            std::uint64_t low = 0;
            std::uint32_t high = 0;
            std::memcpy(&low, in, 8);
            std::memcpy(&high, in + 8, 4);
            const std::uint64_t p0 = (low & 0xffffff) | opaque;
            const std::uint64_t p1 = ((low >> 24) & 0xffffff) | opaque;
            const std::uint64_t p2 = ((low >> 48) | (std::uint64_t{high & 0xff} << 16)) | opaque;
            const std::uint64_t p3 = (high >> 8) | opaque;
            const std::uint64_t a = p0 | (p1 << 32), b = p2 | (p3 << 32);
            std::memcpy(out, &a, 8);
            std::memcpy(out + 8, &b, 8);
        }
    }
    convert<1, SampleOrder::native, 3, 4>(in, out, width - x);
}

template <unsigned out_channels, SampleOrder order>
void convert_row(ColorType type, const std::uint8_t* in, std::uint8_t* out, std::size_t width) {
    // A row of an empty image may come with null pointers, which memcpy must
    // not be given even for no bytes.
    if (width == 0)
        return;
    switch (type) {
    case ColorType::grey8:
        return convert<1, order, 1, out_channels>(in, out, width);
    case ColorType::grey_alpha8:
        return convert<1, order, 2, out_channels>(in, out, width);
    case ColorType::rgb8:
        if constexpr (out_channels == 3)
            std::memcpy(out, in, width * 3);
        else
            rgb8_to_rgba8(in, out, width);
        return;
    case ColorType::rgba8:
        if constexpr (out_channels == 4)
            std::memcpy(out, in, width * 4);
        else
            rgba8_to_rgb8(in, out, width);
        return;
    case ColorType::grey16:
        return convert<2, order, 1, out_channels>(in, out, width);
    case ColorType::grey_alpha16:
        return convert<2, order, 2, out_channels>(in, out, width);
    case ColorType::rgb16:
        return convert<2, order, 3, out_channels>(in, out, width);
    case ColorType::rgba16:
        return convert<2, order, 4, out_channels>(in, out, width);
    }
}

} // namespace

void row_to_rgb8(ColorType type, SampleOrder order, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t width) {
    if (order == SampleOrder::big_endian)
        convert_row<3, SampleOrder::big_endian>(type, in, out, width);
    else
        convert_row<3, SampleOrder::native>(type, in, out, width);
}

void row_to_rgba8(ColorType type, SampleOrder order, const std::uint8_t* in, std::uint8_t* out,
                  std::size_t width) {
    if (order == SampleOrder::big_endian)
        convert_row<4, SampleOrder::big_endian>(type, in, out, width);
    else
        convert_row<4, SampleOrder::native>(type, in, out, width);
}

} // namespace qm::imaging
