// The resamplers: kernels and window tables, small cases worked out by hand
// and by an independent one-dimensional statement of the arithmetic, the SIMD
// kernels against their scalar twin on every compiled target, invariants
// (constant stays constant, same size copies), and strip/thread independence.
#include "imaging/resample.hpp"
#include "imaging/resample_internal.hpp"
#include "imaging/simd_targets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qm::imaging {
namespace {

using detail::Engine;

// The four channel layouts at both depths, eight types in all; the definition test and the
// parameterised suites loop over this list, so a colour type left out here is never resampled by
// them.
constexpr ColorType all_color_types[] = {
    ColorType::grey8,  ColorType::grey_alpha8,  ColorType::rgb8,  ColorType::rgba8,
    ColorType::grey16, ColorType::grey_alpha16, ColorType::rgb16, ColorType::rgba16,
};

// Only two filters are told apart: any value other than lanczos3 is printed as triangle, in
// failure messages and in generated test names alike.
const char* filter_name(Filter filter) {
    return filter == Filter::lanczos3 ? "lanczos3" : "triangle";
}

// Bytes are drawn one at a time, whatever the depth, so a 16-bit sample gets two independent bytes
// and is 0 or 65535 only when both of its bytes hit the same extreme.
Image random_image(std::uint32_t width, std::uint32_t height, ColorType type, std::uint32_t seed) {
    auto image = Image::create(width, height, type);
    EXPECT_TRUE(image.ok()) << image.error();
    // A fixed seed makes every image reproducible, so a failing case fails the same way on every
    // run.
    std::mt19937 rng(seed);
    // Mostly random bytes (lots of ringing and clamping for Lanczos), with
    // runs of extremes so that both ends of the range are hit.
    auto bytes = image->bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto r = rng();
        // Bits 8 to 10 of the draw pick the byte: pattern 0 (one draw in eight) gives 0, pattern 1
        // gives 255, and the other six keep the low byte; for example r = 0x1A3 masks to 0x100 and
        // becomes 255.
        if ((r & 0x700) == 0)
            bytes[i] = 0;
        else if ((r & 0x700) == 0x100)
            bytes[i] = 255;
        else
            bytes[i] = static_cast<std::uint8_t>(r);
    }
    return std::move(*image);
}

// A uniform image for the invariant tests; a 16-bit value is written in native byte order with
// memcpy, the same way samples_of reads it back, so the number read equals the number written.
Image constant_image(std::uint32_t width, std::uint32_t height, ColorType type,
                     std::uint16_t value) {
    auto image = Image::create(width, height, type);
    EXPECT_TRUE(image.ok()) << image.error();
    auto bytes = image->bytes();
    // The depth decides the layout: two bytes per sample for 16-bit types, otherwise the value is
    // cut to its low byte.
    if (bytes_per_sample(type) == 2) {
        for (std::size_t i = 0; i < bytes.size(); i += 2)
            std::memcpy(&bytes[i], &value, 2);
    } else {
        std::fill(bytes.begin(), bytes.end(), static_cast<std::uint8_t>(value));
    }
    return std::move(*image);
}

// Copies the bytes into a vector so whole buffers can be compared with ==.
std::vector<std::uint8_t> bytes_of(const Image& image) {
    return {image.bytes().begin(), image.bytes().end()};
}

// Index of the first differing byte, for readable failures.
std::string first_difference(const Image& a, const Image& b) {
    // Compares byte by byte; the size check comes first so the loop never indexes past the shorter
    // buffer.
    const auto x = a.bytes();
    const auto y = b.bytes();
    if (x.size() != y.size())
        return "sizes differ";
    for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i] != y[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(x[i]) + " vs " +
                   std::to_string(y[i]);
    // Reached only when sizes and every byte agree.
    return "equal";
}

// ---------------------------------------------------------------------------
// An independent statement of the arithmetic for one axis of samples, written
// straight from the definition, for images that are a single row or column
// (their other axis maps 1 → 1 with the single weight 1, which is exact).

float ref_kernel(Filter filter, float x) {
    // The nearest float to π, so this reference computes in single precision like the kernel under
    // test.
    const float pi = 3.1415927f;
    // 1 − |x| inside (−1, 1) and 0 from |x| = 1 outward; for example x = 0.25 gives 0.75.
    if (filter == Filter::triangle)
        return std::fabs(x) < 1.0f ? 1.0f - std::fabs(x) : 0.0f;
    // Written as a negated comparison so NaN also yields 0; |x| = 3 already gives exactly 0,
    // matching the strict cutoff the kernel checks expect.
    if (!(std::fabs(x) < 3.0f))
        return 0.0f;
    // sinc(0) is special-cased to 1 to avoid 0/0.
    auto sinc = [pi](float t) { return t == 0.0f ? 1.0f : std::sin(t * pi) / (t * pi); };
    // sinc(x) windowed by sinc(x/3); the lobes are negative in places, e.g. x = 1.5 gives about
    // −0.212 · 0.637 ≈ −0.135, which is what makes Lanczos overshoot and clamp.
    return sinc(x) * sinc(x / 3.0f);
}

// Turns the interleaved buffer into one int per sample, in buffer order: rows top to bottom,
// pixels left to right, channels interleaved.
std::vector<int> samples_of(const Image& image) {
    std::vector<int> out;
    const auto bytes = image.bytes();
    if (bytes_per_sample(image.color_type()) == 2) {
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            std::uint16_t v;
            std::memcpy(&v, &bytes[i], 2);
            out.push_back(v);
        }
    } else {
        out.assign(bytes.begin(), bytes.end());
    }
    return out;
}

