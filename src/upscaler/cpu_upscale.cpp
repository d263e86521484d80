// Tiled CPU enlargement. Each 512 × 512 tile is resampled as if it were a whole
// image (no pixel of a neighbour takes part), converted to RGBA8 and placed on
// the canvas. Tiles never overlap, so they can be done in any order on any
// thread and the canvas comes out the same.
#include "upscaler/cpu_upscale.hpp"

#include "imaging/codec.hpp"
#include "imaging/composite.hpp"
#include "imaging/convert.hpp"
#include "imaging/file_io.hpp"
#include "imaging/resample.hpp"
#include "upscaler/parallel.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace qm::upscaler {
namespace {

using imaging::Image;

struct Tile {
    std::uint32_t x0, y0, width, height;
};

Result<void> enlarge_tile(const Image& source, const Tile& tile, std::uint32_t factor,
                          Image& canvas) {
    auto piece = imaging::crop(source, tile.x0, tile.y0, tile.width, tile.height);
    if (!piece) return make_error(piece.error());
    // One tile per core already keeps every core busy.
    auto enlarged = imaging::resize(*piece, tile.width * factor, tile.height * factor,
                                    imaging::Filter::lanczos3, 1);
    if (!enlarged) return make_error(enlarged.error());
    piece = Image{}; // release before the conversion allocates
    auto rgba = imaging::to_rgba8(*enlarged);
    if (!rgba) return make_error(rgba.error());
    imaging::overlay(canvas, *rgba, std::int64_t{tile.x0} * factor, std::int64_t{tile.y0} * factor);
    return {};
}

} // namespace

Result<void> cpu_upscale(const std::string& input_path, const std::string& intermediate_path,
                         std::uint8_t factor) {
    auto bytes = imaging::read_whole_file(input_path);
    if (!bytes) return make_error("Datei lesen fehlgeschlagen: " + bytes.error());

    auto source = imaging::decode_image(*bytes);
    if (!source) return make_error("Bild laden fehlgeschlagen: " + source.error());
    *bytes = {};

    const std::uint64_t canvas_width = std::uint64_t{source->width()} * factor;
    const std::uint64_t canvas_height = std::uint64_t{source->height()} * factor;
    if (canvas_width > UINT32_MAX || canvas_height > UINT32_MAX)
        return make_error("Bild vergrößern fehlgeschlagen: the enlarged image (" +
                          std::to_string(canvas_width) + " × " + std::to_string(canvas_height) +
                          " px) is too large");
    auto canvas = Image::create(static_cast<std::uint32_t>(canvas_width),
                                static_cast<std::uint32_t>(canvas_height),
                                imaging::ColorType::rgba8);
    if (!canvas) return make_error("Bild vergrößern fehlgeschlagen: " + canvas.error());

    // Factor 0 leaves an empty canvas: nothing to enlarge, and the encoder
    // refuses it below.
    std::vector<Tile> tiles;
    if (!canvas->empty())
        for (std::uint32_t y0 = 0; y0 < source->height(); y0 += cpu_tile_size)
            for (std::uint32_t x0 = 0; x0 < source->width(); x0 += cpu_tile_size)
                tiles.push_back({x0, y0, std::min(cpu_tile_size, source->width() - x0),
                                 std::min(cpu_tile_size, source->height() - y0)});

    std::mutex failure_lock;
    std::optional<std::string> failure;
    parallel_for(tiles.size(), [&](std::size_t index) {
        {
            std::lock_guard lock(failure_lock);
            if (failure) return;
        }
        auto done = enlarge_tile(*source, tiles[index], factor, *canvas);
        if (!done) {
            std::lock_guard lock(failure_lock);
            if (!failure) failure = done.error();
        }
    });
    if (failure) return make_error("Bild vergrößern fehlgeschlagen: " + *failure);
    *source = Image{};

    if (imaging::format_from_extension(intermediate_path) != imaging::ImageFormat::png)
        return make_error("Speichern fehlgeschlagen: The image format could not be determined");
    auto file = imaging::AtomicFile::create(intermediate_path);
    if (!file) return make_error("Speichern fehlgeschlagen: " + file.error());
    // The intermediate is read once and removed: speed beats size here.
    auto written = imaging::encode_png(*canvas, file->fd(), imaging::PngCompression::stored);
    if (!written) return make_error("Speichern fehlgeschlagen: " + written.error());
    auto committed = file->commit();
    if (!committed) return make_error("Speichern fehlgeschlagen: " + committed.error());
    return {};
}

} // namespace qm::upscaler
