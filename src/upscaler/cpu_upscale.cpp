// Tiled CPU enlargement. Each 512 × 512 tile is resampled as if it were a whole
// image (no pixel of a neighbour takes part), converted to RGBA8 and placed on
// the canvas. Tiles never overlap, so they can be done in any order on any
// thread and the canvas comes out the same.
//
// The canvas is never held whole: it is made a band of rows at a time, from
// top to bottom, and each band goes to the stored PNG writer before the next
// one is made in the same buffer. A band is cut into strips of 32 rows of one
// tile each, made on all cores: a resize's rows do not depend on how they are
// cut into strips, so the bytes are those of enlarging every tile at once.
// Tile rows start at multiples of 512 × factor, so no strip crosses one. The
// memory is the source, one band and a strip buffer per thread, whatever the
// factor.
#include "upscaler/cpu_upscale.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/os_error.hpp"
#include "common/parallel.hpp"
#include "imaging/codec.hpp"
#include "imaging/codec_rows.hpp"
#include "imaging/composite.hpp"
#include "imaging/file_io.hpp"
#include "imaging/png_stream.hpp"
#include "imaging/resample.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

namespace qm::upscaler {
namespace {

using imaging::ColorType;
using imaging::Image;

// Rows of one tile made by one resizer call: a multiple of the SIMD kernels'
// 16-row blocks, and a divisor of every tile row's height on the canvas.
constexpr std::uint32_t strip_rows = 32;
// Bytes of a band: large enough that each band is many strips for the
// threads to share, small beside any picture worth enlarging.
constexpr std::size_t band_bytes = 32u << 20;

// One thread's buffers, kept by the job and reused from strip to strip.
struct StripBuffers {
    std::vector<std::uint8_t> resized; // enlarged rows in the source's type
    Image rgba;                        // the same rows as RGBA8, for compositing
};

// The enlargement of one source picture, made band after band into buffers it
// owns.
class CpuUpscaleJob {
public:
    CpuUpscaleJob(const Image& source, std::uint32_t factor, RunControl* control)
        : m_source(source), m_factor(factor), m_control(control),
          m_alpha(imaging::has_alpha(source.color_type())) {}

    std::uint32_t width() const { return m_source.width() * m_factor; }
    std::uint32_t height() const { return m_source.height() * m_factor; }

    // Hands every band to `sink` in order: rows [y, y + count) of the canvas
    // as the first `count` rows of `band`. A failing sink ends the job with
    // its error, and sink_failed() tells the two kinds of failure apart.
    template <typename Sink> Result<void> run(Sink&& sink) {
        try {
            return run_bands(sink);
        } catch (const std::bad_alloc&) {
            return make_error("Out of memory enlarging a tile");
        }
    }

    bool sink_failed() const { return m_sink_failed; }

private:
    struct Strip {
        std::uint32_t column; // tile column
        std::uint32_t y;      // first canvas row
        std::uint32_t rows;
    };

    template <typename Sink> Result<void> run_bands(Sink& sink) {
        if (width() == 0 || height() == 0)
            return {};
        const std::uint32_t columns = (m_source.width() + cpu_tile_size - 1) / cpu_tile_size;
        const std::size_t workers = core_count();
        // Whole strips, enough of them per band for every thread.
        const std::size_t row_bytes = std::size_t{width()} * 4;
        std::uint32_t band_rows = static_cast<std::uint32_t>(
            std::max<std::size_t>(band_bytes / row_bytes / strip_rows * strip_rows, strip_rows));
        const std::uint32_t spread_rows =
            static_cast<std::uint32_t>((2 * workers + columns - 1) / columns) * strip_rows;
        band_rows = std::min(std::max(band_rows, spread_rows),
                             (height() + strip_rows - 1) / strip_rows * strip_rows);
        if (auto made = prepare(band_rows, workers); !made)
            return made;

        for (std::uint32_t y = 0; y < height(); y += band_rows) {
            if (cancelled())
                return make_error(std::string(cancelled_text));
            const std::uint32_t rows = std::min(band_rows, height() - y);
            if (auto made = make_band(y, rows, columns); !made)
                return made;
            if (auto taken = sink(static_cast<const Image&>(m_band), y, rows); !taken) {
                m_sink_failed = true;
                return taken;
            }
        }
        return {};
    }