// First source index of a destination sample's window, plus one weight per consecutive source
// sample starting there.
struct RefWindow {
    std::int64_t left = 0;
    std::vector<float> weights; // normalised
};

// n source samples map to m destination samples and i is the destination index; when shrinking
// (ratio > 1) the kernel is stretched by s = ratio, so it averages over more source samples, and
// when enlarging s stays 1.
RefWindow ref_window(std::int64_t n, std::uint32_t m, std::uint32_t i, Filter filter) {
    const float ratio = static_cast<float>(n) / static_cast<float>(m);
    const float s = ratio > 1.0f ? ratio : 1.0f;
    const float support = (filter == Filter::lanczos3 ? 3.0f : 1.0f) * s;
    // c is the destination sample's centre in source coordinates, and each tap is measured from c
    // − 0.5; for 64 → 256 Lanczos at i = 100: ratio 0.25, c = 25.125, left = floor(22.125) = 22,
    // right = ceil(28.125) = 29, giving seven taps, as the ×4 check below expects.
    const float c = (static_cast<float>(i) + 0.5f) * ratio;
    RefWindow window;
    window.left = static_cast<std::int64_t>(std::floor(c - support));
    // Clamping keeps edge windows inside the source: they get fewer taps instead of padded
    // samples.
    window.left = std::min(std::max(window.left, std::int64_t{0}), n - 1);
    std::int64_t right = static_cast<std::int64_t>(std::ceil(c + support));
    // right is at least left + 1, so every window has at least one tap, and it never passes n.
    right = std::min(std::max(right, window.left + 1), n);
    float sum = 0.0f;
    for (std::int64_t j = window.left; j < right; ++j) {
        // The distance from source sample j to the offset centre, in kernel units after dividing
        // by s.
        window.weights.push_back(ref_kernel(filter, (static_cast<float>(j) - (c - 0.5f)) / s));
        sum += window.weights.back();
    }
    // Dividing by the sum makes the weights add up to 1, so a flat input stays flat up to float
    // rounding.
    for (float& w : window.weights)
        w /= sum;
    return window;
}

// Clamping first catches Lanczos overshoot below 0 and above max; std::round then sends halves
// away from zero.
int ref_round(float t, int max) {
    t = std::min(std::max(t, 0.0f), static_cast<float>(max));
    return static_cast<int>(std::round(t));
}

// One output per destination index, each a float sum over its window in index order, rounded and
// clamped to 0..max.
std::vector<int> reference_1d(const std::vector<int>& src, std::uint32_t m, Filter filter,
                              int max) {
    std::vector<int> out;
    for (std::uint32_t i = 0; i < m; ++i) {
        const RefWindow window = ref_window(std::int64_t(src.size()), m, i, filter);
        float t = 0.0f;
        for (std::size_t k = 0; k < window.weights.size(); ++k)
            t += static_cast<float>(src[std::size_t(window.left) + k]) * window.weights[k];
        out.push_back(ref_round(t, max));
    }
    return out;
}

// The two passes spelled out per destination sample: each horizontal tap's
// float is the vertical sum over the source column, unrounded.
std::vector<int> reference_2d(const Image& image, std::uint32_t width, std::uint32_t height,
                              Filter filter) {
    const std::vector<int> src = samples_of(image);
    const std::size_t ch = channel_count(image.color_type());
    // The clamp ceiling follows the depth.
    const int max = bytes_per_sample(image.color_type()) == 2 ? 65535 : 255;
    std::vector<int> out;
    for (std::uint32_t y = 0; y < height; ++y) {
        // The row window depends only on y, so it is built once per output row; the column window
        // is rebuilt for each x.
        const RefWindow rows = ref_window(image.height(), height, y, filter);
        for (std::uint32_t x = 0; x < width; ++x) {
            const RefWindow columns = ref_window(image.width(), width, x, filter);
            for (std::size_t c = 0; c < ch; ++c) {
                float t = 0.0f;
                for (std::size_t kx = 0; kx < columns.weights.size(); ++kx) {
                    const std::size_t sx = std::size_t(columns.left) + kx;
                    float v = 0.0f;
                    for (std::size_t ky = 0; ky < rows.weights.size(); ++ky) {
                        const std::size_t sy = std::size_t(rows.left) + ky;
                        // Interleaved index: for width 5 and 3 channels, sy = 1, sx = 2, c = 1
                        // gives (5 + 2)·3 + 1 = 22.
                        v += static_cast<float>(src[(sy * image.width() + sx) * ch + c]) *
                             rows.weights[ky];
                    }
                    // The test compares these sums with EXPECT_EQ after rounding, so a different
                    // order of float additions that moves a value across a rounding boundary shows
                    // up as a failure.
                    t += v * columns.weights[kx];
                }
                out.push_back(ref_round(t, max));
            }
        }
    }
    return out;
}

// A one-row (n×1) or one-column (1×n) grey image; values must already lie in the depth's range,
// since the casts keep only the low bits.
Image line_image(const std::vector<int>& samples, bool as_row, bool sixteen) {
    const auto n = static_cast<std::uint32_t>(samples.size());
    const ColorType type = sixteen ? ColorType::grey16 : ColorType::grey8;
    auto image = Image::create(as_row ? n : 1, as_row ? 1 : n, type);
    EXPECT_TRUE(image.ok());
    for (std::uint32_t i = 0; i < n; ++i) {
        if (sixteen) {
            const auto v = static_cast<std::uint16_t>(samples[i]);
            std::memcpy(image->bytes().data() + 2 * i, &v, 2);
        } else {
            image->bytes()[i] = static_cast<std::uint8_t>(samples[i]);
        }
    }
    return std::move(*image);
}

