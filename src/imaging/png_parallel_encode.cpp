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
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <vector>

namespace qm::imaging::detail {
namespace {

constexpr std::size_t piece_target_bytes = std::size_t{1} << 20;

enum : std::uint8_t { filter_none, filter_sub, filter_up, filter_average, filter_paeth };

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
using CompressorPtr = std::unique_ptr<libdeflate_compressor, CompressorFree>;

// Filters rows as a PNG encoder does, choosing a filter per row.
//
// On enlarged photos the usual heuristic, the smallest sum of absolute
// values, picks Paeth on nearly every row, yet Paeth's small residuals
// deflate worse than Up's and Average's, whose patterns repeat along the row.
// Deflating a part of each candidate row on its own at libdeflate's fastest
// level sees that: with it, level 4 makes smaller files than level 6 with the
// sum (see final_png_setting in codec_internal.hpp).
class RowFilter {
public:
    RowFilter(const Image& image, const PngDeflateSetting& setting)
        : m_image(image), m_setting(setting), m_length(image.row_bytes()),
          m_bpp(std::max(1u, bytes_per_pixel(image.color_type()))), m_previous(m_length),
          m_current(m_length) {
        for (auto& candidate : m_candidates)
            candidate.resize(m_length);
        if (setting.choice == FilterChoice::trial) {
            m_trial.reset(libdeflate_alloc_compressor(1));
            if (!m_trial)
                throw std::bad_alloc();
            m_trial_out.resize(libdeflate_deflate_compress_bound(
                m_trial.get(), std::min(m_length, setting.trial_bytes)));
        }
    }

    // Appends rows [first, first + count) with their filter bytes to `out`.
    void filter(std::uint32_t first, std::uint32_t count, std::vector<std::uint8_t>& out) {
        if (first == 0)
            std::fill(m_previous.begin(), m_previous.end(), 0);
        else
            copy_row(first - 1, m_previous.data());
        for (std::uint32_t y = first; y < first + count; ++y) {
            copy_row(y, m_current.data());
            const std::uint8_t type =
                m_setting.choice == FilterChoice::trial ? choose_by_trial() : choose_by_sum();
            out.push_back(type);
            out.insert(out.end(), m_candidates[type].begin(), m_candidates[type].end());
            std::swap(m_previous, m_current);
        }
    }

private:
    // Row `y` in the PNG's byte order.
    void copy_row(std::uint32_t y, std::uint8_t* out) const {
        copy_in_png_order(m_image.row(y), bytes_per_sample(m_image.color_type()) == 2, 0, m_length,
                          out);
    }

    // Each filter in a loop of its own over the row, without branches, so
    // that the compiler can run them on vectors.
    void make_up() {
        const std::uint8_t* x = m_current.data();
        const std::uint8_t* b = m_previous.data();
        std::uint8_t* up = m_candidates[filter_up].data();
        for (std::size_t i = 0; i < m_length; ++i)
            up[i] = static_cast<std::uint8_t>(x[i] - b[i]);
    }

    void make_sub_and_average() {
        const std::uint8_t* x = m_current.data();
        const std::uint8_t* b = m_previous.data();
        const std::size_t head = std::min(m_bpp, m_length); // bytes with no left neighbour
        std::uint8_t* sub = m_candidates[filter_sub].data();
        std::uint8_t* average = m_candidates[filter_average].data();
        for (std::size_t i = 0; i < head; ++i) {
            sub[i] = x[i];
            average[i] = static_cast<std::uint8_t>(x[i] - (b[i] >> 1));
        }
        for (std::size_t i = head; i < m_length; ++i) {
            const int a = x[i - m_bpp];
            sub[i] = static_cast<std::uint8_t>(x[i] - a);
            average[i] = static_cast<std::uint8_t>(x[i] - ((a + b[i]) >> 1));
        }
    }

    void make_paeth() {
        const std::uint8_t* x = m_current.data();
        const std::uint8_t* b = m_previous.data();
        const std::size_t head = std::min(m_bpp, m_length);
        std::uint8_t* paeth = m_candidates[filter_paeth].data();
        for (std::size_t i = 0; i < head; ++i)
            paeth[i] = static_cast<std::uint8_t>(x[i] - b[i]); // Paeth of (0, b, 0) is b
        for (std::size_t i = head; i < m_length; ++i) {
            const int a = x[i - m_bpp];
            const int c = b[i - m_bpp];
            // The neighbour nearest to a + b − c, ties to a, then b.
            const int pa = std::abs(b[i] - c);
            const int pb = std::abs(a - c);
            const int pc = std::abs(a + b[i] - 2 * c);
            const int predicted = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b[i] : c);
            paeth[i] = static_cast<std::uint8_t>(x[i] - predicted);
        }
    }

