// Fit arithmetic is single precision in a fixed order, so the placement of the
// picture on the canvas is reproducible to the pixel. The one exception is the
// side that must meet the square's edge (fill_black's longer side,
// crop_center's shorter one): it is t itself, since t / side × side can come
// out just below t in single precision (1184 × 888 into 3000 would leave a
// black last column, 76 × 400 a 2999 wide "square"), and a cover that is not
// exactly t × t is refused by the stores it is made for.
#include "upscaler/fit_and_encode.hpp"

#include "common/parallel.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/file_io.hpp"
#include "imaging/resample.hpp"
#include "imaging/row_reader.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace qm::upscaler {
namespace {

using imaging::Image;

// Float to u32 as a saturating cast: truncation toward zero, NaN and negatives
// to 0, too large to the maximum; then raised to at least 1.
std::uint32_t scaled_side(std::uint32_t side, float scale) {
    const float v = static_cast<float>(side) * scale;
    std::uint32_t out = 0;
    if (std::isnan(v) || v <= 0.0f)
        out = 0;
    else if (v >= 4294967296.0f)
        out = UINT32_MAX;
    else
        out = static_cast<std::uint32_t>(v);
    return std::max<std::uint32_t>(out, 1);
}

// The same refusal a whole resize gives when its result could not even be
// addressed, although only strips of it are ever made here.
Result<void> check_resized_size(std::uint32_t width, std::uint32_t height,
                                imaging::ColorType type) {
    const auto bytes = imaging::checked_image_bytes(width, height, type);
    if (!bytes || *bytes > std::numeric_limits<std::size_t>::max() / 2)
        return make_error("Image dimensions are too large");
    return {};
}

// The picture to be fitted, as the source rows each band of the fitted rows
// reads: the whole image when it is in memory, or a window sliding down a
// file that is read once from top to bottom.
class SourceRows {
public:
    virtual ~SourceRows() = default;
    virtual std::uint32_t width() const = 0;
    virtual std::uint32_t height() const = 0;
    virtual imaging::ColorType color_type() const = 0;
    // Destination rows per band for this resize: all of them when the whole
    // source is at hand.
    virtual std::uint32_t band_rows(const imaging::Resizer& resizer) const = 0;
    // A band holding at least the rows of `span`. Spans come in order: each
    // begins and ends no higher than the one before.
    virtual Result<imaging::RowBand> rows(imaging::RowSpan span) = 0;
};

class ImageRows final : public SourceRows {
public:
    explicit ImageRows(const Image& image) : m_image(image) {}
    std::uint32_t width() const override { return m_image.width(); }
    std::uint32_t height() const override { return m_image.height(); }
    imaging::ColorType color_type() const override { return m_image.color_type(); }
    std::uint32_t band_rows(const imaging::Resizer&) const override { return UINT32_MAX; }
    Result<imaging::RowBand> rows(imaging::RowSpan) override {
        return imaging::whole_rows(m_image);
    }

private:
    const Image& m_image;
};

// Source rows kept per band, in bytes: the window a band of fitted rows reads.
// A band is at least 16 fitted rows, so a window can be larger when one
// fitted row alone reads more (a picture hundreds of times the square's size).
constexpr std::size_t window_bytes = 16u << 20;

// Rows of a file read top to bottom, in a window that keeps only the rows
// the current band still needs.
class FileRows final : public SourceRows {
public:
    explicit FileRows(imaging::ImageRowReader& reader)
        : m_reader(reader),
          m_row_bytes(std::size_t{reader.width()} * imaging::bytes_per_pixel(reader.color_type())) {
    }

    std::uint32_t width() const override { return m_reader.width(); }
    std::uint32_t height() const override { return m_reader.height(); }
    imaging::ColorType color_type() const override { return m_reader.color_type(); }

    std::uint32_t band_rows(const imaging::Resizer& resizer) const override {
        // Source rows per fitted row, at least one.
        const double step =
            std::max(1.0, double(resizer.src_height()) / double(std::max(1u, resizer.height())));
        const double rows =
            double(window_bytes) / (double(std::max<std::size_t>(1, m_row_bytes)) * step);
        const auto whole = static_cast<std::uint32_t>(std::min(rows, 1e9));
        return std::max<std::uint32_t>(16, whole / 16 * 16);
    }

