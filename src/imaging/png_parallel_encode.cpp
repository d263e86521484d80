// The final PNG: zlib level 6 with a row filter chosen per row, compressed on
// every core.
//
// A large final PNG (9500 × 9500 RGB is 270 MB of rows) takes one core many
// seconds to deflate, and it was the longest step of a PNG job. The rows are
// therefore cut into pieces of about 1 MiB that are filtered and deflated in
// parallel, the way pigz does it: each piece is a raw deflate stream primed
// with the 32 KiB of filtered rows before it (so matches reach back across
// the cut as in one stream) and ended with a sync flush on a byte boundary,
// so the pieces concatenate into one valid zlib stream. The Adler-32 of the
// whole is combined from the pieces'. The files are a few bytes larger than a
// single stream (one empty stored block per piece) and decode the same.
#include "imaging/codec_internal.hpp"
#include "imaging/file_io.hpp"

#include "common/parallel.hpp"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <span>
#include <thread>
#include <vector>

namespace qm::imaging::detail {
namespace {

constexpr std::size_t piece_target_bytes = std::size_t{1} << 20;
constexpr std::size_t window_bytes = 32768;
constexpr int compression_level = 6;

enum : std::uint8_t { filter_none, filter_sub, filter_up, filter_average, filter_paeth };

// Row `y` in the PNG's byte order (16-bit samples big-endian) into `out`.
void png_order_row(const Image& image, std::uint32_t y, std::uint8_t* out) {
    const std::uint8_t* row = image.row(y);
    const std::size_t length = image.row_bytes();
    if (bytes_per_sample(image.color_type()) == 1 || std::endian::native == std::endian::big) {
        std::memcpy(out, row, length);
        return;
    }
    for (std::size_t i = 0; i < length; i += 2) {
        out[i] = row[i + 1];
        out[i + 1] = row[i];
    }
}

std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc)
        return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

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
            png_order_row(m_image, first - 1, m_previous.data());
        for (std::uint32_t y = first; y < first + count; ++y) {
            png_order_row(m_image, y, m_current.data());
            const std::uint8_t type = choose();
            out.push_back(type);
            out.insert(out.end(), m_candidates[type].begin(), m_candidates[type].end());
            std::swap(m_previous, m_current);
        }
    }

private:
    std::uint8_t choose() {
        const std::uint8_t* x = m_current.data();
        const std::uint8_t* b = m_previous.data();
        std::array<std::uint64_t, 5> sums{};
        for (std::size_t i = 0; i < m_length; ++i) {
            const int a = i >= m_bpp ? x[i - m_bpp] : 0;
            const int c = i >= m_bpp ? b[i - m_bpp] : 0;
            const std::uint8_t out[5] = {
                x[i],
                static_cast<std::uint8_t>(x[i] - a),
                static_cast<std::uint8_t>(x[i] - b[i]),
                static_cast<std::uint8_t>(x[i] - ((a + b[i]) >> 1)),
                static_cast<std::uint8_t>(x[i] - paeth(a, b[i], c)),
            };
            for (int f = 0; f < 5; ++f) {
                m_candidates[f][i] = out[f];
                sums[f] += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(out[f])));
            }
        }
        return static_cast<std::uint8_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    }

    const Image& m_image;
    std::size_t m_length;
    std::size_t m_bpp;
    std::vector<std::uint8_t> m_previous, m_current;
    std::array<std::vector<std::uint8_t>, 5> m_candidates;
};

struct DeflateStream {
    z_stream z{};
    bool open = false;
    ~DeflateStream() {
        if (open)
            deflateEnd(&z);
    }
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

std::string zlib_error(int code, const z_stream& z) {
    return std::string("PNG encoding failed: zlib: ") + (z.msg ? z.msg : zError(code));
}

// Filters and deflates one piece into piece.data.
void compress_piece(const Image& image, Piece& piece, bool first, bool last) {
    const std::size_t stride = image.row_bytes() + 1;
    RowFilter filter(image);
    std::vector<std::uint8_t> dictionary;
    if (!first) {
        // The filtered rows just before this piece, re-filtered here so that
        // pieces need not wait for each other.
        const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::size_t>(
            piece.first_row, (window_bytes + stride - 1) / stride));
        filter.filter(piece.first_row - rows, rows, dictionary);
        if (dictionary.size() > window_bytes)
            dictionary.erase(dictionary.begin(),
                             dictionary.end() - static_cast<std::ptrdiff_t>(window_bytes));
    }
    std::vector<std::uint8_t> input;
    input.reserve(std::size_t{piece.row_count} * stride);
    filter.filter(piece.first_row, piece.row_count, input);
    piece.input_bytes = input.size();
    piece.adler = static_cast<std::uint32_t>(adler32_z(1, input.data(), input.size()));