    // The candidates whose bits are set in `filters`.
    void make(unsigned filters) {
        if (filters & (1u << filter_none))
            std::memcpy(m_candidates[filter_none].data(), m_current.data(), m_length);
        if (filters & (1u << filter_up))
            make_up();
        if (filters & ((1u << filter_sub) | (1u << filter_average)))
            make_sub_and_average();
        if (filters & (1u << filter_paeth))
            make_paeth();
    }

    // The smallest sum of absolute values (bytes read as signed); ties go
    // to the lower filter type.
    std::uint8_t choose_by_sum() {
        make(0x1f);
        std::array<std::uint64_t, 5> sums{};
        for (int f = 0; f < 5; ++f) {
            const std::uint8_t* row = m_candidates[f].data();
            std::uint64_t sum = 0;
            for (std::size_t i = 0; i < m_length; ++i)
                sum += static_cast<std::uint64_t>(
                    std::abs(static_cast<int>(static_cast<std::int8_t>(row[i]))));
            sums[f] = sum;
        }
        return static_cast<std::uint8_t>(std::min_element(sums.begin(), sums.end()) - sums.begin());
    }

    // The smallest deflated middle of the row (the start of a row may be a
    // border); ties go to the lower filter type. A row equal to the one above
    // takes Up, all zeros, without a trial: the borders of a fitted picture.
    std::uint8_t choose_by_trial() {
        if (std::memcmp(m_current.data(), m_previous.data(), m_length) == 0 &&
            (m_setting.trial_filters & (1u << filter_up))) {
            make_up();
            return filter_up;
        }
        make(m_setting.trial_filters);
        const std::size_t length = std::min(m_length, m_setting.trial_bytes);
        const std::size_t offset = (m_length - length) / 2;
        std::uint8_t best = 0;
        std::size_t best_size = SIZE_MAX;
        for (std::uint8_t f = 0; f < 5; ++f) {
            if ((m_setting.trial_filters & (1u << f)) == 0)
                continue;
            const std::size_t size =
                libdeflate_deflate_compress(m_trial.get(), m_candidates[f].data() + offset, length,
                                            m_trial_out.data(), m_trial_out.size());
            if (size != 0 && size < best_size) {
                best_size = size;
                best = f;
            }
        }
        return best;
    }