// ---------------------------------------------------------------------------

TEST(ResampleKernels, ValuesAtKnownPoints) {
    EXPECT_EQ(detail::lanczos3_kernel(0.0f), 1.0f);
    EXPECT_EQ(detail::lanczos3_kernel(3.0f), 0.0f);
    EXPECT_EQ(detail::lanczos3_kernel(-3.0f), 0.0f);
    // Far outside the support.
    EXPECT_EQ(detail::lanczos3_kernel(7.5f), 0.0f);
    // Nonzero just inside the edge, so the cutoff is at |x| < 3 and not earlier.
    EXPECT_NE(detail::lanczos3_kernel(2.999f), 0.0f);
    // sinc(0.5) · sinc(1/6) = (2/π) · (3/π) = 6/π².
    EXPECT_NEAR(detail::lanczos3_kernel(0.5f), 0.6079271f, 1e-6f);
    // The kernel is symmetric.
    EXPECT_EQ(detail::lanczos3_kernel(0.5f), detail::lanczos3_kernel(-0.5f));
    // π in single precision is not π: the kernel is tiny, not zero, at 1.
    EXPECT_LT(std::fabs(detail::lanczos3_kernel(1.0f)), 1e-6f);
    EXPECT_NE(detail::lanczos3_kernel(1.0f), 0.0f);

    // The triangle checks use values that are exact in binary floating point, so EXPECT_EQ is
    // valid for them.
    EXPECT_EQ(detail::triangle_kernel(0.0f), 1.0f);
    EXPECT_EQ(detail::triangle_kernel(0.25f), 0.75f);
    EXPECT_EQ(detail::triangle_kernel(-0.75f), 0.25f);
    EXPECT_EQ(detail::triangle_kernel(1.0f), 0.0f);
    EXPECT_EQ(detail::triangle_kernel(-1.5f), 0.0f);
    EXPECT_EQ(detail::filter_support(Filter::lanczos3), 3.0f);
    EXPECT_EQ(detail::filter_support(Filter::triangle), 1.0f);
}