    Result<void> prepare(std::uint32_t band_rows, std::size_t workers) {
        if (m_band.width() != width() || m_band.height() < band_rows) {
            auto band = Image::create_uninitialized(width(), band_rows, ColorType::rgba8);
            if (!band)
                return make_error(band.error());
            m_band = std::move(*band);
        }
        m_buffers.resize(workers);
        // The tiles come in at most four sizes: whole, the last column's,
        // the last row's and the corner.
        const std::uint32_t last_w = (m_source.width() - 1) % cpu_tile_size + 1;
        const std::uint32_t last_h = (m_source.height() - 1) % cpu_tile_size + 1;
        for (std::uint32_t h : {std::min(cpu_tile_size, m_source.height()), last_h})
            for (std::uint32_t w : {std::min(cpu_tile_size, m_source.width()), last_w}) {
                if (resizer_for(w, h))
                    continue;
                auto resizer = imaging::Resizer::create(w, h, w * m_factor, h * m_factor,
                                                        imaging::Filter::lanczos3);
                if (!resizer)
                    return make_error(resizer.error());
                m_resizers.push_back(std::move(*resizer));
            }
        return {};
    }

    const imaging::Resizer* resizer_for(std::uint32_t w, std::uint32_t h) const {
        for (const auto& r : m_resizers)
            if (r.src_width() == w && r.src_height() == h)
                return &r;
        return nullptr;
    }

    // Canvas rows [y, y + rows) into the band, strip by strip on every core.
    Result<void> make_band(std::uint32_t y, std::uint32_t rows, std::uint32_t columns) {
        m_strips.clear();
        for (std::uint32_t first = y; first < y + rows; first += strip_rows)
            for (std::uint32_t column = 0; column < columns; ++column)
                m_strips.push_back({column, first, std::min(strip_rows, y + rows - first)});

        const std::size_t workers = std::min(m_buffers.size(), m_strips.size());
        return parallel_for_until_failure(
            workers, m_strips.size(), [&](std::size_t worker, std::size_t i) -> Result<void> {
                if (cancelled())
                    return make_error(std::string(cancelled_text));
                Result<void> made = make_error("Out of memory enlarging a tile");
                try {
                    made = make_strip(m_strips[i], y, m_buffers[worker]);
                } catch (const std::bad_alloc&) {
                    return made;
                }
                if (made && m_control) {
                    // Progress by strips, not bands: a band can be a large share of a
                    // small picture, and the page should see the work move.
                    const std::uint64_t done = m_rows_done += m_strips[i].rows;
                    m_control->report("cpu",
                                      overall_percent("cpu", 100.0 * double(done) /
                                                                 (double(height()) * columns)));
                }
                return made;
            });
    }

