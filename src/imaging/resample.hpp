// Separable resizing with the Lanczos3 and triangle filters, in exact single
// precision: vertical pass first into four-channel float rows, then horizontal,
// each channel (alpha too) on its own, results clamped and rounded half away
// from zero. SIMD with run-time dispatch; results do not depend on the CPU.
// Any thread.
//
// The output bytes are fixed by the arithmetic alone, so a resize may be cut
// into strips of output rows (resize_rows, Resizer::rows) and computed on any
// number of threads in any order: the strips join into exactly the bytes of
// one whole resize.
#pragma once

#include "common/result.hpp"
#include "imaging/image.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace qm::imaging {

enum class Filter : std::uint8_t { triangle, lanczos3 };

// Same size on both axes is a plain copy. Works on every colour type, keeping it.
// Large resizes are spread over the machine's cores (at most 8 threads); the
// bytes are the same as on one thread.
Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter);

// As above on at most `threads` threads (0 = choose from the machine and the
// amount of work, 1 = only the calling thread: for callers that already keep
// every core busy, e.g. with one tile per thread).
Result<Image> resize(const Image& image, std::uint32_t width, std::uint32_t height, Filter filter,
                     unsigned threads);

// Destination rows [y_begin, y_end) of the resize of `image` to width × height,
// written as packed rows (width × bytes_per_pixel each) to the start of `out`,
// which must hold at least that many bytes. Runs on the calling thread only;
// its working memory is a few rows, bounded by the source width and the
// filter's window, not by the image.
Result<void> resize_rows(const Image& image, std::uint32_t width, std::uint32_t height,
                         Filter filter, std::uint32_t y_begin, std::uint32_t y_end,
                         std::span<std::uint8_t> out);

namespace detail {
struct ResizePlan;
}

// Rows [first_row, first_row + rows) of a source image of `width` pixels in
// `type`, `stride` bytes apart starting at `data`: a band of rows read from a
// file a few at a time, or a rectangle of a larger image (data then points at
// its first column). Only viewed, never owned.
struct RowBand {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
    ColorType type = ColorType::rgb8;
    std::uint32_t width = 0;
    std::uint32_t first_row = 0;
    std::uint32_t rows = 0;
};

// All rows of `image` as a band.
RowBand whole_rows(const Image& image);

// Source rows [begin, end).
struct RowSpan {
    std::uint32_t begin = 0;
    std::uint32_t end = 0;
};

// A rectangle of a resize's destination, in its pixels.
struct ResizeWindow {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The per-axis windows and weights of one resize geometry, computed once and
// shared: for callers that run many strips of the same resize (several
// threads, bounded memory). Immutable after create(); rows() may be called
// from any number of threads at once.
class Resizer {
public:
    static Result<Resizer> create(std::uint32_t src_width, std::uint32_t src_height,
                                  std::uint32_t width, std::uint32_t height, Filter filter);

    // Only the rectangle `window` of the resize to width × height: width()
    // and height() are the window's and rows() counts rows within it. Each
    // of its pixels has the bytes of the whole resize, while the tables, the
    // work and the memory are those of the window alone, whatever the whole
    // resize's size (a centre crop of a picture blown up to 200 million
    // columns). Source columns that no kept pixel reads are never touched.
    static Result<Resizer> create(std::uint32_t src_width, std::uint32_t src_height,
                                  std::uint32_t width, std::uint32_t height, Filter filter,
                                  const ResizeWindow& window);

    std::uint32_t src_width() const;
    std::uint32_t src_height() const;
    std::uint32_t width() const;
    std::uint32_t height() const;

    // As resize_rows; `image` must have the source size given to create().
    Result<void> rows(const Image& image, std::uint32_t y_begin, std::uint32_t y_end,
                      std::span<std::uint8_t> out) const;

    // The source rows that destination rows [y_begin, y_end) read (empty for
    // no rows): a band holding them is enough to make those rows.
    RowSpan source_rows(std::uint32_t y_begin, std::uint32_t y_end) const;

    // As above from a band of the source, which must be the source's width
    // and hold source_rows(y_begin, y_end). The bytes are those of the
    // whole-image call.
    Result<void> rows(const RowBand& band, std::uint32_t y_begin, std::uint32_t y_end,
                      std::span<std::uint8_t> out) const;

private:
    explicit Resizer(std::shared_ptr<const detail::ResizePlan> plan) : m_plan(std::move(plan)) {}
    std::shared_ptr<const detail::ResizePlan> m_plan;
};

} // namespace qm::imaging