TEST(ResampleWeights, TriangleTwoToFourByHand) {
    // ratio 0.5; centres c = 0.25, 0.75, 1.25, 1.75; the kernel is centred on
    // c − 0.5, so the raw weights are (0.75, 0), (0.75, 0.25), (0.25, 0.75),
    // (0, 0.75), each pair then divided by its sum.
    const auto axis = detail::compute_axis_weights(2, 4, Filter::triangle);
    // Every window starts at 0 because the clamp pulls the low edge into the source.
    EXPECT_EQ(axis.left, (std::vector<std::int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(axis.count, (std::vector<std::int32_t>{2, 2, 2, 2}));
    // The weights of all windows are stored back to back, each window taking count entries.
    EXPECT_EQ(axis.weights,
              (std::vector<float>{1.0f, 0.0f, 0.75f, 0.25f, 0.25f, 0.75f, 0.0f, 1.0f}));
    // The largest count over all windows.
    EXPECT_EQ(axis.max_count, 2);
}

TEST(ResampleWeights, TriangleFourToTwoByHand) {
    // ratio 2, s = 2, window c ± 2 with c = 1 and 3: samples 0..2 and 1..3;
    // raw weights T((j − c + 0.5) / 2) = 0.75, 0.75, 0.25 and 0.25, 0.75, 0.75.
    const auto axis = detail::compute_axis_weights(4, 2, Filter::triangle);
    EXPECT_EQ(axis.left, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(axis.count, (std::vector<std::int32_t>{3, 3}));
    // 1.75 is the raw sum 0.75 + 0.75 + 0.25 of each window.
    const float a = 0.75f / 1.75f;
    const float b = 0.25f / 1.75f;
    EXPECT_EQ(axis.weights, (std::vector<float>{a, a, b, b, a, a}));
}

TEST(ResampleWeights, WindowsStayInsideTheSourceAndAreNormalised) {
    for (Filter filter : {Filter::triangle, Filter::lanczos3}) {
        // Covers extreme enlargement and reduction, non-integer ratios and near-unity ratios in
        // both directions.
        for (auto [n, m] : {std::pair{1u, 9u},
                            {9u, 1u},
                            {7u, 28u},
                            {512u, 2048u},
                            {6000u, 3000u},
                            {1184u, 2999u},
                            {3001u, 3000u},
                            {100u, 7u}}) {
            const auto axis = detail::compute_axis_weights(n, m, filter);
            // One window per destination sample.
            ASSERT_EQ(axis.left.size(), m);
            std::int32_t previous_left = 0;
            std::int32_t previous_right = 0;
            for (std::uint32_t i = 0; i < m; ++i) {
                const auto left = axis.left[i];
                const auto right = left + axis.count[i];
                EXPECT_GE(left, 0);
                EXPECT_GE(axis.count[i], 1);
                EXPECT_LE(right, std::int32_t(n));
                // Windows only move forward: the SIMD kernels rely on it.
                EXPECT_GE(left, previous_left);
                EXPECT_GE(right, previous_right);
                previous_left = left;
                previous_right = right;
                // Summed in double so the check adds no rounding of its own; 1e-5 allows for float
                // weights.
                double sum = 0;
                for (std::int32_t k = 0; k < axis.count[i]; ++k)
                    sum += double(axis.weights[axis.offset[i] + std::size_t(k)]);
                EXPECT_NEAR(sum, 1.0, 1e-5) << filter_name(filter) << " " << n << "->" << m;
            }
        }
    }
    // Enlarging ×4 with Lanczos3: away from the edges, 7 samples (c ± 3).
    const auto axis = detail::compute_axis_weights(64, 256, Filter::lanczos3);
    EXPECT_EQ(axis.left[100], 22); // c = 25.125
    EXPECT_EQ(axis.count[100], 7);
}

TEST(ResampleByHand, TriangleTwoToFour) {
    // From the weights above: 10, 0.75·10 + 0.25·20 = 12.5 → 13 (half away
    // from zero), 0.25·10 + 0.75·20 = 17.5 → 18, 20.
    for (bool as_row : {true, false}) {
        // as_row swaps the two dimensions, so the same samples pass through the horizontal pass in
        // one run and the vertical pass in the other.
        auto out = resize(line_image({10, 20}, as_row, false), as_row ? 4 : 1, as_row ? 1 : 4,
                          Filter::triangle);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(samples_of(*out), (std::vector<int>{10, 13, 18, 20})) << as_row;
    }
}

TEST(ResampleByHand, TriangleFourToTwo) {
    // (10 + 20)·0.75/1.75 + 30·0.25/1.75 = 17.14 → 17;
    // 20·0.25/1.75 + (30 + 40)·0.75/1.75 = 32.86 → 33.
    for (bool as_row : {true, false}) {
        auto out = resize(line_image({10, 20, 30, 40}, as_row, false), as_row ? 2 : 1,
                          as_row ? 1 : 2, Filter::triangle);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(samples_of(*out), (std::vector<int>{17, 33})) << as_row;
    }
}

TEST(ResampleByDefinition, SmallImagesMatchTheTwoPassDefinition) {
    // Both passes at once, for every colour type: the vertical sums stay
    // unrounded floats until the horizontal pass.
    constexpr std::uint32_t sizes[][4] = {
        {5, 4, 11, 9}, {9, 7, 4, 3}, {6, 6, 13, 5}, {3, 8, 7, 2}, {8, 3, 8, 10},
    };
    // The seed rises with every case, so each combination gets its own reproducible image.
    std::uint32_t seed = 900;
    for (ColorType type : all_color_types) {
        for (Filter filter : {Filter::triangle, Filter::lanczos3}) {
            for (const auto& size : sizes) {
                // Each size holds the source width and height, then the destination width and
                // height; {8, 3, 8, 10} leaves the width unchanged.
                const Image image = random_image(size[0], size[1], type, seed++);
                auto out = resize(image, size[2], size[3], filter);
                ASSERT_TRUE(out.ok()) << out.error();
                EXPECT_EQ(samples_of(*out), reference_2d(image, size[2], size[3], filter))
                    << color_type_name(type) << " " << filter_name(filter) << " " << size[0] << "x"
                    << size[1] << " -> " << size[2] << "x" << size[3];
            }
        }
    }
}

struct LineCase {
    std::vector<int> samples;
    std::uint32_t length;
};

class ResampleLines : public ::testing::TestWithParam<std::tuple<Filter, bool>> {};

TEST_P(ResampleLines, MatchTheOneDimensionalDefinition) {
    const auto [filter, sixteen] = GetParam();
    const int max = sixteen ? 65535 : 255;
    // ×257 spreads 8-bit values over the 16-bit range: 255 · 257 = 65535.
    const int k = sixteen ? 257 : 1;
    // Includes a single sample enlarged to 5, thirteen samples reduced to 1, and 11 enlarged
    // exactly ×4 to 44.
    const LineCase cases[] = {
        {{10, 20}, 4},
        {{10, 20, 30, 40}, 2},
        {{0, 255, 0, 255, 0}, 12}, // ringing: both clamps are hit
        {{255, 255, 0, 0, 255, 255}, 23},
        {{3, 200, 17, 90, 45, 250, 1, 128, 64}, 4},
        {{7}, 5},
        {{40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52}, 1},
        {{0, 0, 0, 255, 255, 255, 255, 0, 0, 9, 200}, 11 * 4},
        {{12, 250, 77, 3}, 3},
    };
    std::mt19937 rng(7);
    for (const auto& line : cases) {
        std::vector<int> samples;
        for (int v : line.samples)
            samples.push_back(v * k + (sixteen ? int(rng() % 200) : 0));
        for (int& v : samples)
            v = std::min(v, max);
        // One expected line per case, compared against both orientations and both engines.
        const auto expected = reference_1d(samples, line.length, filter, max);
        for (bool as_row : {true, false}) {
            for (Engine engine : {Engine::simd, Engine::scalar}) {
                const auto image = line_image(samples, as_row, sixteen);
                auto out = detail::resize_with(engine, image, as_row ? line.length : 1,
                                               as_row ? 1 : line.length, filter, 1);
                ASSERT_TRUE(out.ok()) << out.error();
                EXPECT_EQ(samples_of(*out), expected)
                    << samples.size() << " -> " << line.length << (as_row ? " row" : " column")
                    << (engine == Engine::simd ? " simd" : " scalar");
            }
        }
    }
}

// Two filters times two depths: four instantiations.
INSTANTIATE_TEST_SUITE_P(Filters, ResampleLines,
                         ::testing::Combine(::testing::Values(Filter::triangle, Filter::lanczos3),
                                            ::testing::Bool()));

// ---------------------------------------------------------------------------
// SIMD against the scalar twin.

std::string case_name(const ::testing::TestParamInfo<std::tuple<Filter, ColorType>>& param_info) {
    // Built from both parameters, so each instantiation gets a distinct name.
    return std::string(filter_name(std::get<0>(param_info.param))) + "_" +
           std::string(color_type_name(std::get<1>(param_info.param)));
}

struct SizeCase {
    std::uint32_t src_width;
    std::uint32_t src_height;
    std::uint32_t width;
    std::uint32_t height;
};

// Up and down, integer and odd ratios, one axis unchanged, single rows and
// columns, and widths whose sample counts leave every remainder modulo the
// vector lengths (4, 8, 16) in both passes.
constexpr SizeCase size_cases[] = {
    {1, 1, 4, 4},     {1, 1, 1, 3},     {2, 1, 4, 1},     {1, 2, 1, 4},     {3, 5, 12, 20},
    {4, 4, 2, 2},     {5, 7, 5, 9},     {7, 5, 13, 5},    {9, 11, 4, 3},    {13, 17, 52, 68},
    {17, 13, 34, 26}, {16, 16, 64, 64}, {23, 19, 70, 41}, {33, 1, 67, 1},   {1, 33, 1, 67},
    {37, 29, 11, 70}, {41, 43, 40, 44}, {45, 31, 3, 2},   {64, 64, 16, 16}, {69, 70, 23, 35},
    {70, 69, 1, 1},   {70, 3, 1, 9},    {31, 47, 62, 47}, {19, 67, 57, 66}, {11, 61, 29, 17},
};

class SimdMatchesScalar : public ::testing::TestWithParam<std::tuple<Filter, ColorType>> {
protected:
    // Resetting in TearDown also covers an ASSERT that returns from the test body before the reset
    // inside the loop runs.
    void TearDown() override { detail::set_simd_target_for_test(0); }
};

TEST_P(SimdMatchesScalar, OnEveryCompiledTarget) {
    const auto [filter, type] = GetParam();
    // The targets this build can force.
    const auto targets = detail::simd_targets();
    ASSERT_FALSE(targets.empty());
    std::uint32_t seed = 1;
    for (const auto& size : size_cases) {
        const Image image = random_image(size.src_width, size.src_height, type, seed++);
        // The scalar result is computed once per size and shared by every target.
        auto expected =
            detail::resize_with(Engine::scalar, image, size.width, size.height, filter, 1);
        ASSERT_TRUE(expected.ok()) << expected.error();
        for (const std::int64_t target : targets) {
            detail::set_simd_target_for_test(target);
            auto got = detail::resize_with(Engine::simd, image, size.width, size.height, filter, 1);
            ASSERT_TRUE(got.ok()) << got.error();
            ASSERT_EQ(got->width(), size.width);
            ASSERT_EQ(got->height(), size.height);
            ASSERT_EQ(got->color_type(), type);
            EXPECT_TRUE(bytes_of(*got) == bytes_of(*expected))
                << detail::simd_target_name(target) << " " << filter_name(filter) << " "
                << color_type_name(type) << " " << size.src_width << "x" << size.src_height
                << " -> " << size.width << "x" << size.height << ": "
                << first_difference(*got, *expected);
        }
        // Resets after each size so the next scalar run is not under a forced target.
        detail::set_simd_target_for_test(0);
    }
}

INSTANTIATE_TEST_SUITE_P(FiltersAndColorTypes, SimdMatchesScalar,
                         ::testing::Combine(::testing::Values(Filter::triangle, Filter::lanczos3),
                                            ::testing::ValuesIn(all_color_types)),
                         case_name);

TEST(SimdMatchesScalarWide, LongRowsOnEveryCompiledTarget) {
    // Rows of thousands of samples: the SIMD kernels keep only a sliding
    // window of a strip's columns, which short rows never move.
    constexpr SizeCase wide_cases[] = {
        {3001, 2, 1001, 3}, {1100, 3, 4400, 5},  {2500, 4, 37, 2},
        {1537, 1, 1536, 1}, {1200, 5, 3001, 17},
    };
    const auto targets = detail::simd_targets();
    std::uint32_t seed = 500;
    for (ColorType type : {ColorType::grey8, ColorType::rgb8, ColorType::rgba16}) {
        for (Filter filter : {Filter::triangle, Filter::lanczos3}) {
            for (const auto& size : wide_cases) {
                const Image image = random_image(size.src_width, size.src_height, type, seed++);
                auto expected =
                    detail::resize_with(Engine::scalar, image, size.width, size.height, filter, 1);
                ASSERT_TRUE(expected.ok()) << expected.error();
                for (const std::int64_t target : targets) {
                    detail::set_simd_target_for_test(target);
                    auto got = detail::resize_with(Engine::simd, image, size.width, size.height,
                                                   filter, 1);
                    // Reset straight after the call: this plain TEST has no TearDown, and the
                    // ASSERT on the next line could otherwise return with a target still forced.
                    detail::set_simd_target_for_test(0);
                    ASSERT_TRUE(got.ok()) << got.error();
                    EXPECT_TRUE(bytes_of(*got) == bytes_of(*expected))
                        << detail::simd_target_name(target) << " " << filter_name(filter) << " "
                        << color_type_name(type) << " " << size.src_width << "x" << size.src_height
                        << " -> " << size.width << "x" << size.height << ": "
                        << first_difference(*got, *expected);
                }
            }
        }
    }
}

TEST(SimdMatchesScalarSweep, EveryWidthUpToFortyInBothDirections) {
    // Every destination and source sample count from 1 upwards, for each
    // channel count: the tails of both passes on the best target.
    for (ColorType type :
         {ColorType::grey8, ColorType::grey_alpha16, ColorType::rgb8, ColorType::rgba16}) {
        for (std::uint32_t w = 1; w <= 40; ++w) {
            for (Filter filter : {Filter::triangle, Filter::lanczos3}) {
                // narrow w×3 is enlarged to (2w + 1)×5 and wide (3w + 2)×2 is reduced to w×3; for
                // w = 5 that is 5×3 → 11×5 and 17×2 → 5×3.
                const Image narrow = random_image(w, 3, type, w);
                const Image wide = random_image(3 * w + 2, 2, type, 100 + w);
                for (const auto& [image, width, height] :
                     {std::tuple{&narrow, 2 * w + 1, 5u}, std::tuple{&wide, w, 3u}}) {
                    // No target is forced here, so SIMD runs on the default one.
                    auto simd = detail::resize_with(Engine::simd, *image, width, height, filter, 1);
                    auto scalar =
                        detail::resize_with(Engine::scalar, *image, width, height, filter, 1);
                    ASSERT_TRUE(simd.ok() && scalar.ok());
                    EXPECT_TRUE(bytes_of(*simd) == bytes_of(*scalar))
                        << color_type_name(type) << " " << filter_name(filter) << " "
                        << image->width() << " -> " << width << ": "
                        << first_difference(*simd, *scalar);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Invariants.

class ResampleInvariants : public ::testing::TestWithParam<std::tuple<Filter, ColorType>> {};

TEST_P(ResampleInvariants, ConstantImagesStayExactlyConstant) {
    const auto [filter, type] = GetParam();
    const bool sixteen = bytes_per_sample(type) == 2;
    // Both ends of the range, one step in from each, and a middle value; for 16-bit, 257 and 32768
    // as well.
    const std::vector<std::uint16_t> values =
        sixteen ? std::vector<std::uint16_t>{0, 1, 257, 32768, 65534, 65535}
                : std::vector<std::uint16_t>{0, 1, 77, 128, 254, 255};
    for (std::uint16_t value : values) {
        // Enlarging, reducing, mixed directions, and a reduction to a single row.
        for (const auto& size : {SizeCase{5, 3, 20, 12}, SizeCase{37, 41, 13, 9},
                                 SizeCase{64, 16, 63, 65}, SizeCase{2, 70, 9, 1}}) {
            const Image image = constant_image(size.src_width, size.src_height, type, value);
            for (Engine engine : {Engine::simd, Engine::scalar}) {
                auto out = detail::resize_with(engine, image, size.width, size.height, filter, 1);
                ASSERT_TRUE(out.ok()) << out.error();
                // Weights that sum to 1 only within float error must still round back to the exact
                // value; ASSERT stops at the first wrong sample.
                for (int v : samples_of(*out))
                    ASSERT_EQ(v, value) << color_type_name(type) << " " << filter_name(filter)
                                        << " " << size.src_width << "x" << size.src_height << " -> "
                                        << size.width << "x" << size.height;
            }
        }
    }
}

TEST_P(ResampleInvariants, SameSizeIsAPlainCopy) {
    const auto [filter, type] = GetParam();
    const Image image = random_image(23, 17, type, 99);
    auto out = resize(image, 23, 17, filter);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->color_type(), type);
    // Byte equality holds for Lanczos too, even though its weights at ratio 1 are not exactly 0
    // and 1, since the kernel at 1 is tiny but nonzero.
    EXPECT_TRUE(bytes_of(*out) == bytes_of(image));
}

INSTANTIATE_TEST_SUITE_P(FiltersAndColorTypes, ResampleInvariants,
                         ::testing::Combine(::testing::Values(Filter::triangle, Filter::lanczos3),
                                            ::testing::ValuesIn(all_color_types)),
                         case_name);

TEST(ResampleInvariants, TriangleAtRatioOneIsExactOnThatAxis) {
    // Only one axis changes, so both passes still run; the triangle weights at
    // ratio 1 are exactly 0, 1, 0, so each column equals its 1-D resize.
    const Image image = random_image(9, 6, ColorType::grey8, 5);
    auto out = resize(image, 9, 13, Filter::triangle);
    ASSERT_TRUE(out.ok());
    for (std::uint32_t x = 0; x < 9; ++x) {
        std::vector<int> column;
        for (std::uint32_t y = 0; y < 6; ++y)
            column.push_back(image.row(y)[x]);
        const auto expected = reference_1d(column, 13, Filter::triangle, 255);
        for (std::uint32_t y = 0; y < 13; ++y)
            EXPECT_EQ(out->row(y)[x], expected[y]);
    }
}

// ---------------------------------------------------------------------------
// Strips and threads.

TEST(ResampleStrips, AnySplitOfRowsGivesTheSameBytes) {
    for (Filter filter : {Filter::triangle, Filter::lanczos3}) {
        const Image image = random_image(131, 97, ColorType::rgba8, 11);
        const std::uint32_t width = 524;
        const std::uint32_t height = 388;
        // The single-thread result is the reference for every split.
        auto whole = resize(image, width, height, filter, 1);
        ASSERT_TRUE(whole.ok()) << whole.error();

        // Several thread counts, 0 included, must all give the same bytes.
        for (unsigned threads : {2u, 3u, 7u, 0u}) {
            auto threaded = resize(image, width, height, filter, threads);
            ASSERT_TRUE(threaded.ok()) << threaded.error();
            EXPECT_TRUE(bytes_of(*threaded) == bytes_of(*whole)) << threads << " threads";
        }

        // The Resizer is built from the geometry alone; the image is passed with each rows call.
        auto resizer = Resizer::create(131, 97, width, height, filter);
        ASSERT_TRUE(resizer.ok()) << resizer.error();
        // rgba8 is 4 bytes per pixel.
        const std::size_t row_bytes = std::size_t{width} * 4;
        std::vector<std::uint8_t> pieced(row_bytes * height);
        std::mt19937 rng(3);
        std::uint32_t y = 0;
        while (y < height) {
            // Strips of 1 to 40 rows, clipped at the bottom; for example y = 0 with a draw of 12
            // gives rows 0 to 12.
            const std::uint32_t end = std::min(height, y + 1 + std::uint32_t(rng() % 40));
            auto done =
                resizer->rows(image, y, end, std::span(pieced).subspan(std::size_t{y} * row_bytes));
            ASSERT_TRUE(done.ok()) << done.error();
            y = end;
        }
        EXPECT_TRUE(pieced == bytes_of(*whole)) << filter_name(filter);

        // The free function, one strip from the middle.
        std::vector<std::uint8_t> middle(row_bytes * 5);
        // Rows 200 up to 205, five in all, which is what the buffer holds.
        ASSERT_TRUE(resize_rows(image, width, height, filter, 200, 205, middle).ok());
        EXPECT_TRUE(std::equal(middle.begin(), middle.end(), whole->row(200)));
    }
}

TEST(ResampleStrips, OneResizerServesSeveralThreadsAtOnce) {
    const Image image = random_image(90, 80, ColorType::rgb16, 21);
    auto whole = resize(image, 270, 240, Filter::lanczos3, 1);
    ASSERT_TRUE(whole.ok());
    auto resizer = Resizer::create(90, 80, 270, 240, Filter::lanczos3);
    ASSERT_TRUE(resizer.ok());
    // rgb16 is 6 bytes per pixel.
    const std::size_t row_bytes = 270 * 6;
    std::vector<std::uint8_t> out(row_bytes * 240);
    bool first_ok = false;
    bool second_ok = false;
    // Each flag is written by one thread only; first_ok is read after join.
    std::thread other([&] { first_ok = resizer->rows(image, 0, 117, std::span(out)).ok(); });
    // The main thread fills rows 117 to 239 while the other thread fills rows 0 to 116 with the
    // same Resizer.
    second_ok = resizer->rows(image, 117, 240, std::span(out).subspan(117 * row_bytes)).ok();
    other.join();
    EXPECT_TRUE(first_ok && second_ok);
    EXPECT_TRUE(out == bytes_of(*whole));
}

TEST(ResampleStrips, SameSizeRowsAreCopied) {
    const Image image = random_image(12, 10, ColorType::grey_alpha8, 4);
    // Rows 4 up to 7: three rows of 12 pixels at 2 bytes each, 72 bytes.
    std::vector<std::uint8_t> out(12 * 2 * 3);
    ASSERT_TRUE(resize_rows(image, 12, 10, Filter::lanczos3, 4, 7, out).ok());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), image.row(4)));
}

// A rectangle of a resize, made alone, holds the bytes of the same rectangle
// of the whole resize: up and down, both filters, every channel count and
// both depths, windows at the edges and at odd offsets (where the source
// columns it reads start off a vector boundary), same size included.
TEST(ResampleWindows, ARectangleEqualsTheSameCutOfTheWholeResize) {
    struct Geometry {
        std::uint32_t src_w, src_h, w, h;
    };
    // Enlargement, reduction, very wide output, same size, and mixed directions.
    const Geometry geometries[] = {{37, 23, 151, 97},
                                   {151, 97, 37, 23},
                                   {64, 9, 1000, 30},
                                   {29, 31, 29, 31},
                                   {200, 3, 90, 40}};
    std::uint32_t seed = 300;
    for (const Geometry& g : geometries)
        for (ColorType type :
             {ColorType::grey8, ColorType::grey_alpha16, ColorType::rgb8, ColorType::rgba16})
            for (Filter filter : {Filter::triangle, Filter::lanczos3}) {
                const Image image = random_image(g.src_w, g.src_h, type, seed++);
                auto whole = resize(image, g.w, g.h, filter, 1);
                ASSERT_TRUE(whole.ok());
                // Whole image, top-left pixel, bottom-right pixel, an interior window at odd
                // offsets, and the right half; for 37×23 → 151×97 the interior one is at 51,24
                // with size 75×49 and the right half starts at x 75 with width 76.
                const ResizeWindow windows[] = {{0, 0, g.w, g.h},
                                                {0, 0, 1, 1},
                                                {g.w - 1, g.h - 1, 1, 1},
                                                {g.w / 3 + 1, g.h / 4, g.w / 2, g.h / 2 + 1},
                                                {g.w / 2, 0, g.w - g.w / 2, g.h}};
                for (const ResizeWindow& win : windows) {
                    SCOPED_TRACE(std::string(color_type_name(type)) + " " + filter_name(filter) +
                                 " " + std::to_string(g.src_w) + "x" + std::to_string(g.src_h) +
                                 " -> " + std::to_string(g.w) + "x" + std::to_string(g.h) +
                                 " window " + std::to_string(win.x) + "," + std::to_string(win.y) +
                                 " " + std::to_string(win.width) + "x" +
                                 std::to_string(win.height));
                    auto resizer = Resizer::create(g.src_w, g.src_h, g.w, g.h, filter, win);
                    ASSERT_TRUE(resizer.ok()) << resizer.error();
                    // A windowed Resizer reports the window's size, not the full resize's.
                    EXPECT_EQ(resizer->width(), win.width);
                    EXPECT_EQ(resizer->height(), win.height);
                    const std::size_t bpp = bytes_per_pixel(type);
                    std::vector<std::uint8_t> out(std::size_t{win.width} * win.height * bpp);
                    // Row indices count from the window's top, not the full resize's.
                    ASSERT_TRUE(resizer->rows(image, 0, win.height, out).ok());
                    for (std::uint32_t y = 0; y < win.height; ++y)
                        ASSERT_TRUE(std::equal(out.begin() + y * win.width * bpp,
                                               out.begin() + (y + 1) * win.width * bpp,
                                               whole->row(win.y + y) + win.x * bpp))
                            << "row " << y;
                }
            }
}

// The centre of a resize to 200 million columns: tables and work for the
// window alone, and a window that does not lie inside the resize is refused.
TEST(ResampleWindows, AHugeResizesWindowCostsOnlyTheWindow) {
    // Noise, but one constant band around the middle column, which is all
    // the centre window may read: its every byte must be the band's value.
    Image image = random_image(65535, 2, ColorType::rgb8, 7);
    for (std::uint32_t y = 0; y < 2; ++y)
        std::memset(image.row(y) + 32700 * 3, 77, 140 * 3);
    // Exactly 65535 · 3000, so each source column becomes 3000 destination columns; the window
    // starts at x 98301000, which is source column 32767, well inside the band even with the
    // triangle's support.
    const std::uint32_t full_width = 196'605'000;
    auto resizer = Resizer::create(65535, 2, full_width, 3000, Filter::triangle,
                                   ResizeWindow{(full_width - 3000) / 2, 0, 3000, 3000});
    ASSERT_TRUE(resizer.ok()) << resizer.error();
    // 3000 · 3000 pixels at 3 bytes: 27 million bytes.
    std::vector<std::uint8_t> out(3000 * 3000 * 3);
    ASSERT_TRUE(resizer->rows(image, 0, 3000, out).ok());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t v) { return v == 77; }));
    // x 15 plus width 6 reaches 21, past width 20.
    EXPECT_FALSE(Resizer::create(10, 10, 20, 20, Filter::triangle, ResizeWindow{15, 0, 6, 1}).ok());
    // y 20 lies on the bottom edge of a 20-row resize, so the window starts outside it.
    EXPECT_FALSE(Resizer::create(10, 10, 20, 20, Filter::triangle, ResizeWindow{0, 20, 1, 1}).ok());
}

// ---------------------------------------------------------------------------
// Sizes and errors.

TEST(ResampleErrors, EmptyDestinationGivesAnEmptyImage) {
    const Image image = random_image(4, 4, ColorType::rgb8, 1);
    // Any zero dimension gives an empty image that keeps the requested size and the source's
    // colour type.
    for (auto [w, h] : {std::pair{0u, 0u}, {0u, 5u}, {5u, 0u}}) {
        auto out = resize(image, w, h, Filter::triangle);
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_TRUE(out->empty());
        EXPECT_EQ(out->width(), w);
        EXPECT_EQ(out->height(), h);
        EXPECT_EQ(out->color_type(), ColorType::rgb8);
    }
}

TEST(ResampleErrors, EmptySourceCannotFillAnImage) {
    // A default-constructed Image, with no pixels to sample.
    Image empty;
    auto out = resize(empty, 3, 3, Filter::lanczos3);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().find("empty"), std::string::npos) << out.error();
}