    Result<void> make_strip(const Strip& strip, std::uint32_t band_y, StripBuffers& buffers) {
        const ColorType type = m_source.color_type();
        const std::size_t bpp = imaging::bytes_per_pixel(type);
        const std::uint32_t tile_row = strip.y / (cpu_tile_size * m_factor);
        const std::uint32_t x0 = strip.column * cpu_tile_size;
        const std::uint32_t y0 = tile_row * cpu_tile_size;
        const std::uint32_t tile_w = std::min(cpu_tile_size, m_source.width() - x0);
        const std::uint32_t tile_h = std::min(cpu_tile_size, m_source.height() - y0);
        // The tile's own pixels, seen in place as an image of their own.
        const imaging::RowBand tile{m_source.row(y0) + std::size_t{x0} * bpp,
                                    m_source.row_bytes(),
                                    type,
                                    tile_w,
                                    0,
                                    tile_h};
        const imaging::Resizer& resizer = *resizer_for(tile_w, tile_h);

        const std::uint32_t out_width = tile_w * m_factor;
        const std::uint32_t first = strip.y - y0 * m_factor; // within the enlarged tile
        const std::size_t row_bytes = std::size_t{out_width} * bpp;
        if (buffers.resized.size() < row_bytes * strip.rows)
            buffers.resized.resize(row_bytes * strip_rows);
        auto made = resizer.rows(tile, first, first + strip.rows, buffers.resized);
        if (!made)
            return made;

        const std::uint32_t x = x0 * m_factor;
        const std::uint32_t y = strip.y - band_y; // within the band
        if (!m_alpha) {
            // Opaque: to_rgba8 gives alpha 255 everywhere and source-over with
            // alpha 255 is a copy, so the converted rows are the canvas rows.
            for (std::uint32_t r = 0; r < strip.rows; ++r)
                imaging::row_to_rgba8(type, imaging::SampleOrder::native,
                                      buffers.resized.data() + r * row_bytes,
                                      m_band.row(y + r) + std::size_t{x} * 4, out_width);
            return {};
        }
        // Rows with alpha go through the compositing rule onto transparent
        // black. The band under this strip belongs to this strip alone, and
        // still holds an earlier band's pixels: it is cleared first.
        if (buffers.rgba.width() != out_width || buffers.rgba.height() != strip.rows) {
            auto rgba = Image::create_uninitialized(out_width, strip.rows, ColorType::rgba8);
            if (!rgba)
                return make_error(rgba.error());
            buffers.rgba = std::move(*rgba);
        }
        for (std::uint32_t r = 0; r < strip.rows; ++r) {
            imaging::row_to_rgba8(type, imaging::SampleOrder::native,
                                  buffers.resized.data() + r * row_bytes, buffers.rgba.row(r),
                                  out_width);
            std::memset(m_band.row(y + r) + std::size_t{x} * 4, 0, buffers.rgba.row_bytes());
        }
        imaging::overlay(m_band, buffers.rgba, x, y);
        return {};
    }

    bool cancelled() const { return m_control && m_control->cancelled(); }

    const Image& m_source;
    std::uint32_t m_factor;
    RunControl* m_control;
    bool m_alpha;
    bool m_sink_failed = false;
    Image m_band;                        // the band being made, rows of the whole canvas width
    std::vector<StripBuffers> m_buffers; // one per thread
    std::vector<imaging::Resizer> m_resizers;
    std::vector<Strip> m_strips;               // the current band's work
    std::atomic<std::uint64_t> m_rows_done{0}; // strip rows made, over every column
};

Result<void> check_canvas_size(const Image& source, std::uint8_t factor) {
    const std::uint64_t canvas_width = std::uint64_t{source.width()} * factor;
    const std::uint64_t canvas_height = std::uint64_t{source.height()} * factor;
    if (canvas_width > UINT32_MAX || canvas_height > UINT32_MAX)
        return make_error("the enlarged image (" + std::to_string(canvas_width) + " × " +
                          std::to_string(canvas_height) + " px) is too large");
    return {};
}

// The intermediate's file, opened for writing in place: the pipeline reserved
// this name and holds the file's owner lock, which a rename over it would
// lose. discard() leaves the reserved file empty (the pipeline removes it when
// the job ends), or no file where none was before.
class IntermediateFile {
public:
    static Result<IntermediateFile> open(const std::string& path) {
        if (imaging::format_from_extension(path) != imaging::ImageFormat::png)
            return make_error(imaging::unknown_format_message);
        bool created = false;
        int raw = -1;
        do {
            raw = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
            if (raw < 0 && errno == ENOENT) {
                raw =
                    ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
                created = raw >= 0;
            }
        } while (raw < 0 && errno == EINTR);
        if (raw < 0)
            return make_error(os_error_text(errno));
        return IntermediateFile(path, imaging::UniqueFd{imaging::FdDeleter::pointer{raw}}, created);
    }

    IntermediateFile(IntermediateFile&&) noexcept = default;
    ~IntermediateFile() {
        if (m_fd)
            discard();
    }

    int fd() const { return m_fd.get().fd; }