    Result<imaging::RowBand> rows(imaging::RowSpan span) override {
        // Rows above the span are done with: the ones still needed move to
        // the top of the buffer.
        const std::uint32_t drop = std::min(m_count, span.begin - std::min(span.begin, m_first));
        if (drop > 0 && drop < m_count)
            std::memmove(m_buffer.data(), m_buffer.data() + std::size_t{drop} * m_row_bytes,
                         std::size_t{m_count - drop} * m_row_bytes);
        m_first += drop;
        m_count -= drop;
        // Rows between the last one read and the span are read and dropped
        // (a crop that starts further down).
        while (m_first + m_count < span.begin) {
            const std::uint32_t skip = std::min<std::uint32_t>(span.begin - m_first - m_count, 64);
            if (auto room = reserve(skip); !room)
                return make_error(room.error());
            if (auto read = m_reader.read_rows(m_buffer.data(), m_row_bytes, skip); !read)
                return make_error(read.error());
            m_first += skip;
        }
        if (span.end > m_first + m_count) {
            const std::uint32_t more = span.end - m_first - m_count;
            if (auto room = reserve(m_count + more); !room)
                return make_error(room.error());
            if (auto read = m_reader.read_rows(m_buffer.data() + std::size_t{m_count} * m_row_bytes,
                                               m_row_bytes, more);
                !read)
                return make_error(read.error());
            m_count += more;
        }
        return imaging::RowBand{m_buffer.data(),  m_row_bytes, m_reader.color_type(),
                                m_reader.width(), m_first,     m_count};
    }

private:
    Result<void> reserve(std::uint32_t rows) {
        const std::size_t bytes = std::size_t{rows} * m_row_bytes;
        if (m_buffer.size() >= bytes)
            return {};
        try {
            m_buffer.resize(bytes);
        } catch (const std::bad_alloc&) {
            return make_error("Out of memory while resizing");
        }
        return {};
    }