TEST(ResampleErrors, RowRequestsAreChecked) {
    const Image image = random_image(8, 8, ColorType::rgba8, 2);
    auto resizer = Resizer::create(8, 8, 16, 16, Filter::triangle);
    ASSERT_TRUE(resizer.ok());
    std::vector<std::uint8_t> out(16 * 4 * 16);

    // End row 17 is past the 16 destination rows.
    auto beyond = resizer->rows(image, 10, 17, out);
    EXPECT_FALSE(beyond.ok());
    // Start after end.
    auto reversed = resizer->rows(image, 5, 4, out);
    EXPECT_FALSE(reversed.ok());
    // One byte short of 16 rows · 16 pixels · 4 bytes.
    auto small = resizer->rows(image, 0, 16, std::span(out).first(out.size() - 1));
    ASSERT_FALSE(small.ok());
    EXPECT_NE(small.error().find("too small"), std::string::npos) << small.error();
    const Image other = random_image(9, 8, ColorType::rgba8, 2);
    // The source is 9×8 but the Resizer was made for 8×8; the error names the given size.
    auto mismatched = resizer->rows(other, 0, 1, out);
    ASSERT_FALSE(mismatched.ok());
    EXPECT_NE(mismatched.error().find("9 x 8"), std::string::npos) << mismatched.error();
    // An empty row range succeeds even with an empty buffer.
    EXPECT_TRUE(resizer->rows(image, 3, 3, {}).ok());
}

TEST(ResampleErrors, HugeDestinationFailsWithAText) {
    const Image image = random_image(2, 2, ColorType::rgba16, 2);
    // 4e9 · 4e9 pixels at 8 bytes each cannot be allocated; the test only needs the error text to
    // be non-empty.
    auto out = resize(image, 4'000'000'000u, 4'000'000'000u, Filter::triangle);
    ASSERT_FALSE(out.ok());
    EXPECT_FALSE(out.error().empty());
}

} // namespace
} // namespace qm::imaging
