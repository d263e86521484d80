// StoredPngWriter: the stored PNG layout, fed a band of rows at a time.
#include "imaging/png_stream.hpp"

#include "imaging/file_io.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <new>
#include <vector>

namespace qm::imaging {
namespace {

// A stored deflate block's LEN field is 16 bits, so no block may carry more than 65535 data bytes.
constexpr std::size_t max_stored_block = 65535;
// An IDAT chunk is sent once it holds this many blocks, or sooner when the stream's last block
// closes.
constexpr std::size_t blocks_per_idat = 16;
// PNG limits each side to 2^31 - 1 pixels.
constexpr std::uint32_t max_side = 2147483647;

// PNG stores every multi-byte integer big-endian.
void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

// Maps the colour type to PNG's colour-type code; the final return covers values outside the
// listed enumerators.
std::uint8_t png_colour(ColorType type) {
    switch (type) {
    case ColorType::grey8:
    case ColorType::grey16: return 0;
    case ColorType::grey_alpha8:
    case ColorType::grey_alpha16: return 4;
    case ColorType::rgb8:
    case ColorType::rgb16: return 2;
    case ColorType::rgba8:
    case ColorType::rgba16: return 6;
    }
    return 6;
}

void copy_row_bytes(const std::uint8_t* row, bool sixteen_bit, std::size_t offset,
                    std::size_t length, std::uint8_t* out) {
    // PNG wants 16-bit samples big-endian, so only little-endian 16-bit rows need swapping.
    if (!sixteen_bit || std::endian::native == std::endian::big) {
        std::memcpy(out, row + offset, length);
        return;
    }
    // XOR with 1 swaps each byte with its partner in the same sample, using the absolute row
    // index, so a run that starts at an odd offset (a row split across blocks) still swaps
    // correctly.
    for (std::size_t i = 0; i < length; ++i)
        out[i] = row[(offset + i) ^ 1u];
}

} // namespace

// Holds the write position across calls: the stream is cut into blocks of known length and the
// blocks into IDAT chunks, all built in `chunk`.
struct StoredPngWriter::State {
    int fd = -1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::size_t row_bytes = 0;
    bool sixteen_bit = false;
    std::size_t block_capacity = 0;
    std::uint64_t unplaced = 0;  // stream bytes not yet given a block
    std::size_t block_left = 0;  // bytes still to come in the open block
    std::size_t block_start = 0; // where the open block's data starts in `chunk`
    // Data length of the open block, kept so its Adler-32 can be taken when it closes.
    std::size_t block_length = 0;
    std::size_t blocks = 0;      // blocks begun in the current chunk
    std::size_t used = 8;        // bytes of `chunk` filled, after its length and type
    // The two-byte zlib header is still to be written; it goes only before the first block.
    bool first = true;
    // Adler-32 starts from 1.
    std::uint32_t adler = 1;
    std::uint32_t rows = 0;
    std::vector<std::uint8_t> chunk;

    // Room in the open block, opening one (and sending a full chunk) first
    // when none is open.
    std::uint8_t* reserve() {
        if (block_left > 0) return chunk.data() + used;
        std::uint8_t* out = chunk.data() + used;
        if (first) {
            *out++ = 0x78; // deflate, 32 KiB window
            *out++ = 0x01; // no dictionary, "fastest"; 0x7801 is a multiple of 31
            first = false;
        }
        // Blocks are full except the last; e.g. 700000 stream bytes at capacity 65535 give ten
        // full blocks and a last of 44650.
        block_length = static_cast<std::size_t>(std::min<std::uint64_t>(unplaced, block_capacity));
        unplaced -= block_length;
        *out++ = unplaced == 0 ? 1 : 0; // BFINAL, BTYPE 00
        out[0] = static_cast<std::uint8_t>(block_length);
        out[1] = static_cast<std::uint8_t>(block_length >> 8);
        // NLEN is the one's complement of LEN.
        out[2] = static_cast<std::uint8_t>(~block_length);
        out[3] = static_cast<std::uint8_t>(~block_length >> 8);
        out += 4;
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
        if (block_left > 0) return {};
        // The checksum covers the block's data, filter bytes included, as the uncompressed zlib
        // payload.
        adler = libdeflate_adler32(adler, chunk.data() + block_start, block_length);
        // The chunk stays open until it holds blocks_per_idat blocks or the final block has
        // closed.
        if (blocks < blocks_per_idat && unplaced > 0) return {};
        return send_chunk();
    }

