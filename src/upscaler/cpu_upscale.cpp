// Tiled CPU enlargement. Each 512 × 512 tile is resampled as if it were a whole
// image (no pixel of a neighbour takes part), converted to RGBA8 and placed on
// the canvas. Tiles never overlap, so they can be done in any order on any
// thread and the canvas comes out the same.
//
// A tile is enlarged in strips of rows, each strip converted straight into
// its place on the canvas, so that no enlarged tile is ever held whole: the
// bytes are those of resizing the tile at once (a resize's rows do not depend
// on how they are cut into strips), and the few buffers a thread needs are
// reused from tile to tile instead of being allocated, faulted in and freed
// for every tile. With a factor of at least 1 the tiles cover the canvas, so
// it needs no zero-fill of its own.
#include "upscaler/cpu_upscale.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "imaging/codec.hpp"
#include "imaging/codec_rows.hpp"
#include "imaging/composite.hpp"
#include "imaging/file_io.hpp"
#include "imaging/resample.hpp"
#include "common/parallel.hpp"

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

struct Tile {
    std::uint32_t x0, y0, width, height;
};

// Bytes of enlarged rows per strip: small enough to stay in a core's cache
// between the resize and the conversion onto the canvas.
constexpr std::size_t strip_bytes = 256u << 10;
// The SIMD resampler fills up to 16 rows at once: strips come in multiples.
constexpr std::uint32_t strip_granule = 16;

// One thread's buffers, reused across the tiles it takes.
class TileWorker {
public:
    TileWorker(const Image& source, std::uint32_t factor, Image& canvas, RunControl* control)
        : m_source(source), m_factor(factor), m_canvas(canvas), m_control(control),
          m_type(source.color_type()), m_alpha(imaging::has_alpha(source.color_type())) {}

    Result<void> enlarge(const Tile& tile) {
        try {
            return enlarge_tile(tile);
        } catch (const std::bad_alloc&) {
            return make_error("Out of memory enlarging a tile");
        }
    }

private:
    Result<void> enlarge_tile(const Tile& tile) {
        // The tile's own pixels, as an image of its own.
        if (m_piece.width() != tile.width || m_piece.height() != tile.height) {
            auto piece = Image::create_uninitialized(tile.width, tile.height, m_type);
            if (!piece) return make_error(piece.error());
            m_piece = std::move(*piece);
        }
        const std::size_t bpp = imaging::bytes_per_pixel(m_type);
        for (std::uint32_t row = 0; row < tile.height; ++row)
            std::memcpy(m_piece.row(row), m_source.row(tile.y0 + row) + tile.x0 * bpp,
                        m_piece.row_bytes());

        const std::uint32_t out_width = tile.width * m_factor;
        const std::uint32_t out_height = tile.height * m_factor;
        auto resizer = imaging::Resizer::create(tile.width, tile.height, out_width, out_height,
                                                imaging::Filter::lanczos3);
        if (!resizer) return make_error(resizer.error());

        const std::size_t row_bytes = std::size_t{out_width} * bpp;
        std::uint32_t strip_rows = static_cast<std::uint32_t>(
            std::min<std::size_t>(out_height, std::max<std::size_t>(1, strip_bytes / row_bytes)));
        if (strip_rows > strip_granule) strip_rows -= strip_rows % strip_granule;
        const std::size_t needed = row_bytes * strip_rows;
        if (m_strip.size() < needed) m_strip.resize(needed);

        const std::uint64_t x = std::uint64_t{tile.x0} * m_factor;
        for (std::uint32_t first = 0; first < out_height; first += strip_rows) {
            if (m_control && m_control->cancelled()) return make_error(std::string(cancelled_text));
            const std::uint32_t rows = std::min(strip_rows, out_height - first);
            auto made = resizer->rows(m_piece, first, first + rows, m_strip);
            if (!made) return made;
            const std::uint32_t y = tile.y0 * m_factor + first;
            if (m_alpha) {
                auto placed = composite_strip(out_width, rows, x, y, row_bytes);
                if (!placed) return placed;
                continue;
            }
            // Opaque: to_rgba8 gives alpha 255 everywhere and source-over with
            // alpha 255 is a copy, so the converted rows are the canvas rows.
            for (std::uint32_t r = 0; r < rows; ++r)
                imaging::row_to_rgba8(m_type, imaging::SampleOrder::native,
                                      m_strip.data() + r * row_bytes,
                                      m_canvas.row(y + r) + x * 4, out_width);
        }
        return {};
    }

    // Rows with alpha go through the compositing rule onto transparent black.
    // The canvas under this strip was never written (it belongs to this tile
    // alone), so it is cleared first.
    Result<void> composite_strip(std::uint32_t width, std::uint32_t rows, std::uint64_t x,
                                 std::uint32_t y, std::size_t row_bytes) {
        if (m_rgba.width() != width || m_rgba.height() != rows) {
            auto rgba = Image::create_uninitialized(width, rows, ColorType::rgba8);
            if (!rgba) return make_error(rgba.error());
            m_rgba = std::move(*rgba);
        }
        for (std::uint32_t r = 0; r < rows; ++r) {
            imaging::row_to_rgba8(m_type, imaging::SampleOrder::native,
                                  m_strip.data() + r * row_bytes, m_rgba.row(r), width);
            std::memset(m_canvas.row(y + r) + x * 4, 0, m_rgba.row_bytes());
        }
        imaging::overlay(m_canvas, m_rgba, static_cast<std::int64_t>(x), y);
        return {};
    }

