// Source-over compositing of 8-bit RGBA in single precision. Long runs of
// opaque top pixels are copied and long runs of fully transparent ones skipped
// without any arithmetic (the results the rule's own shortcuts give); the
// pixels in between go through the SIMD blend, which applies the whole rule
// lane by lane.
#include "imaging/composite.hpp"

#include "imaging/composite_internal.hpp"

#include <algorithm>
#include <cstring>

namespace qm::imaging {

namespace detail {

namespace {

std::uint8_t to_channel(float value) {
    // Truncation toward zero; the clamp only guards against a value that
    // rounding pushed a hair past 255 (and a NaN, which cannot occur).
    const float scaled = 255.0f * value;
    if (!(scaled > 0.0f))
        return 0;
    if (scaled >= 255.0f)
        return 255;
    return static_cast<std::uint8_t>(scaled);
}

void blend_pixel(std::uint8_t* canvas, const std::uint8_t* top) {
    if (top[3] == 0)
        return;
    if (top[3] == 255) {
        std::memcpy(canvas, top, 4);
        return;
    }
    const float at = static_cast<float>(top[3]) / 255.0f;
    const float ac = static_cast<float>(canvas[3]) / 255.0f;
    const float a = ac + at - ac * at;
    if (a == 0.0f)
        return;
    std::uint8_t result[4];
    for (int i = 0; i < 3; ++i) {
        const float ct = static_cast<float>(top[i]) / 255.0f;
        const float cc = static_cast<float>(canvas[i]) / 255.0f;
        const float colour = (ct * at + (cc * ac) * (1.0f - at)) / a;
        result[i] = to_channel(colour);
    }
    result[3] = to_channel(a);
    std::memcpy(canvas, result, 4);
}

} // namespace

void blend_span_scalar(std::uint8_t* canvas, const std::uint8_t* top, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i)
        blend_pixel(canvas + i * 4, top + i * 4);
}

} // namespace detail

namespace {

// Runs of one extreme alpha at least this long are copied or skipped as a
// whole; shorter ones ride along in the SIMD blend.
constexpr std::size_t min_run = 16;

std::size_t run_end(const std::uint8_t* top, std::size_t from, std::size_t pixels,
                    std::uint8_t alpha) {
    std::size_t end = from + 1;
    while (end < pixels && top[end * 4 + 3] == alpha)
        ++end;
    return end;
}

void overlay_row(std::uint8_t* canvas, const std::uint8_t* top, std::size_t pixels) {
    std::size_t i = 0;
    while (i < pixels) {
        const std::uint8_t alpha = top[i * 4 + 3];
        if (alpha == 0 || alpha == 255) {
            const std::size_t end = run_end(top, i, pixels, alpha);
            if (end - i >= min_run || end == pixels) {
                if (alpha == 255)
                    std::memcpy(canvas + i * 4, top + i * 4, (end - i) * 4);
                i = end;
                continue;
            }
        }
        // A mixed stretch: up to the next long run of 0 or 255.
        std::size_t j = i;
        while (j < pixels) {
            const std::uint8_t a = top[j * 4 + 3];
            if (a != 0 && a != 255) {
                ++j;
                continue;
            }
            const std::size_t end = run_end(top, j, pixels, a);
            if (end - j >= min_run)
                break;
            j = end;
        }
        detail::blend_span_simd(canvas + i * 4, top + i * 4, j - i);
        i = j;
    }
}

} // namespace

void overlay(Image& canvas, const Image& top, std::int64_t x, std::int64_t y) {
    if (canvas.color_type() != ColorType::rgba8 || top.color_type() != ColorType::rgba8)
        return;
    // Off the canvas to the right or below; this also keeps the sums below
    // from overflowing.
    if (x >= std::int64_t{canvas.width()} || y >= std::int64_t{canvas.height()})
        return;
    const std::int64_t x0 = std::max<std::int64_t>(x, 0);
    const std::int64_t y0 = std::max<std::int64_t>(y, 0);
    const std::int64_t x1 = std::min<std::int64_t>(x + std::int64_t{top.width()}, canvas.width());
    const std::int64_t y1 = std::min<std::int64_t>(y + std::int64_t{top.height()}, canvas.height());
    if (x0 >= x1 || y0 >= y1)
        return;

    const auto pixels = static_cast<std::size_t>(x1 - x0);
    for (std::int64_t cy = y0; cy < y1; ++cy) {
        std::uint8_t* dst = canvas.row(static_cast<std::uint32_t>(cy)) + std::size_t(x0) * 4;
        const std::uint8_t* src =
            top.row(static_cast<std::uint32_t>(cy - y)) + std::size_t(x0 - x) * 4;
        overlay_row(dst, src, pixels);
    }
}

} // namespace qm::imaging
