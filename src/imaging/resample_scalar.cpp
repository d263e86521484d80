// The scalar twin of the SIMD row kernels: the resampling arithmetic written
// out one sample at a time, exactly as it is defined. It stays in the tree as
// the reference the SIMD kernels are tested against on every target, and as
// the measure of what the SIMD buys.
#include "imaging/resample_internal.hpp"

#include <cmath>
#include <cstring>
#include <vector>

namespace qm::imaging::detail {

namespace {

template <typename Sample> Sample load_sample(const std::uint8_t* row, std::size_t index) {
    Sample v;
    std::memcpy(&v, row + index * sizeof(Sample), sizeof(Sample));
    return v;
}

// Clamp to [0, max] with NaN going to 0, then round half away from zero.
template <typename Sample> Sample to_sample(float t, float max) {
    float v = t > 0.0f ? t : 0.0f;
    v = v < max ? v : max;
    return static_cast<Sample>(std::round(v));
}

template <typename Sample> void rows_scalar(const RowJob& job) {
    const ResizePlan& plan = *job.plan;
    const AxisWeights& vertical = plan.vertical;
    const AxisWeights& horizontal = plan.horizontal;
    const std::size_t ch = job.channels;
    const std::size_t src_samples = std::size_t{plan.src_width} * ch;
    const float max = static_cast<float>(Sample(~Sample{0}));

    const std::size_t first_sample = std::size_t{plan.src_x_begin} * ch;
    const std::size_t end_sample = std::size_t{plan.src_x_end} * ch;
    std::vector<float> column(src_samples);
    for (std::uint32_t y = job.y_begin; y < job.y_end; ++y) {
        // Vertical: every sample of the row through this row's window.
        const std::int32_t top = vertical.left[y];
        const std::int32_t taps = vertical.count[y];
        const float* wv = vertical.weights.data() + vertical.offset[y];
        for (std::size_t p = first_sample; p < end_sample; ++p) {
            float t = 0.0f;
            for (std::int32_t k = 0; k < taps; ++k) {
                const std::uint8_t* row =
                    job.src + (std::size_t(top + k) - job.src_first_row) * job.src_stride;
                t += static_cast<float>(load_sample<Sample>(row, p)) * wv[k];
            }
            column[p] = t;
        }

        // Horizontal: each destination pixel through its own window.
        std::uint8_t* out = job.out + std::size_t(y - job.y_begin) * job.out_stride;
        for (std::uint32_t x = 0; x < plan.dst_width; ++x) {
            const std::size_t left = static_cast<std::size_t>(horizontal.left[x]);
            const std::int32_t taps_h = horizontal.count[x];
            const float* wh = horizontal.weights.data() + horizontal.offset[x];
            for (std::size_t c = 0; c < ch; ++c) {
                float t = 0.0f;
                for (std::int32_t k = 0; k < taps_h; ++k)
                    t += column[(left + std::size_t(k)) * ch + c] * wh[k];
                const Sample v = to_sample<Sample>(t, max);
                std::memcpy(out + (std::size_t{x} * ch + c) * sizeof(Sample), &v, sizeof(Sample));
            }
        }
    }
}

} // namespace

void resize_rows_scalar(const RowJob& job) {
    if (job.sixteen_bit)
        rows_scalar<std::uint16_t>(job);
    else
        rows_scalar<std::uint8_t>(job);
}

} // namespace qm::imaging::detail
