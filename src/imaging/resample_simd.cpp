// The SIMD row kernels of the resamplers, compiled once per Highway target and
// chosen at run time. They do the very arithmetic of the scalar twin
// (resample_scalar.cpp), operation for operation, on many output samples at
// once: every lane carries one output sample through its own window in window
// order, with a separate multiply and add (no fused multiply-add), so each
// byte equals the scalar one on every target.
//
// Layout. Destination rows are made in strips of L rows (L = float lanes of
// the target: 4, 8 or 16; 1 for the scalar fallback). In a strip, lane r of
// every vector belongs to destination row r:
//  - Vertical pass, by panels of 4·L source samples: the strip's source rows
//    are converted to float once per panel; each destination row's window is
//    summed with 4 vectors (lanes = consecutive samples of that row) sharing
//    each broadcast weight; every L × L block of rows × samples is transposed
//    in registers into "columns" (one vector per source sample, lanes = rows).
//  - Horizontal pass, per destination pixel: one vector per channel summed
//    over the pixel's window of columns, sharing each broadcast weight across
//    the channels. Since all lanes of a vector share one window, windows may
//    differ from pixel to pixel at no cost. L finished vectors (destination
//    samples × rows) are transposed back into rows, clamped, rounded and
//    narrowed into a staging block, which is copied out row by row.
// A pixel's horizontal pass runs as soon as the vertical pass has produced the
// columns it reads, and columns nothing will read any more are dropped, so
// the strip's floats stay in cache whatever the image width.
#include "imaging/resample_internal.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imaging/resample_simd.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep

