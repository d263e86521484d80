// The final PNG: libdeflate with a row filter chosen per row, compressed on
// every core.
//
// A large final PNG (9500 × 9500 RGB is 270 MB of rows) takes one core many
// seconds to deflate, and it was the longest step of a PNG job. The rows are
// therefore cut into pieces of about 1 MiB that are filtered and deflated in
// parallel, the way pigz does it, with libdeflate, which compresses these rows
// several times faster than zlib to a slightly smaller stream. libdeflate
// only makes complete streams: each piece but the last has its final block
// turned into an ordinary one and is ended on a byte boundary by an empty
// stored block (what zlib's sync flush writes; see deflate_join.hpp), so the
// pieces concatenate into one valid zlib stream. A piece starts without the
// previous piece's window, which costs about a tenth of a per cent. The
// Adler-32 of the whole is combined from the pieces'.
#include "imaging/codec_internal.hpp"
#include "imaging/deflate_join.hpp"
#include "imaging/file_io.hpp"
#include "imaging/png_chunks.hpp"

#include "common/parallel.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <vector>

namespace qm::imaging::detail {
namespace {

constexpr std::size_t piece_target_bytes = std::size_t{1} << 20;

enum : std::uint8_t { filter_none, filter_sub, filter_up, filter_average, filter_paeth };

// Filters rows as a PNG encoder does, choosing per row the filter whose
// output has the smallest sum of absolute values (bytes read as signed), the
// usual heuristic; ties go to the lower filter type.
class RowFilter {
public:
    RowFilter(const Image& image)
        : m_image(image), m_length(image.row_bytes()),
          m_bpp(std::max(1u, bytes_per_pixel(image.color_type()))), m_previous(m_length),
          m_current(m_length) {
        for (auto& candidate : m_candidates) candidate.resize(m_length);
    }

    // Appends rows [first, first + count) with their filter bytes to `out`.
    void filter(std::uint32_t first, std::uint32_t count, std::vector<std::uint8_t>& out) {
        if (first == 0)
            std::fill(m_previous.begin(), m_previous.end(), 0);
        else
            copy_row(first - 1, m_previous.data());
        for (std::uint32_t y = first; y < first + count; ++y) {
            copy_row(y, m_current.data());
            const std::uint8_t type = choose();
            out.push_back(type);
            out.insert(out.end(), m_candidates[type].begin(), m_candidates[type].end());
            std::swap(m_previous, m_current);
        }
    }

private:
    // Row `y` in the PNG's byte order.
    void copy_row(std::uint32_t y, std::uint8_t* out) const {
        copy_in_png_order(m_image.row(y), bytes_per_sample(m_image.color_type()) == 2, 0,
                          m_length, out);
    }

    // Each filter in a loop of its own over the row, without branches, so
    // that the compiler can run them on vectors: the choice is the costliest
    // part of the encoder after deflate itself.
    std::uint8_t choose() {
        const std::uint8_t* x = m_current.data();
        const std::uint8_t* b = m_previous.data();
        const std::size_t n = m_length;
        const std::size_t head = std::min(m_bpp, n); // bytes with no left neighbour
        std::uint8_t* none = m_candidates[filter_none].data();
        std::uint8_t* sub = m_candidates[filter_sub].data();
        std::uint8_t* up = m_candidates[filter_up].data();
        std::uint8_t* average = m_candidates[filter_average].data();
        std::uint8_t* best = m_candidates[filter_paeth].data();
        std::memcpy(none, x, n);
        for (std::size_t i = 0; i < n; ++i)
            up[i] = static_cast<std::uint8_t>(x[i] - b[i]);
        for (std::size_t i = 0; i < head; ++i) {
            sub[i] = x[i];
            average[i] = static_cast<std::uint8_t>(x[i] - (b[i] >> 1));
            best[i] = static_cast<std::uint8_t>(x[i] - b[i]); // Paeth of (0, b, 0) is b
        }
        for (std::size_t i = head; i < n; ++i) {
            const int a = x[i - m_bpp];
            const int c = b[i - m_bpp];
            sub[i] = static_cast<std::uint8_t>(x[i] - a);
            average[i] = static_cast<std::uint8_t>(x[i] - ((a + b[i]) >> 1));
            // Paeth: the neighbour nearest to a + b − c, ties to a, then b.
            const int pa = std::abs(b[i] - c);
            const int pb = std::abs(a - c);
            const int pc = std::abs(a + b[i] - 2 * c);
            const int predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b[i] : c);
            best[i] = static_cast<std::uint8_t>(x[i] - predicted);
        }
        std::array<std::uint64_t, 5> sums{};
        for (int f = 0; f < 5; ++f) {
            const std::uint8_t* row = m_candidates[f].data();
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < n; ++i)
                sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(static_cast<std::int8_t>(row[i]))));
            sums[f] = sum;
        }
        return static_cast<std::uint8_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    }

    const Image& m_image;
    std::size_t m_length;
    std::size_t m_bpp;
    std::vector<std::uint8_t> m_previous, m_current;
    std::array<std::vector<std::uint8_t>, 5> m_candidates;
};