    imaging::ImageRowReader& m_reader;
    std::size_t m_row_bytes;
    std::vector<std::uint8_t> m_buffer; // rows [m_first, m_first + m_count)
    std::uint32_t m_first = 0;
    std::uint32_t m_count = 0;
};

// Destination rows of one resize, made band by band and each band strip by
// strip on every core, so the whole resized picture is never held, nor the
// whole source when it comes from a file: rows [y_begin, y_begin + rows) and
// columns [x_begin, x_begin + width) of the resize land in `out` with their
// top-left corner at (out_x, out_y). A row's bytes do not depend on the strip
// it is made in, so the result equals cutting the same rectangle out of a
// whole resize. Rows that map straight onto `out` (all columns, `out` exactly
// as wide) are made in place; others go through a per-thread strip buffer.
// A cancel stops the work at the next strip.
Result<void> place_resized_rows(SourceRows& source, const imaging::Resizer& resizer,
                                std::uint32_t y_begin, std::uint32_t rows, std::uint32_t x_begin,
                                std::uint32_t width, Image& out, std::uint32_t out_x,
                                std::uint32_t out_y, RunControl* control) {
    if (rows == 0 || width == 0)
        return {};
    const std::size_t bpp = imaging::bytes_per_pixel(source.color_type());
    const std::size_t resized_row = std::size_t{resizer.width()} * bpp;
    const bool in_place =
        x_begin == 0 && width == resizer.width() && out_x == 0 && out.width() == resizer.width();
    const std::size_t cores = core_count();
    const std::uint32_t band_rows = std::min(rows, source.band_rows(resizer));
    // Rows per strip: a multiple of the SIMD kernels' 16-row blocks, a few
    // hundred KiB of output, and enough strips in a band to share out.
    const std::uint32_t strip_rows = band_rows >= 32 * cores ? 32 : 16;
    const auto cancelled = [control] { return control && control->cancelled(); };

    // One strip buffer per thread, kept from band to band.
    std::vector<std::vector<std::uint8_t>> strips(cores);
    for (std::uint32_t band = 0; band < rows; band += band_rows) {
        if (cancelled())
            return make_error(std::string(cancelled_text));
        const std::uint32_t band_end = std::min(rows, band + band_rows);
        auto source_band = source.rows(resizer.source_rows(y_begin + band, y_begin + band_end));
        if (!source_band)
            return make_error(source_band.error());

        const std::uint32_t strip_count = (band_end - band + strip_rows - 1) / strip_rows;
        const std::size_t workers = std::min<std::size_t>(cores, strip_count);
        auto made_band = parallel_for_until_failure(
            workers, strip_count, [&](std::size_t worker, std::size_t s) -> Result<void> {
                if (cancelled())
                    return make_error(std::string(cancelled_text));
                std::vector<std::uint8_t>& strip = strips[worker];
                if (!in_place && strip.size() < resized_row * strip_rows) {
                    try {
                        strip.resize(resized_row * strip_rows);
                    } catch (const std::bad_alloc&) {
                        return make_error("Out of memory while resizing");
                    }
                }
                const std::uint32_t first = band + static_cast<std::uint32_t>(s) * strip_rows;
                const std::uint32_t count = std::min(strip_rows, band_end - first);
                const std::span<std::uint8_t> target =
                    in_place ? out.bytes().subspan(std::size_t{out_y + first} * out.row_bytes(),
                                                   std::size_t{count} * out.row_bytes())
                             : std::span<std::uint8_t>(strip);
                auto made =
                    resizer.rows(*source_band, y_begin + first, y_begin + first + count, target);
                if (!made)
                    return made;
                if (in_place)
                    return {};
                for (std::uint32_t r = 0; r < count; ++r)
                    std::memcpy(out.row(out_y + first + r) + std::size_t{out_x} * bpp,
                                strip.data() + r * resized_row + std::size_t{x_begin} * bpp,
                                std::size_t{width} * bpp);
                return {};
            });
        if (!made_band)
            return made_band;
        if (control)
            control->report("fitting",
                            overall_percent("fitting", 80.0 * double(band_end) / double(rows)));
    }
    return {};
}

// The resized size for fill_black (`longer_side_is_t`) or crop_center: the
// side that meets the square's edge is t, the other one follows the single
// precision arithmetic (never below t for a crop, which always gives t × t).
struct FitSize {
    std::uint32_t width, height;
};

FitSize fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t t, bool longer_side_is_t) {
    const std::uint32_t edge = longer_side_is_t ? std::max(w, h) : std::min(w, h);
    const float s = static_cast<float>(t) / static_cast<float>(edge);
    FitSize size{scaled_side(w, s), scaled_side(h, s)};
    const std::uint32_t exact = std::max<std::uint32_t>(t, 1);
    if (w == edge)
        size.width = exact;
    if (h == edge)
        size.height = exact;
    if (!longer_side_is_t) {
        size.width = std::max(size.width, exact);
        size.height = std::max(size.height, exact);
    }
    return size;
}

Result<Image> fill_black(SourceRows& rgb, std::uint32_t t, RunControl* control) {
    const auto [nw, nh] = fit_size(rgb.width(), rgb.height(), t, true);
    if (auto size = check_resized_size(nw, nh, rgb.color_type()); !size)
        return make_error(size.error());
    // Unsigned arithmetic: when the picture is wider than the canvas the
    // offset wraps far outside and nothing is placed.
    const std::uint32_t x = (t - nw) / 2;
    const std::uint32_t y = (t - nh) / 2;
    const bool placed = x < t && y < t;
    // Where the picture lands its rows overwrite the canvas, and only the
    // borders need the black; with nothing placed the whole canvas is black.
    auto canvas = placed ? Image::create_uninitialized(t, t, rgb.color_type())
                         : Image::create(t, t, rgb.color_type());
    if (!canvas || !placed)
        return canvas;
    auto resizer =
        imaging::Resizer::create(rgb.width(), rgb.height(), nw, nh, imaging::Filter::triangle);
    if (!resizer)
        return make_error(resizer.error());

    const std::uint32_t w = std::min(nw, t - x);
    const std::uint32_t h = std::min(nh, t - y);
    const std::size_t bpp = imaging::bytes_per_pixel(rgb.color_type());
    std::memset(canvas->row(0), 0, std::size_t{y} * canvas->row_bytes());
    std::memset(canvas->row(y + h), 0, std::size_t{t - y - h} * canvas->row_bytes());
    if (w < t)
        for (std::uint32_t row = y; row < y + h; ++row) {
            std::memset(canvas->row(row), 0, std::size_t{x} * bpp);
            std::memset(canvas->row(row) + std::size_t{x + w} * bpp, 0,
                        std::size_t{t - x - w} * bpp);
        }
    auto done = place_resized_rows(rgb, *resizer, 0, h, 0, w, *canvas, x, y, control);
    if (!done)
        return make_error(done.error());
    return canvas;
}