    const Image& m_source;
    std::uint32_t m_factor;
    Image& m_canvas;
    RunControl* m_control;
    ColorType m_type;
    bool m_alpha;
    Image m_piece;                   // the current tile's source pixels
    std::vector<std::uint8_t> m_strip; // enlarged rows in the source's type
    Image m_rgba;                    // a strip converted to RGBA8, for compositing
};

} // namespace

Result<Image> upscale_tiles(const Image& source, std::uint8_t factor, RunControl* control) {
    const std::uint64_t canvas_width = std::uint64_t{source.width()} * factor;
    const std::uint64_t canvas_height = std::uint64_t{source.height()} * factor;
    if (canvas_width > UINT32_MAX || canvas_height > UINT32_MAX)
        return make_error("the enlarged image (" + std::to_string(canvas_width) + " × " +
                          std::to_string(canvas_height) + " px) is too large");
    // Every canvas pixel belongs to exactly one tile, which writes it.
    auto canvas = Image::create_uninitialized(static_cast<std::uint32_t>(canvas_width),
                                              static_cast<std::uint32_t>(canvas_height),
                                              ColorType::rgba8);
    if (!canvas) return canvas;

    // Factor 0 leaves an empty canvas: nothing to enlarge, and the encoder
    // refuses it afterwards.
    std::vector<Tile> tiles;
    if (!canvas->empty())
        for (std::uint32_t y0 = 0; y0 < source.height(); y0 += cpu_tile_size)
            for (std::uint32_t x0 = 0; x0 < source.width(); x0 += cpu_tile_size)
                tiles.push_back({x0, y0, std::min(cpu_tile_size, source.width() - x0),
                                 std::min(cpu_tile_size, source.height() - y0)});

    // One worker per core, each with its own buffers, taking tiles in order.
    const std::size_t workers =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), tiles.size());
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done_tiles{0};
    std::atomic<bool> failed{false};
    std::mutex failure_lock;
    std::optional<std::string> failure;
    parallel_for(workers, [&](std::size_t) {
        TileWorker worker(source, factor, *canvas, control);
        for (std::size_t i = next++; i < tiles.size() && !failed; i = next++) {
            auto done = worker.enlarge(tiles[i]);
            if (done && control)
                control->report("cpu", overall_percent("cpu", 100.0 * double(++done_tiles) /
                                                                  double(tiles.size())));
            if (!done) {
                std::lock_guard lock(failure_lock);
                if (!failure) failure = done.error();
                failed = true;
            }
        }
    });
    if (failure) return make_error(*failure);
    return canvas;
}

Result<void> write_intermediate(const Image& canvas, const std::string& path) {
    if (imaging::format_from_extension(path) != imaging::ImageFormat::png)
        return make_error(imaging::unknown_format_message);
    // Written into the file in place: the pipeline reserved this name and
    // holds the file's owner lock, which a rename over it would lose. A
    // failed write leaves the reserved file empty (the pipeline removes it
    // when the job ends), or no file where none was before.
    bool created = false;
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
        if (raw < 0 && errno == ENOENT) {
            raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
            created = raw >= 0;
        }
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return make_error(imaging::os_error_text(errno));
    imaging::UniqueFd fd{imaging::FdDeleter::pointer{raw}};
    const auto undo = [&] {
        if (created) ::unlink(path.c_str());
        else (void)::ftruncate(raw, 0);
    };
    // The intermediate is read once and removed: speed beats size here.
    auto written = imaging::encode_png(canvas, raw, imaging::PngCompression::stored);
    if (!written) {
        undo();
        return written;
    }
    // close() reports deferred write errors (NFS, quotas).
    if (::close(fd.release().fd) != 0 && errno != EINTR) {
        const int error = errno;
        if (created) ::unlink(path.c_str());
        return make_error(imaging::os_error_text(error));
    }
    return {};
}

Result<void> cpu_upscale(const std::string& input_path, const std::string& intermediate_path,
                         std::uint8_t factor, const AdmitJob& admit, RunControl* control) {
    Result<Image> source = make_error("");
    {
        auto bytes = imaging::read_whole_file(input_path);
        if (!bytes) return make_error("Datei lesen fehlgeschlagen: " + bytes.error());
        source = imaging::decode_image(*bytes);
    } // the file's bytes go before the canvas is allocated
    if (!source) return make_error("Bild laden fehlgeschlagen: " + source.error());
    if (admit)
        if (auto refused = admit(imaging::Dimensions{source->width(), source->height()}))
            return make_error(*refused);

    if (control) control->report("cpu", 0);
    auto canvas = upscale_tiles(*source, factor, control);
    if (!canvas && control && control->cancelled()) return make_error(std::string(cancelled_text));
    if (!canvas) return make_error("Bild vergrößern fehlgeschlagen: " + canvas.error());
    if (control) control->report("saving", overall_percent("saving", 0));
    *source = Image{};

    auto written = write_intermediate(*canvas, intermediate_path);
    if (!written) return make_error("Speichern fehlgeschlagen: " + written.error());
    // The fit step reads the intermediate back into an image of nearly the
    // canvas's size: it takes this memory over instead of faulting in fresh
    // pages, and releases what is left when it ends.
    imaging::recycle_image_memory(std::move(*canvas));
    return {};
}

} // namespace qm::upscaler
