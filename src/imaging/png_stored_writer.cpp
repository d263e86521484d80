// The stored PNG writer: the CPU engine's intermediate between the upscale
// and the fit.
//
// The intermediate is written once and read once, on the same machine,
// moments apart. Compressing it buys nothing, so it is written as a zlib
// stream of stored (uncompressed) deflate blocks with filter type 0 on every
// row: a valid PNG that any reader accepts, produced at memory speed. The
// layout depends only on the size and colour type, so rows can be handed in
// a band at a time (StoredPngWriter) by a producer that never holds the whole
// image; encode_png_stored hands in a whole image's rows the same way.
#include "imaging/codec_internal.hpp"
#include "imaging/file_io.hpp"
#include "imaging/png_chunks.hpp"
#include "imaging/png_stream.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <new>
#include <vector>

namespace qm::imaging {
namespace {

// Stored blocks per IDAT chunk: about 1 MiB of pixels per write and per
// checksum pass, which stays in the core's cache between the copy and the sums.
constexpr std::size_t blocks_per_idat = 16;
constexpr std::uint32_t max_side = 2147483647;

} // namespace

// The zlib stream is cut into blocks and the blocks into chunks as the bytes
// arrive: a chunk is sent once it holds blocks_per_idat blocks or the last one.
struct StoredPngWriter::State {
    int fd = -1;
    std::uint32_t height = 0;
    std::size_t row_bytes = 0;
    bool sixteen_bit = false;
    std::size_t block_capacity = 0;
    std::uint64_t unplaced = 0;  // bytes of the stream not yet given a block
    std::size_t block_left = 0;  // bytes still to come in the open block
    std::size_t block_start = 0; // where the open block's data starts in `chunk`
    std::size_t block_length = 0;
    std::size_t blocks = 0; // blocks begun in the current chunk
    std::size_t used = 0;   // bytes of `chunk` filled
    bool first = true;
    std::uint32_t adler = 1;
    std::uint32_t rows = 0;
    std::vector<std::uint8_t> chunk;

    // Room in the open block, opening one first when none is open.
    std::uint8_t* reserve() {
        if (block_left > 0)
            return chunk.data() + used;
        std::uint8_t* out = chunk.data() + used;
        if (first) {
            const auto header = detail::zlib_header(0);
            out = std::copy(header.begin(), header.end(), out);
            first = false;
        }
        block_length = static_cast<std::size_t>(std::min<std::uint64_t>(unplaced, block_capacity));
        unplaced -= block_length;
        detail::put_stored_block_header(out, block_length, unplaced == 0);
        out += 5;
        used = static_cast<std::size_t>(out - chunk.data());
        block_start = used;
        block_left = block_length;
        ++blocks;
        return out;
    }

    // `n` bytes were placed in the open block.
    Result<void> placed(std::size_t n) {
        used += n;
        block_left -= n;
        if (block_left > 0)
            return {};
        adler = libdeflate_adler32(adler, chunk.data() + block_start, block_length);
        if (blocks < blocks_per_idat && unplaced > 0)
            return {};
        if (unplaced == 0) {
            detail::put_be32(chunk.data() + used, adler);
            used += 4;
        }
        auto written = detail::write_idat(fd, std::span(chunk.data(), used));
        used = 0;
        blocks = 0;
        return written;
    }

    Result<void> put_row(const std::uint8_t* row) {
        *reserve() = 0; // filter type None
        if (auto done = placed(1); !done)
            return done;
        for (std::size_t offset = 0; offset < row_bytes;) {
            std::uint8_t* out = reserve();
            const std::size_t take = std::min(row_bytes - offset, block_left);
            detail::copy_in_png_order(row, sixteen_bit, offset, take, out);
            offset += take;
            if (auto done = placed(take); !done)
                return done;
        }
        ++rows;
        return {};
    }
};

StoredPngWriter::StoredPngWriter(std::unique_ptr<State> state) : m_state(std::move(state)) {}
StoredPngWriter::StoredPngWriter(StoredPngWriter&&) noexcept = default;
StoredPngWriter& StoredPngWriter::operator=(StoredPngWriter&&) noexcept = default;
StoredPngWriter::~StoredPngWriter() = default;

Result<StoredPngWriter> StoredPngWriter::begin(int fd, std::uint32_t width, std::uint32_t height,
                                               ColorType type) {
    if (width == 0 || height == 0)
        return make_error("PNG encoding failed: the image has no pixels (" + std::to_string(width) +
                          " x " + std::to_string(height) + ")");
    if (width > max_side || height > max_side)
        return make_error("PNG encoding failed: a side exceeds 2147483647 pixels");
    std::unique_ptr<State> state;
    try {
        state = std::make_unique<State>();
        state->fd = fd;
        state->height = height;
        state->row_bytes = std::size_t{width} * bytes_per_pixel(type);
        state->sixteen_bit = bytes_per_sample(type) == 2;
        const std::size_t stride = state->row_bytes + 1; // the filter byte leads every row
        // Blocks hold whole rows when a row fits in one, so that a reader
        // finds most rows in one piece; longer rows run across blocks.
        const std::size_t rows_per_block =
            stride <= detail::max_stored_block ? detail::max_stored_block / stride : 0;
        state->block_capacity = rows_per_block ? rows_per_block * stride : detail::max_stored_block;
        state->unplaced = std::uint64_t{height} * stride;
        state->chunk.resize(2 + blocks_per_idat * (5 + state->block_capacity) + 4);
    } catch (const std::bad_alloc&) {
        return make_error("PNG encoding failed: out of memory");
    }
    if (auto written = write_all_to_fd(fd, detail::png_header(width, height, type)); !written)
        return make_error(written.error());
    return StoredPngWriter(std::move(state));
}

Result<void> StoredPngWriter::write_rows(const std::uint8_t* rows, std::size_t stride,
                                         std::uint32_t count) {
    State& s = *m_state;
    if (count > s.height - s.rows)
        return make_error("PNG encoding failed: more rows than the image has");
    for (std::uint32_t r = 0; r < count; ++r)
        if (auto done = s.put_row(rows + r * stride); !done)
            return done;
    return {};
}

Result<void> StoredPngWriter::finish() {
    const State& s = *m_state;
    if (s.rows != s.height)
        return make_error("PNG encoding failed: rows are missing (" + std::to_string(s.rows) +
                          " of " + std::to_string(s.height) + " written)");
    return detail::write_iend(s.fd);
}

std::uint32_t StoredPngWriter::rows_written() const {
    return m_state->rows;
}

namespace detail {

Result<void> encode_png_stored(const Image& image, int fd) {
    auto writer = StoredPngWriter::begin(fd, image.width(), image.height(), image.color_type());
    if (!writer)
        return make_error(writer.error());
    if (auto written = writer->write_rows(image.row(0), image.row_bytes(), image.height());
        !written)
        return written;
    return writer->finish();
}

} // namespace detail

} // namespace qm::imaging