    const Image& m_image;
    PngDeflateSetting m_setting;
    std::size_t m_length;
    std::size_t m_bpp;
    std::vector<std::uint8_t> m_previous, m_current;
    std::array<std::vector<std::uint8_t>, 5> m_candidates;
    CompressorPtr m_trial; // libdeflate's fastest level, for the trial
    std::vector<std::uint8_t> m_trial_out;
};

struct Piece {
    std::uint32_t first_row = 0;
    std::uint32_t row_count = 0;
    std::uint64_t input_bytes = 0;
    std::uint32_t adler = 1;
    // The piece's part of the zlib stream (the first one with the stream's
    // header).
    std::vector<std::uint8_t> data;
    bool ready = false;
};

// What one worker reuses from piece to piece: the compressors and the
// buffers, so that a piece costs no allocation (and no fresh pages) of its own.
struct Workspace {
    CompressorPtr compressor;
    RowFilter filter;
    std::vector<std::uint8_t> input;
    std::vector<std::uint8_t> deflated;
};

// Stored blocks, none final: the fallback for a piece whose compressed stream
// could not be made joinable (which libdeflate's output always is).
void append_stored(std::span<const std::uint8_t> input, bool final,
                   std::vector<std::uint8_t>& out) {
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
void compress_piece(Workspace& work, Piece& piece, bool first, bool last, int level) {
    std::vector<std::uint8_t>& input = work.input;
    input.clear();
    work.filter.filter(piece.first_row, piece.row_count, input);
    piece.input_bytes = input.size();
    piece.adler = libdeflate_adler32(1, input.data(), input.size());

    std::vector<std::uint8_t>& deflated = work.deflated;
    deflated.resize(libdeflate_deflate_compress_bound(work.compressor.get(), input.size()));
    deflated.resize(libdeflate_deflate_compress(work.compressor.get(), input.data(), input.size(),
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
    if (last)
        piece.data.resize(piece.data.size() + 4);
}

// Adler-32 of the concatenation of two sequences from their sums and the
// second one's length: A = A1 + A2 − 1, B = B1 + B2 + len2 · (A1 − 1), mod 65521.
std::uint32_t adler32_combine(std::uint32_t first, std::uint32_t second,
                              std::uint64_t second_length) {
    constexpr std::uint64_t base = 65521;
    const std::uint64_t a1 = first & 0xffff, b1 = first >> 16;
    const std::uint64_t a2 = second & 0xffff, b2 = second >> 16;
    const std::uint64_t a = (a1 + a2 + base - 1) % base;
    const std::uint64_t b = (b1 + b2 + (second_length % base) * ((a1 + base - 1) % base)) % base;
    return static_cast<std::uint32_t>(b << 16 | a);
}

// The pieces of one image, compressed on every core and written in order as
// soon as each one and all before it are done: the core that finishes the
// next piece to go writes it (and any finished ones after it) while the other
// cores go on compressing. Pieces are handed out in order, so at most about
// one piece per core waits in memory.
class PieceWriter {
public:
    PieceWriter(const Image& image, int fd, const PngDeflateSetting& setting)
        : m_image(image), m_fd(fd), m_setting(setting) {
        const std::size_t stride = image.row_bytes() + 1;
        m_rows_per_piece = static_cast<std::uint32_t>(
            std::clamp<std::size_t>(piece_target_bytes / stride, 1, image.height()));
        m_pieces.resize((image.height() + m_rows_per_piece - 1) / m_rows_per_piece);
        for (std::size_t i = 0; i < m_pieces.size(); ++i) {
            m_pieces[i].first_row = static_cast<std::uint32_t>(i) * m_rows_per_piece;
            m_pieces[i].row_count =
                std::min(m_rows_per_piece, image.height() - m_pieces[i].first_row);
        }
    }

    Result<void> run() {
        parallel_for(m_pieces.size(), [&](std::size_t i) {
            if (m_failed.load(std::memory_order_relaxed))
                return;
            try {
                auto work = take_workspace();
                compress_piece(*work, m_pieces[i], i == 0, i + 1 == m_pieces.size(),
                               m_setting.level);
                give_back(std::move(work));
                finish(i);
            } catch (const std::bad_alloc&) {
                fail("PNG encoding failed: out of memory");
            } catch (const std::exception& e) { // nothing may leave a worker thread
                fail(std::string("PNG encoding failed: ") + e.what());
            }
        });
        if (m_failed)
            return make_error(m_error);
        return {};
    }

private:
    std::unique_ptr<Workspace> take_workspace() {
        {
            const std::lock_guard lock(m_spare_mutex);
            if (!m_spare.empty()) {
                auto work = std::move(m_spare.back());
                m_spare.pop_back();
                return work;
            }
        }
        CompressorPtr compressor(libdeflate_alloc_compressor(m_setting.level));
        if (!compressor)
            throw std::bad_alloc();
        return std::make_unique<Workspace>(
            Workspace{std::move(compressor), RowFilter(m_image, m_setting), {}, {}});
    }

    void give_back(std::unique_ptr<Workspace> work) {
        const std::lock_guard lock(m_spare_mutex);
        m_spare.push_back(std::move(work));
    }

    // Marks piece i done and writes every piece that is now next in line.
    void finish(std::size_t i) {
        const std::lock_guard lock(m_mutex);
        m_pieces[i].ready = true;
        while (m_next < m_pieces.size() && m_pieces[m_next].ready && !m_failed) {
            Piece& piece = m_pieces[m_next];
            m_adler = adler32_combine(m_adler, piece.adler, piece.input_bytes);
            if (m_next + 1 == m_pieces.size())
                put_be32(piece.data.data() + piece.data.size() - 4, m_adler);
            if (auto written = write_idat(m_fd, piece.data); !written) {
                m_error = written.error();
                m_failed = true;
            }
            std::vector<std::uint8_t>().swap(piece.data);
            ++m_next;
        }
    }

    void fail(std::string error) {
        const std::lock_guard lock(m_mutex);
        if (!m_failed) {
            m_error = std::move(error);
            m_failed = true;
        }
    }

    const Image& m_image;
    int m_fd;
    PngDeflateSetting m_setting;
    std::uint32_t m_rows_per_piece = 1;
    std::vector<Piece> m_pieces;
    std::mutex m_spare_mutex; // guards m_spare
    std::vector<std::unique_ptr<Workspace>> m_spare;
    std::mutex m_mutex;     // guards everything below, and the writes
    std::size_t m_next = 0; // the next piece to write
    std::uint32_t m_adler = 1;
    std::atomic<bool> m_failed{false};
    std::string m_error;
};

} // namespace

Result<void> encode_png_parallel(const Image& image, int fd, const PngDeflateSetting& setting) {
    if (auto written = write_all_to_fd(fd, png_header(image)); !written)
        return written;
    std::optional<PieceWriter> writer;
    try {
        writer.emplace(image, fd, setting);
    } catch (const std::bad_alloc&) {
        return make_error("PNG encoding failed: out of memory");
    }
    if (auto done = writer->run(); !done)
        return done;
    return write_iend(fd);
}

} // namespace qm::imaging::detail
