// Internals of the resamplers, shared by the public entry points
// (resample.cpp), the SIMD kernels (resample_simd.cpp), their scalar twin
// (resample_scalar.cpp), the tests and the benchmark.
//
// The arithmetic that defines every output byte, per axis with source length
// n and destination length m, all in single precision:
//   ratio = n / m, s = max(1, ratio), src_support = support · s;
//   for destination index i: c = (i + 0.5) · ratio,
//     left  = clamp(⌊c − src_support⌋, 0, n − 1),
//     right = clamp(⌈c + src_support⌉, left + 1, n) (exclusive),
//     weight_j = K((j − (c − 0.5)) / s) for j in [left, right),
//     each weight divided by the window's sum (summed in window order).
// The vertical pass runs first: t = 0; t += sample · w in window order, kept
// as float. The horizontal pass then sums t = 0; t += v · w over those floats
// in window order, clamps to the sample range and rounds half away from zero.
#pragma once

#include "common/result.hpp"
#include "imaging/image.hpp"
#include "imaging/resample.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qm::imaging::detail {

inline constexpr float resample_pi = 3.1415927f;

// sinc(x) · sinc(x / 3) inside |x| < 3, with sinc(x) = sin(πx) / (πx), sinc(0) = 1.
float lanczos3_kernel(float x);
// 1 − |x| inside |x| < 1.
float triangle_kernel(float x);
float filter_support(Filter filter);

// The windows and normalised weights of one axis, one entry per destination
// index, precomputed once and read by every row.
struct AxisWeights {
    std::vector<std::int32_t> left;  // first source index of the window
    std::vector<std::int32_t> count; // window length, at least 1
    std::vector<std::size_t> offset; // where the window's weights start in `weights`
    std::vector<float> weights;      // divided by their sum, in window order
    std::int32_t max_count = 0;
};

// n, m ≥ 1. Entries for destination indices [first, first + count) of the
// axis (all of it by default), each exactly as in the whole table. Throws
// std::bad_alloc when the tables cannot be had.
AxisWeights compute_axis_weights(std::uint32_t n, std::uint32_t m, Filter filter,
                                 std::uint32_t first = 0, std::uint32_t count = UINT32_MAX);

// One resize, or one rectangle of it: dst_width × dst_height are the
// rectangle's, whose rows and columns are those of the whole resize to
// full_width × full_height at (window_x, window_y).
struct ResizePlan {
    std::uint32_t src_width = 0;
    std::uint32_t src_height = 0;
    std::uint32_t dst_width = 0;
    std::uint32_t dst_height = 0;
    std::uint32_t full_width = 0;
    std::uint32_t full_height = 0;
    std::uint32_t window_x = 0;
    std::uint32_t window_y = 0;
    Filter filter = Filter::triangle;
    AxisWeights horizontal; // dst_width windows over the source width
    AxisWeights vertical;   // dst_height windows over the source height
    // The source columns any destination column reads: [src_x_begin, src_x_end).
    std::uint32_t src_x_begin = 0;
    std::uint32_t src_x_end = 0;
};

// One strip of destination rows: everything a row kernel reads and writes.
// The kernels only read `src` and the plan and only write the strip's rows,
// so strips may run on several threads at once.
struct RowJob {
    const std::uint8_t* src = nullptr; // source row src_first_row
    std::size_t src_stride = 0;        // bytes from one source row to the next
    std::uint32_t src_first_row = 0;   // the first source row `src` holds
    unsigned channels = 0;             // 1 to 4
    bool sixteen_bit = false;          // native-endian uint16_t samples, else uint8_t
    const ResizePlan* plan = nullptr;
    std::uint32_t y_begin = 0; // destination rows [y_begin, y_end)
    std::uint32_t y_end = 0;
    std::uint8_t* out = nullptr; // destination row y_begin
    std::size_t out_stride = 0;  // bytes from one destination row to the next
};

// The two engines have the same signature and give the same bytes; the scalar
// one is the plain statement of the arithmetic and the reference in tests.
// Both may throw std::bad_alloc for their few rows of working memory.
void resize_rows_scalar(const RowJob& job);
void resize_rows_simd(const RowJob& job); // best SIMD target of this CPU

enum class Engine : std::uint8_t { simd, scalar };

// resize() with a chosen engine and thread count (0 = automatic).
Result<Image> resize_with(Engine engine, const Image& image, std::uint32_t width,
                          std::uint32_t height, Filter filter, unsigned threads);

} // namespace qm::imaging::detail