    void discard() {
        if (m_created)
            ::unlink(m_path.c_str());
        else
            (void)::ftruncate(fd(), 0);
        m_fd.reset();
    }

    // close() reports deferred write errors (NFS, quotas).
    Result<void> close() {
        if (::close(m_fd.release().fd) != 0 && errno != EINTR) {
            const int error = errno;
            if (m_created)
                ::unlink(m_path.c_str());
            return make_error(os_error_text(error));
        }
        return {};
    }

private:
    IntermediateFile(std::string path, imaging::UniqueFd fd, bool created)
        : m_path(std::move(path)), m_fd(std::move(fd)), m_created(created) {}

    std::string m_path;
    imaging::UniqueFd m_fd;
    bool m_created;
};

} // namespace

Result<Image> upscale_tiles(const Image& source, std::uint8_t factor, RunControl* control) {
    if (auto size = check_canvas_size(source, factor); !size)
        return make_error(size.error());
    // Factor 0 leaves an empty canvas: nothing to enlarge, and the encoder
    // refuses it afterwards.
    auto canvas = Image::create_uninitialized(source.width() * factor, source.height() * factor,
                                              ColorType::rgba8);
    if (!canvas)
        return canvas;
    CpuUpscaleJob job(source, factor, control);
    auto done =
        job.run([&](const Image& band, std::uint32_t y, std::uint32_t rows) -> Result<void> {
            std::memcpy(canvas->row(y), band.row(0), std::size_t{rows} * band.row_bytes());
            return {};
        });
    if (!done)
        return make_error(done.error());
    return canvas;
}

Result<void> write_intermediate(const Image& canvas, const std::string& path) {
    auto file = IntermediateFile::open(path);
    if (!file)
        return make_error(file.error());
    // The intermediate is read once and removed: speed beats size here.
    auto written = imaging::encode_png(canvas, file->fd(), imaging::PngCompression::stored);
    if (!written)
        return written; // the file is discarded
    return file->close();
}

Result<void> cpu_upscale(const std::string& input_path, const std::string& intermediate_path,
                         std::uint8_t factor, const AdmitJob& admit, RunControl* control) {
    Result<Image> source = make_error("");
    {
        auto bytes = imaging::read_whole_file(input_path);
        if (!bytes)
            return make_error("Datei lesen fehlgeschlagen: " + bytes.error());
        source = imaging::decode_image(*bytes);
    } // the file's bytes go before the enlargement starts
    if (!source)
        return make_error("Bild laden fehlgeschlagen: " + source.error());
    if (admit)
        if (auto refused = admit(imaging::Dimensions{source->width(), source->height()}))
            return make_error(*refused);
    if (auto size = check_canvas_size(*source, factor); !size)
        return make_error("Bild vergrößern fehlgeschlagen: " + size.error());

    auto file = IntermediateFile::open(intermediate_path);
    if (!file)
        return make_error("Speichern fehlgeschlagen: " + file.error());
    CpuUpscaleJob job(*source, factor, control);
    // The intermediate is read once and removed: speed beats size here.
    auto writer =
        imaging::StoredPngWriter::begin(file->fd(), job.width(), job.height(), ColorType::rgba8);
    if (!writer)
        return make_error("Speichern fehlgeschlagen: " + writer.error());

    if (control)
        control->report("cpu", 0);
    auto done = job.run([&](const Image& band, std::uint32_t, std::uint32_t rows) {
        return writer->write_rows(band.row(0), band.row_bytes(), rows);
    });
    if (!done && control && control->cancelled())
        return make_error(std::string(cancelled_text));
    if (!done && job.sink_failed())
        return make_error("Speichern fehlgeschlagen: " + done.error());
    if (!done)
        return make_error("Bild vergrößern fehlgeschlagen: " + done.error());
    if (control)
        control->report("saving", overall_percent("saving", 0));
    if (auto finished = writer->finish(); !finished)
        return make_error("Speichern fehlgeschlagen: " + finished.error());
    if (auto closed = file->close(); !closed)
        return make_error("Speichern fehlgeschlagen: " + closed.error());
    return {};
}

} // namespace qm::upscaler
