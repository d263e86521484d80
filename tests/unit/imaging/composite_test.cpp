// Source-over compositing: the two shortcuts, the single-precision formula
// with truncation (against an independent per-pixel statement of it, and the
// worked example of a faint pixel on transparent black), clipping at every
// edge, the opaque-run fast path giving the very bytes of the formula, and
// the SIMD blend against its scalar twin on every compiled target.
#include "imaging/composite.hpp"
#include "imaging/composite_internal.hpp"
#include "imaging/simd_targets.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace qm::imaging {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Image filled(std::uint32_t width, std::uint32_t height, Pixel pixel) {
    auto image = Image::create(width, height, ColorType::rgba8);
    EXPECT_TRUE(image.ok());
    for (std::size_t i = 0; i < image->bytes().size(); i += 4)
        for (std::size_t c = 0; c < 4; ++c)
            image->bytes()[i + c] = pixel[c];
    return std::move(*image);
}

Pixel pixel_at(const Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = image.row(y) + std::size_t{x} * 4;
    return {p[0], p[1], p[2], p[3]};
}

void set_pixel(Image& image, std::uint32_t x, std::uint32_t y, Pixel pixel) {
    std::uint8_t* p = image.row(y) + std::size_t{x} * 4;
    for (std::size_t c = 0; c < 4; ++c)
        p[c] = pixel[c];
}

// The rule written out once more, channel by channel, for comparison.
Pixel reference_blend(Pixel canvas, Pixel top) {
    if (top[3] == 0)
        return canvas;
    if (top[3] == 255)
        return top;
    const float at = float(top[3]) / 255.0f;
    const float ac = float(canvas[3]) / 255.0f;
    const float a = ac + at - ac * at;
    if (a == 0.0f)
        return canvas;
    Pixel out{};
    for (std::size_t c = 0; c < 3; ++c) {
        const float ct = float(top[c]) / 255.0f;
        const float cc = float(canvas[c]) / 255.0f;
        const float premultiplied = ct * at + cc * ac * (1.0f - at);
        out[c] = static_cast<std::uint8_t>(255.0f * (premultiplied / a));
    }
    out[3] = static_cast<std::uint8_t>(255.0f * a);
    return out;
}

TEST(Overlay, TransparentTopLeavesTheCanvas) {
    Image canvas = filled(3, 2, {10, 20, 30, 40});
    const Image top = filled(3, 2, {200, 100, 50, 0});
    overlay(canvas, top, 0, 0);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            EXPECT_EQ(pixel_at(canvas, x, y), (Pixel{10, 20, 30, 40}));
}

TEST(Overlay, OpaqueTopReplacesTheCanvas) {
    Image canvas = filled(3, 2, {10, 20, 30, 40});
    const Image top = filled(3, 2, {200, 100, 50, 255});
    overlay(canvas, top, 0, 0);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            EXPECT_EQ(pixel_at(canvas, x, y), (Pixel{200, 100, 50, 255}));
}

TEST(Overlay, FaintPixelOnTransparentBlackLosesOneToTruncation) {
    // a = 3/255; each colour is (c/255 · a) / a, a hair under c/255, so
    // 255 · it truncates to c − 1; the alpha 255 · (3/255) comes back as 3.
    Image canvas = filled(1, 1, {0, 0, 0, 0});
    overlay(canvas, filled(1, 1, {11, 22, 43, 3}), 0, 0);
    EXPECT_EQ(pixel_at(canvas, 0, 0), (Pixel{10, 21, 42, 3}));
}

TEST(Overlay, HalfTransparentOverOpaqueLosesAlphaToRounding) {
    // a_t = 128/255 over opaque white. In single precision
    // a = (1 + a_t) − a_t = 0.99999994, so the alpha truncates to 254; red is
    // (a_t + (1 − a_t)) / a, a hair above 1, held at 255; green is
    // (1 − a_t) / a = 0.49803922, exactly 127 after scaling.
    Image canvas = filled(1, 1, {255, 255, 255, 255});
    overlay(canvas, filled(1, 1, {255, 0, 0, 128}), 0, 0);
    EXPECT_EQ(pixel_at(canvas, 0, 0), (Pixel{255, 127, 127, 254}));
}

TEST(Overlay, EveryAlphaPairMatchesTheFormula) {
    // Canvas and top alpha over their whole range, colours varied: each pixel
    // against the rule stated independently above.
    std::mt19937 rng(5);
    Image canvas = filled(256, 256, {0, 0, 0, 0});
    Image top = filled(256, 256, {0, 0, 0, 0});
    std::vector<Pixel> before(256 * 256);
    for (std::uint32_t y = 0; y < 256; ++y) {
        for (std::uint32_t x = 0; x < 256; ++x) {
            const Pixel c{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()),
                          std::uint8_t(y)};
            const Pixel t{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()),
                          std::uint8_t(x)};
            set_pixel(canvas, x, y, c);
            set_pixel(top, x, y, t);
            before[y * 256 + x] = c;
        }
    }
    overlay(canvas, top, 0, 0);
    for (std::uint32_t y = 0; y < 256; ++y)
        for (std::uint32_t x = 0; x < 256; ++x)
            ASSERT_EQ(pixel_at(canvas, x, y),
                      reference_blend(before[y * 256 + x], pixel_at(top, x, y)))
                << "canvas alpha " << y << ", top alpha " << x;
}

