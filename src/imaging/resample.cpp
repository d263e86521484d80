// The resamplers' public entry points: the filter kernels, the per-axis
// window and weight tables, argument checks, the same-size copy, and the split
// of a large resize into row strips over a few threads. The row arithmetic
// itself lives in resample_simd.cpp and its scalar twin resample_scalar.cpp.
#include "imaging/resample.hpp"

#include "imaging/resample_internal.hpp"

#include "common/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qm::imaging {
namespace detail {

namespace {

float sinc(float t) {
    const float a = t * resample_pi;
    if (t == 0.0f)
        return 1.0f;
    return std::sin(a) / a;
}

} // namespace

// The Lanczos3 kernel is the product of sinc(x) and the wider lobe sinc(x / 3), and it is zero
// from |x| = 3 outward. compute_axis_weights scales its argument by s, so when shrinking it
// reaches 3·s source pixels on each side.
float lanczos3_kernel(float x) {
    if (std::fabs(x) < 3.0f)
        return sinc(x) * sinc(x / 3.0f);
    return 0.0f;
}

// The triangle kernel is the tent 1 − |x|, for example 0.75 at x = ±0.25. It is used for every
// filter other than lanczos3, and make_plan rejects any other value before it gets here.
float triangle_kernel(float x) {
    if (std::fabs(x) < 1.0f)
        return 1.0f - std::fabs(x);
    return 0.0f;
}

// This is the kernel's half-width in destination units: 3 for lanczos3 and 1 otherwise.
// compute_axis_weights multiplies it by s to get the source window radius.
float filter_support(Filter filter) {
    return filter == Filter::lanczos3 ? 3.0f : 1.0f;
}

// Builds the table for destination indices [first, end) and stores entry i at i − first. All
// windows' weights go into one flat vector, and offset[i − first] marks where each window's run
// starts. Example: n = 4, m = 2, triangle: ratio = 2, s = 2, src_support = 2; for i = 0, c = 1,
// window [0, 3), raw weights 0.75, 0.75, 0.25, sum 1.75, normalised 3/7, 3/7, 1/7.
AxisWeights compute_axis_weights(std::uint32_t n, std::uint32_t m, Filter filter,
                                 std::uint32_t first, std::uint32_t count) {
    AxisWeights axis;
    // The nested min keeps m − first from wrapping when first ≥ m, which gives an empty table. It
    // also turns the default count of UINT32_MAX into "to the end of the axis".
    const std::uint32_t end = first + std::min(count, m - std::min(first, m));
    axis.left.resize(end - first);
    axis.count.resize(end - first);
    axis.offset.resize(end - first);

    const auto kernel = filter == Filter::lanczos3 ? lanczos3_kernel : triangle_kernel;
    const float ratio = static_cast<float>(n) / static_cast<float>(m);
    // When shrinking (ratio > 1), the kernel is stretched by the ratio so that every source sample
    // falls under some window. When enlarging, s stays 1 and the kernel keeps its own width.
    const float s = std::max(1.0f, ratio);
    const float src_support = filter_support(filter) * s;
    const std::int64_t last = static_cast<std::int64_t>(n) - 1;

    for (std::uint32_t i = first; i < end; ++i) {
        const float c = (static_cast<float>(i) + 0.5f) * ratio;
        // Clamping left to n − 1 and right to at least left + 1 gives every window at least one
        // source sample, even for centres outside the image.
        const std::int64_t left = std::clamp(static_cast<std::int64_t>(std::floor(c - src_support)),
                                             std::int64_t{0}, last);
        const std::int64_t right = std::clamp(static_cast<std::int64_t>(std::ceil(c + src_support)),
                                              left + 1, static_cast<std::int64_t>(n));
        // Back to the left edge of the pixel: the kernel has its zero at a
        // sample's centre.
        const float centre = c - 0.5f;

        const std::size_t start = axis.weights.size();
        float sum = 0.0f;
        for (std::int64_t j = left; j < right; ++j) {
            const float w = kernel((static_cast<float>(j) - centre) / s);
            axis.weights.push_back(w);
            sum += w;
        }
        // The weights are normalised in window order. Each output is then a weighted mean, and the
        // result matches the arithmetic the row kernels reproduce.
        for (std::size_t k = start; k < axis.weights.size(); ++k)
            axis.weights[k] /= sum;

        axis.left[i - first] = static_cast<std::int32_t>(left);
        axis.count[i - first] = static_cast<std::int32_t>(right - left);
        axis.offset[i - first] = start;
        // The widest window; the SIMD kernel sizes its sliding column buffer from the horizontal
        // table's value.
        axis.max_count = std::max(axis.max_count, axis.count[i - first]);
    }
    return axis;
}

namespace {

// Below this many output samples a resize stays on the calling thread: starting
// a thread costs about as much as filtering this much.
constexpr std::uint64_t min_samples_per_thread = 1u << 18;
// Rows handed to one thread come in multiples of this, so that the SIMD kernels
// (which fill up to 16 rows at once) waste little work at the seams.
constexpr std::uint32_t row_granule = 16;
// This caps the automatic thread count only. An explicit request above 1 is limited by the number
// of row granules alone.
constexpr unsigned max_threads = 8;

// Validates the geometry and builds both axis tables for just the window's rows and columns. The
// tables are therefore as large as the window, not the whole resize.
Result<std::shared_ptr<const ResizePlan>> make_plan(std::uint32_t src_width,
                                                    std::uint32_t src_height, std::uint32_t width,
                                                    std::uint32_t height, Filter filter,
                                                    const ResizeWindow& window) {
    // The comparisons subtract instead of adding (x + width), so a window near UINT32_MAX cannot
    // wrap around and pass the check.
    if (window.x > width || window.width > width - window.x || window.y > height ||
        window.height > height - window.y)
        return make_error("The rectangle " + std::to_string(window.width) + " x " +
                          std::to_string(window.height) + " at (" + std::to_string(window.x) +
                          ", " + std::to_string(window.y) + ") lies outside a resize to " +
                          std::to_string(width) + " x " + std::to_string(height));
    // An empty destination needs no source pixel; anything else does.
    const bool empty_destination = window.width == 0 || window.height == 0;
    // An empty source is allowed only when no destination pixel has to be made. In that case the
    // tables stay empty.
    if ((src_width == 0 || src_height == 0) && !empty_destination)
        return make_error("Cannot resize an empty image to " + std::to_string(width) + " x " +
                          std::to_string(height));
    // The enum comes from callers as a byte, so values outside both named filters are refused
    // here.
    if (filter != Filter::triangle && filter != Filter::lanczos3)
        return make_error("Unknown resampling filter");
    // Table building can throw bad_alloc, or length_error from vector sizing. Both are turned into
    // an error result.
    try {
        auto plan = std::make_shared<ResizePlan>();
        plan->src_width = src_width;
        plan->src_height = src_height;
        plan->dst_width = window.width;
        plan->dst_height = window.height;
        plan->full_width = width;
        plan->full_height = height;
        plan->window_x = window.x;
        plan->window_y = window.y;
        plan->filter = filter;
        // With an empty destination, both tables and src_x_begin/src_x_end stay zero. rows_read
        // and the kernels then see zero width or height and do nothing.
        if (!empty_destination) {
            plan->horizontal =
                compute_axis_weights(src_width, width, filter, window.x, window.width);
            plan->vertical =
                compute_axis_weights(src_height, height, filter, window.y, window.height);
            // Windows move right with the column, but not strictly: take the
            // true extremes.
            const auto& h = plan->horizontal;
            // h.left is not empty here, because window.width > 0 when the destination is not
            // empty.
            plan->src_x_begin =
                static_cast<std::uint32_t>(*std::min_element(h.left.begin(), h.left.end()));
            for (std::size_t i = 0; i < h.left.size(); ++i)
                plan->src_x_end =
                    std::max(plan->src_x_end, static_cast<std::uint32_t>(h.left[i] + h.count[i]));
        }
        // The plan becomes const once it is shared, which is what lets many threads read it
        // through Resizer without locks.
        return std::shared_ptr<const ResizePlan>(std::move(plan));
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory preparing a resize to " + std::to_string(width) + " x " +
                          std::to_string(height));
    } catch (const std::length_error&) {
        return make_error("Out of memory preparing a resize to " + std::to_string(width) + " x " +
                          std::to_string(height));
    }
}

// src points at source row band.first_row, and out at destination row y_begin. Output rows are
// packed, dst_width × bytes per pixel apart.
RowJob make_job(const ResizePlan& plan, const RowBand& band, std::uint32_t y_begin,
                std::uint32_t y_end, std::uint8_t* out) {
    RowJob job;
    job.src = band.data;
    job.src_stride = band.stride;
    job.src_first_row = band.first_row;
    job.channels = channel_count(band.type);
    job.sixteen_bit = bytes_per_sample(band.type) == 2;
    job.plan = &plan;
    job.y_begin = y_begin;
    job.y_end = y_end;
    job.out = out;
    job.out_stride = std::size_t{plan.dst_width} * bytes_per_pixel(band.type);
    return job;
}

RowJob make_job(const ResizePlan& plan, const Image& image, std::uint32_t y_begin,
                std::uint32_t y_end, std::uint8_t* out) {
    return make_job(plan, whole_rows(image), y_begin, y_end, out);
}

// Runs one strip and turns a failed allocation into a text: nothing leaves
// the resamplers as an exception.
Result<void> run_job(Engine engine, const RowJob& job) {
    // The engine is chosen per call. Both engines read the same plan and job and write the same
    // bytes.
    try {
        if (engine == Engine::simd)
            resize_rows_simd(job);
        else
            resize_rows_scalar(job);
        return {};
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory while resizing");
    } catch (const std::length_error&) {
        return make_error("Out of memory while resizing");
    }
}

// Vertical table entries are indexed by row within the window, so y runs from 0 to dst_height.
RowSpan rows_read(const ResizePlan& plan, std::uint32_t y_begin, std::uint32_t y_end) {
    if (y_begin >= y_end || plan.dst_width == 0)
        return {};
    // In the same-size case no tables are consulted; destination row y reads exactly source row
    // window_y + y.
    if (plan.full_width == plan.src_width && plan.full_height == plan.src_height)
        return {plan.window_y + y_begin, plan.window_y + y_end}; // the copy
    // Windows move down with the row, but not strictly: take the extremes.
    const auto& v = plan.vertical;
    // The span starts inverted, so the first row's window sets both ends.
    RowSpan span{UINT32_MAX, 0};
    for (std::uint32_t y = y_begin; y < y_end; ++y) {
        span.begin = std::min(span.begin, static_cast<std::uint32_t>(v.left[y]));
        span.end = std::max(span.end, static_cast<std::uint32_t>(v.left[y] + v.count[y]));
    }
    return span;
}

// All checks run before any pixel is read. A band must have the source width and hold every source
// row rows_read reports, and out must hold the packed rows.
Result<void> check_rows(const ResizePlan& plan, const RowBand& band, std::uint32_t y_begin,
                        std::uint32_t y_end, std::span<std::uint8_t> out) {
    if (band.width != plan.src_width)
        return make_error("The image is " + std::to_string(band.width) +
                          " pixels wide, the resize was prepared for " +
                          std::to_string(plan.src_width));
    if (y_begin > y_end || y_end > plan.dst_height)
        return make_error("Rows " + std::to_string(y_begin) + " to " + std::to_string(y_end) +
                          " are outside a destination of height " +
                          std::to_string(plan.dst_height));
    const RowSpan needed = rows_read(plan, y_begin, y_end);
    // The upper bound is formed in 64 bits so that first_row + rows cannot wrap.
    if (needed.begin < needed.end &&
        (needed.begin < band.first_row || needed.end > std::uint64_t{band.first_row} + band.rows ||
         needed.end > plan.src_height))
        return make_error("Source rows " + std::to_string(needed.begin) + " to " +
                          std::to_string(needed.end) + " are not all in the band given");
    // If the byte count cannot be computed, it is treated like a buffer that is too small.
    const auto needed_bytes = checked_image_bytes(plan.dst_width, y_end - y_begin, band.type);
    if (!needed_bytes || *needed_bytes > out.size())
        return make_error("The output buffer is too small for the requested rows");
    return {};
}

Result<void> check_rows(const ResizePlan& plan, const Image& image, std::uint32_t y_begin,
                        std::uint32_t y_end, std::span<std::uint8_t> out) {
    // A whole image must match both source dimensions. A band only has to match the width.
    if (image.width() != plan.src_width || image.height() != plan.src_height)
        return make_error("The image is " + std::to_string(image.width()) + " x " +
                          std::to_string(image.height()) + ", the resize was prepared for " +
                          std::to_string(plan.src_width) + " x " + std::to_string(plan.src_height));
    return check_rows(plan, whole_rows(image), y_begin, y_end, out);
}

// A request of 1 forces one thread. An explicit request above 1 is only capped by the number of
// 16-row granules. With 0, the count is the least of the cores, 8, and one thread per 2^18 output
// samples. Example: 512 × 512 grey gives 262144 samples, so 1 thread; 1000 × 1000 RGB gives
// 3,000,000 / 262144 = 11, so 8.
unsigned choose_threads(unsigned requested, const ResizePlan& plan, unsigned channels) {
    if (requested == 1)
        return 1;
    const std::uint64_t samples = std::uint64_t{plan.dst_width} * plan.dst_height * channels;
    const auto by_work = static_cast<unsigned>(
        std::min<std::uint64_t>(samples / min_samples_per_thread, max_threads));
    const unsigned by_rows = (plan.dst_height + row_granule - 1) / row_granule;
    unsigned limit = requested;
    if (limit == 0) {
        limit = std::min(static_cast<unsigned>(core_count()), max_threads);
        limit = std::min(limit, std::max(1u, by_work));
    }
    return std::max(1u, std::min(limit, by_rows));
}

Result<void> run_rows_threaded(Engine engine, const ResizePlan& plan, const Image& image,
                               Image& out, unsigned threads) {
    const std::uint32_t height = plan.dst_height;
    // A single thread runs the whole height as one job on the calling thread.
    if (threads <= 1)
        return run_job(engine, make_job(plan, image, 0, height, out.row(0)));

    // Even shares of whole granules.
    const std::uint32_t granules = (height + row_granule - 1) / row_granule;
    // Filled with height, so the last bound ends the final strip. The other bounds are granule
    // multiples. Example: height 100, 3 threads, granules 7 gives bounds 0, 32, 64, 100.
    std::vector<std::uint32_t> bounds(threads + 1, height);
    for (unsigned t = 0; t < threads; ++t) {
        bounds[t] = std::min<std::uint32_t>(
            static_cast<std::uint32_t>(std::uint64_t{granules} * t / threads) * row_granule,
            height);
    }

    std::vector<Result<void>> results(threads);
    // Each task writes only its own result slot and its own output rows, so the shared vectors
    // need no locking.
    parallel_for(threads, [&](std::size_t t) {
        results[t] =
            run_job(engine, make_job(plan, image, bounds[t], bounds[t + 1], out.row(bounds[t])));
    });
    // If several strips fail, the error of the lowest-numbered strip is returned.
    for (const auto& result : results)
        if (!result.ok())
            return result;
    return {};
}

// The whole buffer is copied in one go, since the new image has the source's width, height and
// colour type.
Result<Image> copy_image(const Image& image) {
    auto copy = Image::create(image.width(), image.height(), image.color_type());
    if (!copy.ok())
        return copy;
    std::memcpy(copy->bytes().data(), image.bytes().data(), image.bytes().size());
    return copy;
}

} // namespace