#include <hwy/aligned_allocator.h>
#include <hwy/cache_control.h>
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace qm::imaging::detail {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
constexpr std::size_t kLanes = hn::MaxLanes(DF());
// Source samples converted per visit of a row: four vectors, so each visit
// uses whole cache lines (the vertical pass below is written for four).
constexpr std::size_t kPanel = 4;
static_assert(kPanel == 4, "vertical_panel keeps four accumulators by name");

// Transposes the kLanes × kLanes matrix whose rows are v[0..kLanes) in place:
// afterwards lane r of v[i] is what was lane i of v[r]. Pure data movement.
HWY_INLINE void transpose_square(VF* HWY_RESTRICT v) {
#if HWY_TARGET == HWY_SCALAR
    // One lane: the matrix is 1 × 1.
    (void)v;
#else
    const DF d;
    {
        static_assert(kLanes == 4 || kLanes == 8 || kLanes == 16, "unexpected vector width");
        const hn::Repartition<std::uint64_t, DF> d64;
        // 4 × 4 within each 128-bit block, for every group of four rows.
        for (std::size_t g = 0; g < kLanes; g += 4) {
            const VF t0 = hn::InterleaveLower(d, v[g], v[g + 1]);
            const VF t1 = hn::InterleaveLower(d, v[g + 2], v[g + 3]);
            const VF t2 = hn::InterleaveUpper(d, v[g], v[g + 1]);
            const VF t3 = hn::InterleaveUpper(d, v[g + 2], v[g + 3]);
            const auto q0 = hn::BitCast(d64, t0);
            const auto q1 = hn::BitCast(d64, t1);
            const auto q2 = hn::BitCast(d64, t2);
            const auto q3 = hn::BitCast(d64, t3);
            v[g + 0] = hn::BitCast(d, hn::InterleaveLower(d64, q0, q1));
            v[g + 1] = hn::BitCast(d, hn::InterleaveUpper(d64, q0, q1));
            v[g + 2] = hn::BitCast(d, hn::InterleaveLower(d64, q2, q3));
            v[g + 3] = hn::BitCast(d, hn::InterleaveUpper(d64, q2, q3));
        }
        // Now block k of v[4g + j] holds column 4k + j of rows 4g..4g+3: move
        // whole blocks so that v[c] holds column c of every row.
        if constexpr (kLanes == 8) {
            for (std::size_t j = 0; j < 4; ++j) {
                const VF lo = v[j];
                const VF hi = v[4 + j];
                v[j] = hn::ConcatLowerLower(d, hi, lo);
                v[4 + j] = hn::ConcatUpperUpper(d, hi, lo);
            }
        }
        if constexpr (kLanes == 16) {
            for (std::size_t j = 0; j < 4; ++j) {
                const VF r0 = v[j];
                const VF r1 = v[4 + j];
                const VF r2 = v[8 + j];
                const VF r3 = v[12 + j];
                // s0 = [r0.b0 r1.b0 r0.b2 r1.b2], s1 = [r0.b1 r1.b1 r0.b3 r1.b3], ...
                const VF s0 = hn::OddEvenBlocks(hn::SwapAdjacentBlocks(r1), r0);
                const VF s1 = hn::OddEvenBlocks(r1, hn::SwapAdjacentBlocks(r0));
                const VF s2 = hn::OddEvenBlocks(hn::SwapAdjacentBlocks(r3), r2);
                const VF s3 = hn::OddEvenBlocks(r3, hn::SwapAdjacentBlocks(r2));
                v[j] = hn::ConcatLowerLower(d, s2, s0);
                v[4 + j] = hn::ConcatLowerLower(d, s3, s1);
                v[8 + j] = hn::ConcatUpperUpper(d, s2, s0);
                v[12 + j] = hn::ConcatUpperUpper(d, s3, s1);
            }
        }
    }
#endif
}

template <typename T> hwy::AlignedFreeUniquePtr<T[]> allocate(std::size_t count) {
    auto p = hwy::AllocateAligned<T>(std::max<std::size_t>(count, 1));
    if (!p)
        throw std::bad_alloc();
    return p;
}

template <typename Sample, std::size_t kChannels> class StripKernel {
    // How far ahead of the panel being converted the source rows are fetched.
    static constexpr std::size_t kPrefetchSamples = 1024 / sizeof(Sample);
    static constexpr std::size_t kPanelSamples = kPanel * kLanes;

public:
    explicit StripKernel(const RowJob& job)
        : m_job(job), m_plan(*job.plan), m_src_samples(std::size_t{m_plan.src_width} * kChannels),
          m_dst_samples(std::size_t{m_plan.dst_width} * kChannels),
          m_first_panel(std::size_t{m_plan.src_x_begin} * kChannels / kPanelSamples *
                        kPanelSamples),
          m_end_samples(std::size_t{m_plan.src_x_end} * kChannels) {
        // Only a sliding window of the strip's columns is alive at a time: a
        // destination pixel reads at most max_count source pixels. Keeping
        // the window small keeps it in cache (a whole row of 16 float lanes
        // per sample would not be, for wide images).
        const std::size_t padded = (m_src_samples + kLanes - 1) / kLanes * kLanes;
        const std::size_t live =
            std::size_t(m_plan.horizontal.max_count) * kChannels + kPanelSamples + kLanes;
        m_column_capacity = std::min(padded, std::max<std::size_t>(4 * live, 1024));
        m_columns = allocate<float>(m_column_capacity * kLanes);

        std::size_t widest = 1;
        for (std::uint32_t y0 = job.y_begin; y0 < job.y_end; y0 += kLanes) {
            const std::uint32_t last = std::min<std::uint32_t>(y0 + kLanes, job.y_end) - 1;
            widest =
                std::max(widest, row_window_end(y0, last) - std::size_t(m_plan.vertical.left[y0]));
        }
        m_converted = allocate<float>(widest * kPanelSamples);

        // Destination rows of a strip are built in a private buffer whose row
        // pitch is not a multiple of 4 KiB, then copied out whole. Storing
        // each block straight into the destination would write kLanes rows
        // at once; with row sizes of 2^k bytes those lines all share a few
        // cache sets and keep evicting one another. Each staged row has room
        // for one whole vector past its end.
        const std::size_t row_bytes = m_dst_samples * sizeof(Sample);
        m_staged_pitch = (row_bytes + kLanes * sizeof(Sample) + 63) / 64 * 64;
        if (m_staged_pitch % 4096 == 0)
            m_staged_pitch += 64;
        m_staged = allocate<std::uint8_t>(m_staged_pitch * kLanes);
    }

    void run() {
        for (std::uint32_t y0 = m_job.y_begin; y0 < m_job.y_end; y0 += kLanes) {
            const std::size_t rows = std::min<std::size_t>(kLanes, m_job.y_end - y0);
            strip(y0, rows);
        }
    }

private:
    std::size_t row_window_end(std::uint32_t first, std::uint32_t last) const {
        const AxisWeights& v = m_plan.vertical;
        std::size_t end = 0;
        for (std::uint32_t y = first; y <= last; ++y)
            end = std::max(end, std::size_t(v.left[y] + v.count[y]));
        return end;
    }

    void strip(std::uint32_t y0, std::size_t rows) {
        const AxisWeights& v = m_plan.vertical;
        const std::size_t union_top = std::size_t(v.left[y0]);
        const std::size_t union_end = row_window_end(y0, y0 + std::uint32_t(rows) - 1);

        m_column_base = m_first_panel;
        m_next_pixel = 0;
        m_pending_count = 0;
        m_pending_first = 0;
        // Only the source columns some destination column reads.
        for (std::size_t panel = m_first_panel; panel < m_end_samples; panel += kPanelSamples) {
            convert_rows(union_top, union_end - union_top, panel);
            const std::size_t panel_end = std::min(panel + kPanelSamples, m_end_samples);
            const std::size_t padded_end = (panel_end + kLanes - 1) / kLanes * kLanes;
            if (padded_end - m_column_base > m_column_capacity)
                slide_columns(panel);
            vertical_panel(y0, rows, union_top, panel, padded_end);
            horizontal_ready(panel_end, rows);
        }
        horizontal_ready(m_end_samples, rows);
        if (m_pending_count > 0)
            flush_block(rows);

        const std::size_t row_bytes = m_dst_samples * sizeof(Sample);
        for (std::size_t r = 0; r < rows; ++r)
            std::memcpy(m_job.out + (y0 - m_job.y_begin + r) * m_job.out_stride,
                        m_staged.get() + r * m_staged_pitch, row_bytes);
    }

    // Drops the columns that no destination pixel still to come reads.
    void slide_columns(std::size_t panel) {
        const AxisWeights& h = m_plan.horizontal;
        std::size_t keep = panel;
        if (m_next_pixel < m_plan.dst_width)
            keep = std::min(keep, std::size_t(h.left[m_next_pixel]) * kChannels);
        std::memmove(m_columns.get(), m_columns.get() + (keep - m_column_base) * kLanes,
                     (panel - keep) * kLanes * sizeof(float));
        m_column_base = keep;
    }

    // Source rows [top, top + count), samples [p0, p0 + kPanelSamples) of
    // each, as floats; samples past the row's end read as 0 and are never used.
    void convert_rows(std::size_t top, std::size_t count, std::size_t p0) {
        const DF df;
        const hn::RebindToSigned<DF> di;
        const hn::Rebind<Sample, DF> ds;
        float* HWY_RESTRICT out = m_converted.get();
        if (p0 + kPanelSamples <= m_src_samples) {
            // A strip reads dozens of rows side by side when shrinking, too
            // many streams for the hardware prefetchers to follow.
            const bool prefetch = p0 + kPanelSamples + kPrefetchSamples <= m_src_samples;
            for (std::size_t u = 0; u < count; ++u) {
                const auto* row =
                    reinterpret_cast<const Sample*>(m_job.src + (top + u - m_job.src_first_row) *
                                                                    m_job.src_stride) +
                    p0;
                if (prefetch) {
                    const auto* ahead = reinterpret_cast<const std::uint8_t*>(row + kPanelSamples +
                                                                              kPrefetchSamples);
                    for (std::size_t b = 0; b < kPanelSamples * sizeof(Sample); b += 64)
                        hwy::Prefetch(ahead + b);
                }
                float* HWY_RESTRICT dst = out + u * kPanelSamples;
                for (std::size_t i = 0; i < kPanel; ++i) {
                    const auto samples = hn::LoadU(ds, row + i * kLanes);
                    hn::Store(hn::ConvertTo(df, hn::PromoteTo(di, samples)), df, dst + i * kLanes);
                }
            }
            return;
        }
        for (std::size_t u = 0; u < count; ++u) {
            const std::uint8_t* row =
                m_job.src + (top + u - m_job.src_first_row) * m_job.src_stride;
            for (std::size_t i = 0; i < kPanelSamples; ++i) {
                Sample s = 0;
                if (p0 + i < m_src_samples)
                    std::memcpy(&s, row + (p0 + i) * sizeof(Sample), sizeof(Sample));
                out[u * kPanelSamples + i] = static_cast<float>(s);
            }
        }
    }

    // Vertical pass over one panel: for each destination row of the strip,
    // its window summed for kPanel vectors of samples at once (sharing each
    // broadcast weight), then each kLanes × kLanes block turned into columns.
    void vertical_panel(std::uint32_t y0, std::size_t rows, std::size_t union_top,
                        std::size_t panel, std::size_t padded_end) {
        const DF df;
        const AxisWeights& v = m_plan.vertical;
        HWY_ALIGN VF block[kPanel][kLanes];
        for (std::size_t r = 0; r < kLanes; ++r) {
            VF t0 = hn::Zero(df);
            VF t1 = hn::Zero(df);
            VF t2 = hn::Zero(df);
            VF t3 = hn::Zero(df);
            if (r < rows) {
                const std::size_t y = y0 + r;
                const float* HWY_RESTRICT w = v.weights.data() + v.offset[y];
                const float* HWY_RESTRICT in =
                    m_converted.get() + (std::size_t(v.left[y]) - union_top) * kPanelSamples;
                const std::size_t taps = std::size_t(v.count[y]);
                for (std::size_t k = 0; k < taps; ++k) {
                    const VF weight = hn::Set(df, w[k]);
                    const float* HWY_RESTRICT row = in + k * kPanelSamples;
                    t0 = hn::Add(t0, hn::Mul(hn::Load(df, row), weight));
                    t1 = hn::Add(t1, hn::Mul(hn::Load(df, row + kLanes), weight));
                    t2 = hn::Add(t2, hn::Mul(hn::Load(df, row + 2 * kLanes), weight));
                    t3 = hn::Add(t3, hn::Mul(hn::Load(df, row + 3 * kLanes), weight));
                }
            }
            block[0][r] = t0;
            block[1][r] = t1;
            block[2][r] = t2;
            block[3][r] = t3;
        }
        for (std::size_t sub = 0; sub < kPanel; ++sub) {
            const std::size_t p0 = panel + sub * kLanes;
            if (p0 >= padded_end)
                break;
            transpose_square(block[sub]);
            float* HWY_RESTRICT columns = m_columns.get() + (p0 - m_column_base) * kLanes;
            for (std::size_t i = 0; i < kLanes; ++i)
                hn::Store(block[sub][i], df, columns + i * kLanes);
        }
    }

    // Horizontal pass for every destination pixel whose window lies within
    // the first `done` source samples: one vector per channel, lanes = rows,
    // sharing each broadcast weight across the pixel's channels. Finished
    // vectors queue up until kLanes of them make a block.
    void horizontal_ready(std::size_t done, std::size_t rows) {
        const DF df;
        const AxisWeights& h = m_plan.horizontal;
        constexpr std::size_t step = kChannels * kLanes;
        while (m_next_pixel < m_plan.dst_width) {
            const std::size_t x = m_next_pixel;
            const std::size_t left = std::size_t(h.left[x]);
            const std::size_t taps = std::size_t(h.count[x]);
            if ((left + taps) * kChannels > done)
                break;
            const float* HWY_RESTRICT w = h.weights.data() + h.offset[x];
            const float* HWY_RESTRICT in =
                m_columns.get() + (left * kChannels - m_column_base) * kLanes;
            VF t[kChannels];
            for (std::size_t c = 0; c < kChannels; ++c)
                t[c] = hn::Zero(df);
            for (std::size_t k = 0; k < taps; ++k) {
                const VF weight = hn::Set(df, w[k]);
                const float* HWY_RESTRICT column = in + k * step;
                for (std::size_t c = 0; c < kChannels; ++c)
                    t[c] = hn::Add(t[c], hn::Mul(hn::Load(df, column + c * kLanes), weight));
            }
            for (std::size_t c = 0; c < kChannels; ++c)
                m_pending[m_pending_count++] = t[c];
            ++m_next_pixel;
            while (m_pending_count >= kLanes)
                flush_block(rows);
        }
    }

    // Turns the first kLanes queued vectors (destination samples × rows) into
    // rows of samples and stores them; a short last block is padded.
    void flush_block(std::size_t rows) {
        const DF df;
        for (std::size_t i = m_pending_count; i < kLanes; ++i)
            m_pending[i] = hn::Zero(df);
        HWY_ALIGN VF block[kLanes];
        for (std::size_t i = 0; i < kLanes; ++i)
            block[i] = m_pending[i];
        transpose_square(block);
        for (std::size_t r = 0; r < rows; ++r)
            store_samples(block[r],
                          m_staged.get() + r * m_staged_pitch + m_pending_first * sizeof(Sample));
        const std::size_t left_over = m_pending_count > kLanes ? m_pending_count - kLanes : 0;
        for (std::size_t i = 0; i < left_over; ++i)
            m_pending[i] = m_pending[kLanes + i];
        m_pending_count = left_over;
        m_pending_first += kLanes;
    }

    // Clamp to the sample range, round half away from zero, narrow.
    //
    // Rounding: for every float v in [0, 65535], floor(v + 0.49999997f) with
    // the sum rounded to float equals std::round(v) (checked exhaustively over
    // all 1.2e9 such floats; the one value where floor(v + 0.5f) would differ
    // is v = 0.49999997f itself). Adding 2^23 to that whole number leaves it
    // in the low mantissa bits, which saves the general float-to-int
    // conversion with its overflow fix-up. Max and Min take 0 for a NaN sum on
    // x86, like the scalar clamp; sums are never NaN since every window's
    // weight sum is positive.
    static void store_samples(VF t, std::uint8_t* out) {
        const DF df;
        const hn::RebindToUnsigned<DF> du;
        const hn::Rebind<Sample, decltype(du)> ds;
        const VF v =
            hn::Min(hn::Max(t, hn::Zero(df)), hn::Set(df, static_cast<float>(Sample(~Sample{0}))));
        const VF whole = hn::Floor(hn::Add(v, hn::Set(df, 0.49999997f)));
        const auto bits = hn::BitCast(du, hn::Add(whole, hn::Set(df, 8388608.0f)));
#if HWY_TARGET == HWY_AVX2 || HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX3_DL
        const auto narrow = hn::TruncateTo(ds, bits);
#else
        const hn::RebindToSigned<DF> di;
        const auto value = hn::Sub(hn::BitCast(di, bits), hn::Set(di, 0x4B000000));
        const auto narrow = hn::DemoteTo(hn::Rebind<Sample, decltype(di)>(), value);
#endif
        hn::StoreU(narrow, ds, reinterpret_cast<Sample*>(out));
    }

    const RowJob& m_job;
    const ResizePlan& m_plan;
    std::size_t m_src_samples;
    std::size_t m_dst_samples;
    // The samples the vertical pass converts: [m_first_panel, m_end_samples),
    // starting on a panel boundary so that columns stay aligned to vectors.
    std::size_t m_first_panel;
    std::size_t m_end_samples;
    // [source sample − m_column_base][row of strip], m_column_capacity samples
    hwy::AlignedFreeUniquePtr<float[]> m_columns;
    std::size_t m_column_capacity = 0;
    std::size_t m_column_base = 0;
    // [source row of strip][kPanelSamples samples]
    hwy::AlignedFreeUniquePtr<float[]> m_converted;
    // kLanes destination rows, m_staged_pitch bytes apart
    hwy::AlignedFreeUniquePtr<std::uint8_t[]> m_staged;
    std::size_t m_staged_pitch = 0;
    // Horizontal progress within the strip: the next destination pixel, and
    // finished vectors (destination samples m_pending_first onwards) waiting
    // to fill a block.
    std::size_t m_next_pixel = 0;
    HWY_ALIGN VF m_pending[kLanes + kChannels];
    std::size_t m_pending_count = 0;
    std::size_t m_pending_first = 0;
};

template <typename Sample> void resize_rows_typed(const RowJob& job) {
    switch (job.channels) {
    case 1:
        StripKernel<Sample, 1>(job).run();
        break;
    case 2:
        StripKernel<Sample, 2>(job).run();
        break;
    case 3:
        StripKernel<Sample, 3>(job).run();
        break;
    default:
        StripKernel<Sample, 4>(job).run();
        break;
    }
}

void resize_rows_target(const RowJob& job) {
    if (job.y_begin >= job.y_end || job.plan->dst_width == 0)
        return;
    if (job.sixteen_bit)
        resize_rows_typed<std::uint16_t>(job);
    else
        resize_rows_typed<std::uint8_t>(job);
}

} // namespace HWY_NAMESPACE
} // namespace qm::imaging::detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qm::imaging::detail {

HWY_EXPORT(resize_rows_target);

void resize_rows_simd(const RowJob& job) {
    HWY_DYNAMIC_DISPATCH(resize_rows_target)(job);
}

} // namespace qm::imaging::detail
#endif