Result<Image> crop_center(SourceRows& rgb, std::uint32_t t, RunControl* control) {
    const auto [nw, nh] = fit_size(rgb.width(), rgb.height(), t, false);
    if (auto size = check_resized_size(nw, nh, rgb.color_type()); !size)
        return make_error(size.error());
    const std::uint32_t x = nw >= t ? (nw - t) / 2 : 0;
    const std::uint32_t y = nh >= t ? (nh - t) / 2 : 0;
    const std::uint32_t w = std::min(t, nw - x);
    const std::uint32_t h = std::min(t, nh - y);
    // Only the rows and columns that survive the cut are ever resized: the
    // whole resize of a thin strip can be hundreds of millions of columns.
    auto cut = Image::create_uninitialized(w, h, rgb.color_type());
    if (!cut)
        return cut;
    auto resizer =
        imaging::Resizer::create(rgb.width(), rgb.height(), nw, nh, imaging::Filter::triangle,
                                 imaging::ResizeWindow{x, y, w, h});
    if (!resizer)
        return make_error(resizer.error());
    auto done = place_resized_rows(rgb, *resizer, 0, h, 0, w, *cut, 0, 0, control);
    if (!done)
        return make_error(done.error());
    return cut;
}

Result<Image> stretch(SourceRows& rgb, std::uint32_t t, RunControl* control) {
    auto out = Image::create_uninitialized(t, t, rgb.color_type());
    if (!out || out->empty())
        return out;
    auto resizer =
        imaging::Resizer::create(rgb.width(), rgb.height(), t, t, imaging::Filter::triangle);
    if (!resizer)
        return make_error(resizer.error());
    auto done = place_resized_rows(rgb, *resizer, 0, t, 0, t, *out, 0, 0, control);
    if (!done)
        return make_error(done.error());
    return out;
}

// No limit for an intermediate of exactly the expected size: its memory was
// judged before the job started. Anything else keeps the guard.
std::uint64_t intermediate_limit(const std::string& path,
                                 const std::optional<imaging::Dimensions>& expected) {
    if (!expected)
        return imaging::default_decode_limit;
    const auto found = imaging::read_dimensions_from_file(path);
    if (!found)
        return imaging::default_decode_limit;
    const bool same = found->width == expected->width && found->height == expected->height;
    const bool turned = found->width == expected->height && found->height == expected->width;
    return same || turned ? UINT64_MAX : imaging::default_decode_limit;
}

Result<Image> decode_intermediate(const std::string& path, imaging::DecodeTarget target,
                                  std::uint64_t limit) {
    const auto format = imaging::format_from_extension(path);
    if (!format)
        return make_error(imaging::unknown_format_message);
    return imaging::decode_file_as(*format, path, target, limit);
}

Result<Image> fit_rows(SourceRows& rgb, std::uint32_t target, FitMode mode, RunControl* control) {
    switch (mode) {
    case FitMode::fill_black:
        return fill_black(rgb, target, control);
    case FitMode::crop_center:
        return crop_center(rgb, target, control);
    case FitMode::stretch:
        return stretch(rgb, target, control);
    case FitMode::none:
        break;
    }
    return make_error("Nothing to fit");
}

// The intermediate read from top to bottom and fitted as it is read.
Result<Image> fit_intermediate(const std::string& path, std::uint64_t limit, std::uint32_t target,
                               FitMode mode, RunControl* control) {
    const auto format = imaging::format_from_extension(path);
    if (!format)
        return make_error(imaging::unknown_format_message);
    auto reader = imaging::ImageRowReader::open(*format, path, imaging::DecodeTarget::rgb8, limit);
    if (!reader)
        return make_error(reader.error());
    FileRows rows(*reader);
    auto fitted = fit_rows(rows, target, mode, control);
    if (!fitted)
        return fitted;
    // The rows no fitted pixel reads are still read and checked: a damaged
    // file fails whichever rows the fit needed.
    if (auto rest = reader->finish(); !rest)
        return make_error(rest.error());
    return fitted;
}

} // namespace