    Result<void> send_chunk() {
        std::uint8_t* out = chunk.data() + used;
        // Only the chunk holding the final block carries the zlib Adler-32 trailer.
        if (unplaced == 0) {
            put_be32(out, adler);
            out += 4;
        }
        // The length counts data only, not the 8 bytes of length and type that lead `chunk`.
        const auto data_length = static_cast<std::uint32_t>(out - chunk.data() - 8);
        put_be32(chunk.data(), data_length);
        std::memcpy(chunk.data() + 4, "IDAT", 4);
        // The CRC covers the type and the data, hence the extra 4 bytes.
        put_be32(out, libdeflate_crc32(0, chunk.data() + 4, data_length + 4));
        out += 4;
        auto written = write_all_to_fd(fd, std::span(chunk.data(), out));
        // Resetting to 8 keeps room for the next chunk's length and type.
        used = 8;
        blocks = 0;
        return written;
    }

    Result<void> put_row(const std::uint8_t* row) {
        *reserve() = 0; // filter type None
        // Even the filter byte can close a block and send a chunk when a long row spans blocks.
        if (auto done = placed(1); !done) return done;
        for (std::size_t offset = 0; offset < row_bytes;) {
            std::uint8_t* out = reserve();
            // Capped by block_left, a copy never crosses a block boundary.
            const std::size_t take = std::min(row_bytes - offset, block_left);
            copy_row_bytes(row, sixteen_bit, offset, take, out);
            offset += take;
            if (auto done = placed(take); !done) return done;
        }
        // A row is counted only once all of its bytes are placed; on a failed write it stays
        // uncounted.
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
    auto state = std::make_unique<State>();
    state->fd = fd;
    state->width = width;
    state->height = height;
    state->row_bytes = std::size_t{width} * bytes_per_pixel(type);
    state->sixteen_bit = bytes_per_sample(type) == 2;
    const std::size_t stride = state->row_bytes + 1; // the filter byte leads every row
    // Blocks hold whole rows when a row fits in one, so that a reader finds
    // most rows in one piece; longer rows run across blocks.
    const std::size_t rows_per_block = stride <= max_stored_block ? max_stored_block / stride : 0;
    state->block_capacity = rows_per_block ? rows_per_block * stride : max_stored_block;
    // The 64-bit product keeps a tall image's total from overflowing.
    state->unplaced = std::uint64_t{height} * stride;
    try {
        // Sized for the worst chunk: length and type, zlib header, 16 blocks each with a 5-byte
        // header, the Adler-32 trailer and the CRC.
        state->chunk.resize(8 + 2 + blocks_per_idat * (5 + state->block_capacity) + 4 + 4);
    } catch (const std::bad_alloc&) {
        return make_error("PNG encoding failed: out of memory");
    }

    // 33 bytes: 8 of signature, then length, type, 13 header bytes and CRC.
    std::array<std::uint8_t, 33> header{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    put_be32(header.data() + 8, 13);
    std::memcpy(header.data() + 12, "IHDR", 4);
    put_be32(header.data() + 16, width);
    put_be32(header.data() + 20, height);
    header[24] = static_cast<std::uint8_t>(bytes_per_sample(type) * 8);
    header[25] = png_colour(type);
    header[26] = header[27] = header[28] = 0; // deflate, adaptive filtering, no interlace
    // The CRC runs over the type and the 13 data bytes, 17 in all.
    put_be32(header.data() + 29, libdeflate_crc32(0, header.data() + 12, 17));
    if (auto written = write_all_to_fd(fd, header); !written) return make_error(written.error());
    return StoredPngWriter(std::move(state));
}

Result<void> StoredPngWriter::write_rows(const std::uint8_t* rows, std::size_t stride,
                                         std::uint32_t count) {
    State& s = *m_state;
    // Rows beyond the height are refused before any is written, so a rejected call writes nothing.
    if (count > s.height - s.rows)
        return make_error("PNG encoding failed: more rows than the image has");
    for (std::uint32_t r = 0; r < count; ++r)
        if (auto done = s.put_row(rows + r * stride); !done) return done;
    return {};
}

Result<void> StoredPngWriter::finish() {
    State& s = *m_state;
    // The Adler-32 trailer already went out with the last chunk, so only IEND remains.
    if (s.rows != s.height)
        return make_error("PNG encoding failed: " + std::to_string(s.height - s.rows) +
                          " rows are missing");
    // A zero length, the type and its precomputed CRC.
    static constexpr std::uint8_t iend[12] = {0,   0,   0,    0,    'I',  'E',
                                              'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return write_all_to_fd(s.fd, iend);
}

std::uint32_t StoredPngWriter::rows_written() const {
    return m_state->rows;
}

} // namespace qm::imaging
