// The stored PNG writer: the CPU engine's intermediate between the upscale
// and the fit.
//
// The intermediate is written once and read once, on the same machine,
// moments apart. Compressing it buys nothing, so it is written as a zlib
// stream of stored (uncompressed) deflate blocks with filter type 0 on every
// row: a valid PNG that any reader accepts, produced at memory speed.
#include "imaging/codec_internal.hpp"
#include "imaging/file_io.hpp"
#include "imaging/png_chunks.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <new>
#include <vector>

namespace qm::imaging::detail {
namespace {

// Stored blocks per IDAT chunk: about 1 MiB of pixels per write and per
// checksum pass, which stays in the core's cache between the copy and the sums.
constexpr std::size_t blocks_per_idat = 16;

} // namespace

Result<void> encode_png_stored(const Image& image, int fd) {
    const std::size_t row_bytes = image.row_bytes();
    const std::size_t stride = row_bytes + 1; // the filter byte leads every row
    const bool sixteen_bit = bytes_per_sample(image.color_type()) == 2;
    // Blocks hold whole rows when a row fits in one, so that a reader finds
    // most rows in one piece; longer rows run across blocks.
    const std::size_t rows_per_block = stride <= max_stored_block ? max_stored_block / stride : 0;
    const std::size_t block_capacity = rows_per_block ? rows_per_block * stride : max_stored_block;
    std::uint64_t remaining = std::uint64_t{image.height()} * stride;

    std::vector<std::uint8_t> buffer;
    try {
        buffer.resize(2 + blocks_per_idat * (5 + block_capacity) + 4);
    } catch (const std::bad_alloc&) {
        return make_error("PNG encoding failed: out of memory");
    }

    if (auto written = write_all_to_fd(fd, png_header(image)); !written)
        return written;

    std::uint32_t adler = 1;
    std::uint32_t y = 0;
    std::size_t row_offset = 0; // position in the current row, the filter byte being 0
    bool first = true;
    while (remaining > 0) {
        std::uint8_t* const chunk = buffer.data();
        std::uint8_t* out = chunk;
        if (first) {
            const auto header = zlib_header(0);
            out = std::copy(header.begin(), header.end(), out);
            first = false;
        }
        for (std::size_t block = 0; block < blocks_per_idat && remaining > 0; ++block) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block_capacity));
            remaining -= length;
            put_stored_block_header(out, length, remaining == 0);
            out += 5;
            std::uint8_t* const data = out;
            for (std::size_t filled = 0; filled < length;) {
                if (row_offset == 0) {
                    *out++ = 0; // filter type None
                    ++filled;
                    row_offset = 1;
                    continue;
                }
                const std::size_t take = std::min(stride - row_offset, length - filled);
                copy_in_png_order(image.row(y), sixteen_bit, row_offset - 1, take, out);
                out += take;
                filled += take;
                row_offset += take;
                if (row_offset == stride) {
                    row_offset = 0;
                    ++y;
                }
            }
            adler = libdeflate_adler32(adler, data, length);
        }
        if (remaining == 0) {
            put_be32(out, adler);
            out += 4;
        }
        if (auto written = write_idat(fd, std::span(chunk, out)); !written)
            return written;
    }
    return write_iend(fd);
}

} // namespace qm::imaging::detail