std::string_view output_extension(const std::optional<std::string>& output_format) {
    return output_format && *output_format == "png" ? "png" : "jpg";
}

std::string replace_extension(std::string_view path, std::string_view extension) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = path.substr(name_start);
    std::string out(path);
    if (name.empty() || name == "." || name == "..")
        return out; // no file name to rename
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        out += '.';
    } else {
        out.resize(name_start + dot + 1);
    }
    out += extension;
    return out;
}

Result<Image> fit_to_square(const Image& rgb, std::uint32_t target, FitMode mode) {
    if (mode == FitMode::none)
        return imaging::crop(rgb, 0, 0, rgb.width(), rgb.height());
    ImageRows rows(rgb);
    return fit_rows(rows, target, mode, nullptr);
}

Result<void> save_output(const Image& image, const std::string& path, std::uint8_t quality,
                         const RunControl* control) {
    // The encoders have no stop of their own; a cancel that arrives while one
    // runs is honoured at the last moment before the file takes its name.
    const auto commit = [control](imaging::AtomicFile& file) -> Result<void> {
        if (control && control->cancelled())
            return make_error(std::string(cancelled_text));
        return file.commit();
    };
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const bool png = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) &&
                     path.compare(dot + 1, std::string::npos, "png") == 0;
    if (png) {
        auto file = imaging::AtomicFile::create(path);
        if (!file)
            return make_error(file.error());
        auto written =
            imaging::encode_png(image, file->fd(), imaging::PngCompression::default_level);
        if (!written)
            return written;
        return commit(*file);
    }
    // Encode first: a refused size or an encoder failure leaves the path alone.
    auto jpeg = imaging::encode_jpeg(image, quality);
    if (!jpeg)
        return make_error(jpeg.error());
    auto file = imaging::AtomicFile::create(path);
    if (!file)
        return make_error(file.error());
    auto written = file->write_all(*jpeg);
    if (!written)
        return written;
    return commit(*file);
}

Result<std::string> fit_and_encode(const std::string& intermediate_path,
                                   const UpscaleRequest& request,
                                   std::optional<imaging::Dimensions> expected,
                                   RunControl* control) {
    const std::uint8_t quality = request.jpg_quality.value_or(95);
    const std::string final_path =
        replace_extension(request.output_path, output_extension(request.output_format));
    const auto cancelled = [control] { return control && control->cancelled(); };

    if (!request.target_size) {
        auto image = decode_intermediate(intermediate_path, imaging::DecodeTarget::own_type,
                                         intermediate_limit(intermediate_path, expected));
        if (!image)
            return make_error("Format-Konvertierung: " + image.error());
        if (cancelled())
            return make_error(std::string(cancelled_text));
        auto saved = save_output(*image, final_path, quality, control);
        if (!saved && cancelled())
            return make_error(std::string(cancelled_text));
        if (!saved)
            return make_error("Format-Konvertierung: " + saved.error());
        return final_path;
    }

    const FitMode mode = request.fit_mode.value_or(FitMode::fill_black);
    // Decoded straight to RGB: the file's own pixels are never held beside
    // their RGB copy. With a square to fit into, not even that: the file is
    // read a band at a time while the square is made.
    auto fitted =
        mode == FitMode::none
            ? decode_intermediate(intermediate_path, imaging::DecodeTarget::rgb8,
                                  intermediate_limit(intermediate_path, expected))
            : fit_intermediate(intermediate_path, intermediate_limit(intermediate_path, expected),
                               *request.target_size, mode, control);
    if (!fitted && cancelled())
        return make_error(std::string(cancelled_text));
    if (!fitted)
        return make_error("Post-Processing: " + fitted.error());
    if (cancelled())
        return make_error(std::string(cancelled_text));
    auto saved = save_output(*fitted, final_path, quality, control);
    if (!saved && cancelled())
        return make_error(std::string(cancelled_text));
    if (!saved)
        return make_error("Post-Processing: " + saved.error());
    return final_path;
}

} // namespace qm::upscaler