Result<Image> resize_with(Engine engine, const Image& image, std::uint32_t width,
                          std::uint32_t height, Filter filter, unsigned threads) {
    // A zero width or height returns an empty image straight away, even for an empty source, and
    // builds no plan.
    if (width == 0 || height == 0)
        return Image::create(width, height, image.color_type());
    // A same-size resize copies the bytes, so engine, filter and threads have no effect.
    if (width == image.width() && height == image.height())
        return copy_image(image);
    // The destination first: its size check is the cheap one that refuses
    // absurd sizes before any table is built.
    auto out = Image::create(width, height, image.color_type());
    if (!out.ok())
        return out;
    // The window is the whole destination, so the plan's full and window sizes are equal.
    auto plan = make_plan(image.width(), image.height(), width, height, filter,
                          ResizeWindow{0, 0, width, height});
    // The error text is carried over into the Image result type.
    if (!plan.ok())
        return make_error(plan.error());
    const unsigned used = choose_threads(threads, **plan, channel_count(image.color_type()));
    auto done = run_rows_threaded(engine, **plan, image, *out, used);
    if (!done.ok())
        return make_error(done.error());
    return out;
}

} // namespace detail

// A thread count of 0 means the count is chosen automatically.
Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter) {
    return detail::resize_with(detail::Engine::simd, image, width, height, filter, 0);
}

Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter,
                     unsigned threads) {
    return detail::resize_with(detail::Engine::simd, image, width, height, filter, threads);
}