    DeflateStream stream;
    int code = deflateInit2(&stream.z, compression_level, Z_DEFLATED, -15, 8, Z_FILTERED);
    if (code != Z_OK) {
        piece.error = zlib_error(code, stream.z);
        return;
    }
    stream.open = true;
    if (!dictionary.empty()) {
        code = deflateSetDictionary(&stream.z, dictionary.data(),
                                    static_cast<uInt>(dictionary.size()));
        if (code != Z_OK) {
            piece.error = zlib_error(code, stream.z);
            return;
        }
    }

    const std::size_t bound = deflateBound(&stream.z, input.size()) + 16;
    piece.data.resize(2 + bound);
    std::size_t produced = 0;
    if (first) {
        piece.data[produced++] = 0x78; // deflate, 32 KiB window
        piece.data[produced++] = 0x9c; // default level, no dictionary; a multiple of 31
    }
    std::size_t consumed = 0;
    const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        // zlib counts in 32 bits: a piece of one very long row goes in parts.
        const std::size_t give = std::min<std::size_t>(input.size() - consumed, 1u << 30);
        const std::size_t room = std::min<std::size_t>(piece.data.size() - produced, 1u << 30);
        stream.z.next_in = input.data() + consumed;
        stream.z.avail_in = static_cast<uInt>(give);
        stream.z.next_out = piece.data.data() + produced;
        stream.z.avail_out = static_cast<uInt>(room);
        const bool final_part = consumed + give == input.size();
        code = deflate(&stream.z, final_part ? flush : Z_NO_FLUSH);
        consumed += give - stream.z.avail_in;
        produced += room - stream.z.avail_out;
        if (code == Z_STREAM_ERROR) {
            piece.error = zlib_error(code, stream.z);
            return;
        }
        const bool done = final_part && consumed == input.size() &&
                          (last ? code == Z_STREAM_END : stream.z.avail_out > 0);
        if (done)
            break;
        if (piece.data.size() - produced < 64)
            piece.data.resize(piece.data.size() + bound / 4 + 4096);
    }
    // The last piece keeps room for the stream's Adler-32, filled in when
    // the sums of all pieces are known.
    piece.data.resize(produced + (last ? 4 : 0));
}

std::array<std::uint8_t, 4> be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// Writes `data` as IDAT chunks of at most 1 GiB each (a chunk's length must
// stay below 2^31).
Result<void> write_idat(int fd, std::span<const std::uint8_t> data) {
    constexpr std::size_t max_chunk = std::size_t{1} << 30;
    static constexpr std::uint8_t type[4] = {'I', 'D', 'A', 'T'};
    while (!data.empty()) {
        const auto part = data.first(std::min(data.size(), max_chunk));
        data = data.subspan(part.size());
        std::array<std::uint8_t, 8> head{};
        const auto length = be32(static_cast<std::uint32_t>(part.size()));
        std::copy(length.begin(), length.end(), head.begin());
        std::copy(std::begin(type), std::end(type), head.begin() + 4);
        const auto crc = be32(libdeflate_crc32(libdeflate_crc32(0, type, 4), part.data(),
                                               part.size()));
        for (std::span<const std::uint8_t> bytes : {std::span<const std::uint8_t>(head), part,
                                                   std::span<const std::uint8_t>(crc)}) {
            if (auto written = write_all_to_fd(fd, bytes); !written)
                return written;
        }
    }
    return {};
}

} // namespace

Result<void> encode_png_parallel(const Image& image, int fd) {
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
                compress_piece(image, pieces[i], index == 0, index + 1 == piece_count);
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
            adler = static_cast<std::uint32_t>(
                adler32_combine(adler, piece.adler, static_cast<z_off_t>(piece.input_bytes)));
            if (start + i + 1 == piece_count) {
                const auto sum = be32(adler);
                std::copy(sum.begin(), sum.end(), piece.data.end() - 4);
            }
            if (auto written = write_idat(fd, piece.data); !written)
                return written;
            std::vector<std::uint8_t>().swap(piece.data);
        }
    }

    static constexpr std::uint8_t iend[12] = {0,   0,   0,    0,    'I',  'E',
                                              'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return write_all_to_fd(fd, iend);
}

} // namespace qm::imaging::detail