struct Piece {
    std::uint32_t first_row = 0;
    std::uint32_t row_count = 0;
    std::uint64_t input_bytes = 0;
    std::uint32_t adler = 1;
    // The piece's part of the zlib stream (the first one with the stream's
    // header).
    std::vector<std::uint8_t> data;
    std::string error;
};

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// Stored blocks, none final: the fallback for a piece whose compressed stream
// could not be made joinable (which libdeflate's output always is).
void append_stored(std::span<const std::uint8_t> input, bool final, std::vector<std::uint8_t>& out) {
    do {
        const std::size_t length = std::min(input.size(), max_stored_block);
        std::uint8_t header[5];
        put_stored_block_header(header, length, final && length == input.size());
        out.insert(out.end(), std::begin(header), std::end(header));
        out.insert(out.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
        input = input.subspan(length);
    } while (!input.empty());
}

// Filters and deflates one piece into piece.data.
void compress_piece(const Image& image, Piece& piece, bool first, bool last, int level) {
    const std::size_t stride = image.row_bytes() + 1;
    RowFilter filter(image);
    std::vector<std::uint8_t> input;
    input.reserve(std::size_t{piece.row_count} * stride);
    filter.filter(piece.first_row, piece.row_count, input);
    piece.input_bytes = input.size();
    piece.adler = libdeflate_adler32(1, input.data(), input.size());

    const CompressorPtr compressor(libdeflate_alloc_compressor(level));
    if (!compressor) {
        piece.error = "PNG encoding failed: out of memory";
        return;
    }
    std::vector<std::uint8_t> deflated(
        libdeflate_deflate_compress_bound(compressor.get(), input.size()));
    deflated.resize(libdeflate_deflate_compress(compressor.get(), input.data(), input.size(),
                                                deflated.data(), deflated.size()));
    if (deflated.empty()) { // cannot happen with the bound's room; stay valid anyway
        append_stored(input, last, deflated);
    } else if (!last && !make_joinable(deflated)) {
        deflated.clear();
        append_stored(input, false, deflated);
    }

    piece.data.reserve(2 + deflated.size() + 4);
    if (first) {
        const auto header = zlib_header(level);
        piece.data.insert(piece.data.end(), header.begin(), header.end());
    }
    piece.data.insert(piece.data.end(), deflated.begin(), deflated.end());
    // The last piece keeps room for the stream's Adler-32, filled in when
    // the sums of all pieces are known.
    if (last) piece.data.resize(piece.data.size() + 4);
}

// Adler-32 of the concatenation of two sequences from their sums and the
// second one's length: A = A1 + A2 − 1, B = B1 + B2 + len2 · (A1 − 1), mod 65521.
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_length) {
    constexpr std::uint64_t base = 65521;
    const std::uint64_t a1 = first & 0xffff, b1 = first >> 16;
    const std::uint64_t a2 = second & 0xffff, b2 = second >> 16;
    const std::uint64_t a = (a1 + a2 + base - 1) % base;
    const std::uint64_t b = (b1 + b2 + (second_length % base) * ((a1 + base - 1) % base)) % base;
    return static_cast<std::uint32_t>(b << 16 | a);
}

} // namespace

Result<void> encode_png_parallel(const Image& image, int fd, int level) {
    if (auto written = write_all_to_fd(fd, png_header(image)); !written)
        return written;

    const std::size_t stride = image.row_bytes() + 1;
    const auto rows_per_piece = static_cast<std::uint32_t>(
        std::clamp<std::size_t>(piece_target_bytes / stride, 1, image.height()));
    const std::uint32_t piece_count = (image.height() + rows_per_piece - 1) / rows_per_piece;
    // Pieces are made a batch at a time and written in order, so memory stays
    // at a few pieces per core whatever the image's size.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::uint32_t batch = static_cast<std::uint32_t>(std::min<std::size_t>(4 * cores, 64));

    std::uint32_t adler = 1;
    for (std::uint32_t start = 0; start < piece_count; start += batch) {
        const std::uint32_t count = std::min(batch, piece_count - start);
        std::vector<Piece> pieces;
        try {
            pieces.resize(count);
        } catch (const std::bad_alloc&) {
            return make_error("PNG encoding failed: out of memory");
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            pieces[i].first_row = (start + i) * rows_per_piece;
            pieces[i].row_count = std::min(rows_per_piece, image.height() - pieces[i].first_row);
        }
        parallel_for(count, [&](std::size_t i) {
            const std::uint32_t index = start + static_cast<std::uint32_t>(i);
            try {
                compress_piece(image, pieces[i], index == 0, index + 1 == piece_count, level);
            } catch (const std::bad_alloc&) {
                pieces[i].error = "PNG encoding failed: out of memory";
            } catch (const std::exception& e) { // nothing may leave a worker thread
                pieces[i].error = std::string("PNG encoding failed: ") + e.what();
            }
        });
        for (std::uint32_t i = 0; i < count; ++i) {
            Piece& piece = pieces[i];
            if (!piece.error.empty())
                return make_error(piece.error);
            adler = adler32_combine(adler, piece.adler, piece.input_bytes);
            if (start + i + 1 == piece_count) {
                put_be32(piece.data.data() + piece.data.size() - 4, adler);
            }
            if (auto written = write_idat(fd, piece.data); !written)
                return written;
            std::vector<std::uint8_t>().swap(piece.data);
        }
    }

    return write_iend(fd);
}

} // namespace qm::imaging::detail