// This builds fresh tables on every call. Callers making many strips of one resize keep a Resizer
// instead, so the tables are built once.
Result<void> resize_rows(const Image& image, std::uint32_t width, std::uint32_t height,
                         Filter filter, std::uint32_t y_begin, std::uint32_t y_end,
                         std::span<std::uint8_t> out) {
    auto resizer = Resizer::create(image.width(), image.height(), width, height, filter);
    if (!resizer.ok())
        return make_error(resizer.error());
    return resizer->rows(image, y_begin, y_end, out);
}

Result<Resizer> Resizer::create(std::uint32_t src_width, std::uint32_t src_height,
                                std::uint32_t width, std::uint32_t height, Filter filter) {
    return create(src_width, src_height, width, height, filter, ResizeWindow{0, 0, width, height});
}

// The window is checked against width × height in make_plan. The Resizer shares the resulting
// immutable plan.
Result<Resizer> Resizer::create(std::uint32_t src_width, std::uint32_t src_height,
                                std::uint32_t width, std::uint32_t height, Filter filter,
                                const ResizeWindow& window) {
    auto plan = detail::make_plan(src_width, src_height, width, height, filter, window);
    if (!plan.ok())
        return make_error(plan.error());
    return Resizer(std::move(*plan));
}

std::uint32_t Resizer::src_width() const {
    return m_plan->src_width;
}
std::uint32_t Resizer::src_height() const {
    return m_plan->src_height;
}
// This returns the window's width, which equals the full width only when no window was given.
std::uint32_t Resizer::width() const {
    return m_plan->dst_width;
}
std::uint32_t Resizer::height() const {
    return m_plan->dst_height;
}