TEST(Overlay, RunsOfOpaqueAndTransparentPixelsGiveTheFormulasBytes) {
    // Rows mixing long runs of 0 and 255 alpha with single partial pixels:
    // the run shortcuts must not shift or skip anything.
    std::mt19937 rng(9);
    Image canvas = filled(97, 13, {0, 0, 0, 0});
    Image top = filled(97, 13, {0, 0, 0, 0});
    std::vector<Pixel> expected(97 * 13);
    for (std::uint32_t y = 0; y < 13; ++y) {
        for (std::uint32_t x = 0; x < 97; ++x) {
            const Pixel c{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()),
                          std::uint8_t(rng())};
            const auto r = rng() % 10;
            const std::uint8_t alpha = r < 4 ? 255 : r < 8 ? 0 : std::uint8_t(rng());
            const Pixel t{std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng()), alpha};
            set_pixel(canvas, x, y, c);
            set_pixel(top, x, y, t);
            expected[y * 97 + x] = reference_blend(c, t);
        }
    }
    overlay(canvas, top, 0, 0);
    for (std::uint32_t y = 0; y < 13; ++y)
        for (std::uint32_t x = 0; x < 97; ++x)
            ASSERT_EQ(pixel_at(canvas, x, y), expected[y * 97 + x]) << x << "," << y;
}

TEST(OverlaySimd, MatchesTheScalarBlendOnEveryCompiledTarget) {
    // Every alpha on both sides, many colours, and span lengths that leave
    // each remainder of the vector length.
    std::mt19937 rng(13);
    std::vector<std::uint8_t> canvas(4 * 4099);
    std::vector<std::uint8_t> top(canvas.size());
    for (std::size_t i = 0; i < canvas.size(); ++i) {
        canvas[i] = std::uint8_t(rng());
        top[i] = std::uint8_t(rng());
    }
    for (std::size_t p = 0; p < 4099; ++p) {
        canvas[p * 4 + 3] = std::uint8_t(p % 256);
        top[p * 4 + 3] = std::uint8_t((p / 256 * 37 + p * 11) % 256);
    }
    std::vector<std::uint8_t> expected = canvas;
    detail::blend_span_scalar(expected.data(), top.data(), 4099);

    for (const std::int64_t target : detail::simd_targets()) {
        detail::set_simd_target_for_test(target);
        std::vector<std::uint8_t> got = canvas;
        detail::blend_span_simd(got.data(), top.data(), 4099);
        EXPECT_TRUE(got == expected) << detail::simd_target_name(target);
        for (std::size_t length = 0; length <= 33; ++length) {
            std::vector<std::uint8_t> part = canvas;
            std::vector<std::uint8_t> want = canvas;
            detail::blend_span_simd(part.data() + 4, top.data() + 4, length);
            detail::blend_span_scalar(want.data() + 4, top.data() + 4, length);
            ASSERT_TRUE(part == want) << detail::simd_target_name(target) << " " << length;
        }
        detail::set_simd_target_for_test(0);
    }
}

struct ClipCase {
    std::int64_t x;
    std::int64_t y;
};

class OverlayClipping : public ::testing::TestWithParam<ClipCase> {};

TEST_P(OverlayClipping, OnlyTheOverlapIsTouched) {
    const auto [ox, oy] = GetParam();
    Image canvas = filled(7, 5, {1, 2, 3, 4});
    Image top = filled(4, 3, {0, 0, 0, 255});
    // Each top pixel says where it came from.
    for (std::uint32_t y = 0; y < 3; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            set_pixel(top, x, y, {std::uint8_t(x), std::uint8_t(y), 99, 255});
    overlay(canvas, top, ox, oy);
    for (std::int64_t y = 0; y < 5; ++y) {
        for (std::int64_t x = 0; x < 7; ++x) {
            // Offsets far to the left or top never overlap, and x - ox would
            // overflow for INT64_MIN.
            const bool near = ox > -100 && oy > -100;
            const std::int64_t tx = near ? x - ox : -1;
            const std::int64_t ty = near ? y - oy : -1;
            const bool inside = tx >= 0 && tx < 4 && ty >= 0 && ty < 3;
            const Pixel want =
                inside ? Pixel{std::uint8_t(tx), std::uint8_t(ty), 99, 255} : Pixel{1, 2, 3, 4};
            EXPECT_EQ(pixel_at(canvas, std::uint32_t(x), std::uint32_t(y)), want)
                << "offset " << ox << "," << oy << " at " << x << "," << y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Offsets, OverlayClipping,
                         ::testing::Values(ClipCase{0, 0}, ClipCase{2, 1}, ClipCase{-2, -1},
                                           ClipCase{5, 3}, ClipCase{-3, 4}, ClipCase{6, -2},
                                           ClipCase{7, 0}, ClipCase{0, 5}, ClipCase{-4, 0},
                                           ClipCase{0, -3}, ClipCase{INT64_MIN, INT64_MIN},
                                           ClipCase{INT64_MAX, 0}, ClipCase{0, INT64_MAX}));

TEST(Overlay, OtherColourTypesDrawNothing) {
    Image canvas = filled(2, 2, {5, 6, 7, 8});
    auto rgb = Image::create(2, 2, ColorType::rgb8);
    ASSERT_TRUE(rgb.ok());
    overlay(canvas, *rgb, 0, 0);
    EXPECT_EQ(pixel_at(canvas, 1, 1), (Pixel{5, 6, 7, 8}));

    auto grey = Image::create(2, 2, ColorType::grey_alpha8);
    ASSERT_TRUE(grey.ok());
    const auto before = std::vector<std::uint8_t>(grey->bytes().begin(), grey->bytes().end());
    overlay(*grey, filled(2, 2, {9, 9, 9, 255}), 0, 0);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), grey->bytes().begin()));
}

TEST(Overlay, EmptyTopChangesNothing) {
    Image canvas = filled(2, 2, {5, 6, 7, 8});
    overlay(canvas, Image{}, 0, 0);
    EXPECT_EQ(pixel_at(canvas, 0, 0), (Pixel{5, 6, 7, 8}));
}

} // namespace
} // namespace qm::imaging