Result<void> Resizer::rows(const Image& image, std::uint32_t y_begin, std::uint32_t y_end,
                           std::span<std::uint8_t> out) const {
    // This adds the height check that the band overload cannot make, then checks again through the
    // band path below.
    auto checked = detail::check_rows(*m_plan, image, y_begin, y_end, out);
    if (!checked.ok())
        return checked;
    return rows(whole_rows(image), y_begin, y_end, out);
}

RowSpan Resizer::source_rows(std::uint32_t y_begin, std::uint32_t y_end) const {
    // Clamping y_end keeps rows_read inside the vertical table. A y_begin at or past y_end gives
    // an empty span.
    return detail::rows_read(*m_plan, y_begin, std::min(y_end, m_plan->dst_height));
}

Result<void> Resizer::rows(const RowBand& band, std::uint32_t y_begin, std::uint32_t y_end,
                           std::span<std::uint8_t> out) const {
    const auto& plan = *m_plan;
    auto checked = detail::check_rows(plan, band, y_begin, y_end, out);
    if (!checked.ok())
        return checked;
    // Empty requests return only after the checks, so invalid arguments are still reported.
    if (y_begin == y_end || plan.dst_width == 0)
        return {};
    const std::size_t bpp = bytes_per_pixel(band.type);
    const std::size_t row_bytes = std::size_t{plan.dst_width} * bpp;
    // In the same-size case, rows are copied through the window offset and the band's first row,
    // matching resize()'s copy byte for byte.
    if (plan.full_width == plan.src_width && plan.full_height == plan.src_height) {
        // Same size: a plain copy, as resize() does.
        for (std::uint32_t y = y_begin; y < y_end; ++y)
            std::memcpy(out.data() + (y - y_begin) * row_bytes,
                        band.data + (plan.window_y + y - band.first_row) * band.stride +
                            plan.window_x * bpp,
                        row_bytes);
        return {};
    }
    // This always uses the SIMD engine, on the calling thread only.
    return detail::run_job(detail::Engine::simd,
                           detail::make_job(plan, band, y_begin, y_end, out.data()));
}

// The whole image is one band: starting at row 0, covering every row, one row_bytes apart.
RowBand whole_rows(const Image& image) {
    return RowBand{image.bytes().data(), image.row_bytes(), image.color_type(), image.width(), 0,
                   image.height()};
}

} // namespace qm::imaging
