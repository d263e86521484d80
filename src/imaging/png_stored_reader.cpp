// The stored PNG reader: reads back the CPU engine's intermediate, laid out
// as png_stored_writer.cpp writes it, by copying the rows out of the stored
// deflate blocks (checking every chunk CRC and the Adler-32) straight into
// the target colour type. Any other PNG, and any departure from the layout,
// goes to libspng. It is kept for its speed: an 8000 × 6000 RGB intermediate
// takes 150 ms of CPU against 273 ms for libspng decoding the same file row
// by row into the same image (bench/stored_png_read_bench.cpp). The same
// layout can also be read a band of rows at a time (open_stored_png_rows),
// for a reader that never holds the whole image.
#include "imaging/codec_internal.hpp"
#include "imaging/codec_rows.hpp"
#include "imaging/file_io.hpp"
#include "imaging/png_chunks.hpp"
#include "imaging/row_reader.hpp"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace qm::imaging::detail {

namespace {

constexpr std::size_t read_buffer_bytes = 1u << 20;
constexpr std::uint32_t max_chunk_length = 0x7fff'ffff; // 2^31 - 1
constexpr std::uint32_t iend_crc = 0xae426082;

// Sequential reads through one buffer, with as much look-ahead as a chunk
// header needs.
class ByteStream {
public:
    explicit ByteStream(FileReader reader) : m_reader(std::move(reader)) {}

    Result<void> reserve() {
        try {
            m_buffer.resize(read_buffer_bytes);
        } catch (const std::bad_alloc&) {
            return make_error("Out of memory reading a PNG file");
        }
        return {};
    }

    // Makes at least `n` (≤ the buffer size) bytes available at data();
    // false when the file ends first.
    Result<bool> need(std::size_t n) {
        if (m_end - m_begin >= n)
            return true;
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
        while (m_end < n && !m_at_end) {
            auto got = m_reader.read(std::span(m_buffer).subspan(m_end));
            if (!got)
                return make_error(got.error());
            m_end += *got;
            m_at_end = m_end < m_buffer.size();
        }
        return m_end >= n;
    }

    // Up to `most` of the next bytes (at least one unless the file has ended).
    Result<std::span<const std::uint8_t>> some(std::size_t most) {
        if (m_begin == m_end) {
            auto got = need(1);
            if (!got)
                return make_error(got.error());
        }
        return std::span<const std::uint8_t>(m_buffer.data() + m_begin,
                                             std::min(most, m_end - m_begin));
    }

    const std::uint8_t* data() const { return m_buffer.data() + m_begin; }
    void consume(std::size_t n) { m_begin += n; }

private:
    FileReader m_reader;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    bool m_at_end = false;
};

// Takes the uncompressed bytes of the zlib stream (filter byte + row, row
// after row) and hands each complete row to the output image, converted.
class RowCollector {
public:
    RowCollector(Image& out, ColorType file_type, DecodeTarget target)
        : m_out(out), m_file_type(file_type), m_target(target),
          m_row_bytes(std::size_t{out.width()} * bytes_per_pixel(file_type)),
          m_stride(m_row_bytes + 1) {}

    // False when a row has a filter other than None or the data runs past
    // the last row.
    bool take(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            if (m_y == m_out.height())
                return false;
            if (m_position == 0) {
                if (*p != 0)
                    return false;
                if (n >= m_stride) { // the whole row is here: no staging copy
                    put_row(p + 1);
                    p += m_stride;
                    n -= m_stride;
                    continue;
                }
                m_position = 1;
                ++p;
                --n;
                continue;
            }
            if (m_staging.empty())
                m_staging.resize(m_row_bytes); // bad_alloc is caught by the caller
            const std::size_t take = std::min(n, m_stride - m_position);
            std::memcpy(m_staging.data() + m_position - 1, p, take);
            m_position += take;
            p += take;
            n -= take;
            if (m_position == m_stride) {
                m_position = 0;
                put_row(m_staging.data());
            }
        }
        return true;
    }

    bool complete() const { return m_y == m_out.height() && m_position == 0; }

private:
    void put_row(const std::uint8_t* row) {
        std::uint8_t* out = m_out.row(m_y++);
        if (m_target == DecodeTarget::rgb8) {
            row_to_rgb8(m_file_type, SampleOrder::big_endian, row, out, m_out.width());
        } else {
            copy_in_png_order(row, bytes_per_sample(m_file_type) == 2, 0, m_row_bytes, out);
        }
    }

    Image& m_out;
    ColorType m_file_type;
    DecodeTarget m_target;
    std::size_t m_row_bytes;
    std::size_t m_stride;
    std::uint32_t m_y = 0;
    std::size_t m_position = 0; // within the current row; 0 = its filter byte is next
    std::vector<std::uint8_t> m_staging;
};

// The zlib stream of the IDAT chunks, fed piece by piece: a header, stored
// blocks only, the Adler-32. False as soon as the stream is anything else.
class StoredZlibStream {
public:
    explicit StoredZlibStream(RowCollector& rows) : m_rows(rows) {}

    bool feed(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            switch (m_state) {
            case State::data: {
                const std::size_t take = std::min<std::size_t>(n, m_block_left);
                m_adler = libdeflate_adler32(m_adler, p, take);
                if (!m_rows.take(p, take))
                    return false;
                p += take;
                n -= take;
                m_block_left -= take;
                if (m_block_left == 0)
                    m_state = m_final ? State::trailer : State::block_header;
                break;
            }
            case State::done:
                return false; // bytes after the stream
            default: {
                const std::size_t want = field_length();
                const std::size_t take = std::min(n, want - m_field_have);
                std::memcpy(m_field + m_field_have, p, take);
                m_field_have += take;
                p += take;
                n -= take;
                if (m_field_have == want && !finish_field())
                    return false;
                break;
            }
            }
        }
        return true;
    }

    bool done() const { return m_state == State::done; }

private:
    enum class State : std::uint8_t { header, block_header, data, trailer, done };

    std::size_t field_length() const {
        return m_state == State::header ? 2 : m_state == State::block_header ? 5 : 4;
    }

    bool finish_field() {
        m_field_have = 0;
        switch (m_state) {
        case State::header: {
            const unsigned cmf = m_field[0], flg = m_field[1];
            // Deflate with a window of at most 32 KiB, no preset dictionary.
            if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0 ||
                ((cmf << 8) | flg) % 31 != 0)
                return false;
            m_state = State::block_header;
            return true;
        }
        case State::block_header: {
            // After a stored block the stream is byte-aligned again, so each
            // header starts a byte: BFINAL, BTYPE, then ignored padding bits.
            if (((m_field[0] >> 1) & 3) != 0)
                return false;
            const unsigned length = m_field[1] | (m_field[2] << 8);
            const unsigned complement = m_field[3] | (m_field[4] << 8);
            if ((length ^ 0xffffu) != complement)
                return false;
            m_final = (m_field[0] & 1) != 0;
            m_block_left = length;
            m_state = length > 0 ? State::data : m_final ? State::trailer : State::block_header;
            return true;
        }
        case State::trailer:
            if (get_be32(m_field) != m_adler || !m_rows.complete())
                return false;
            m_state = State::done;
            return true;
        case State::data:
        case State::done:
            break;
        }
        return false;
    }

    RowCollector& m_rows;
    State m_state = State::header;
    std::uint8_t m_field[5] = {};
    std::size_t m_field_have = 0;
    std::size_t m_block_left = 0;
    bool m_final = false;
    std::uint32_t m_adler = 1;
};

using DirectDecode = Result<std::optional<Image>>;

DirectDecode not_this_layout() {
    return std::optional<Image>{};
}

} // namespace

Result<std::optional<Image>> decode_stored_png_file(const std::string& path, DecodeTarget target,
                                                    std::uint64_t limit) {
    auto reader = FileReader::open(path);
    if (!reader)
        return make_error(reader.error());
    ByteStream in(std::move(*reader));
    if (auto reserved = in.reserve(); !reserved)
        return make_error(reserved.error());

    // Signature and IHDR, judged by libspng exactly as the whole-file decode
    // judges them.
    auto have = in.need(png_header_bytes);
    if (!have)
        return make_error(have.error());
    if (!*have || std::memcmp(in.data(), png_signature.data(), 8) != 0)
        return not_this_layout();
    // libspng hands out the header without having checked its CRC (a whole
    // decode checks it later), so that check is ours: a damaged header goes
    // to the whole-file decode, which refuses it.
    if (get_be32(in.data() + 29) != chunk_crc(std::span(in.data() + 12, 17)))
        return not_this_layout();
    const auto ihdr = read_png_ihdr(std::span(in.data(), png_header_bytes));
    if (!ihdr)
        return not_this_layout();
    // The size check from the header, in the file's own colour type whatever
    // the target, before any pixel buffer exists. Without a tRNS chunk (which
    // this layout does not have) that is the type the decoder delivers.
    const ColorType file_type = ihdr->decoded_type;
    if (auto within =
            check_decode_limit(ihdr->width, ihdr->height, bytes_per_pixel(file_type), limit);
        !within)
        return make_error(within.error());
    if (ihdr->interlaced || ihdr->bit_depth < 8 || ihdr->indexed)
        return not_this_layout();
    in.consume(png_header_bytes);

    // The layout: IDAT chunks that hold the zlib stream and nothing else, IEND,
    // the end of the file. Any other chunk (tRNS, text, a palette) is for
    // libspng. The first chunk is looked at before the image is allocated.
    auto first = in.need(8);
    if (!first)
        return make_error(first.error());
    if (!*first || std::memcmp(in.data() + 4, "IDAT", 4) != 0)
        return not_this_layout();

    const ColorType out_type = target == DecodeTarget::rgb8 ? ColorType::rgb8 : file_type;
    auto image = Image::create_uninitialized(ihdr->width, ihdr->height, out_type);
    if (!image)
        return make_error(image.error());
    try {
        RowCollector rows(*image, file_type, target);
        StoredZlibStream stream(rows);
        for (;;) {
            auto head = in.need(8);
            if (!head)
                return make_error(head.error());
            if (!*head)
                return not_this_layout();
            const std::uint32_t length = get_be32(in.data());
            const std::uint8_t* type = in.data() + 4;
            if (std::memcmp(type, "IEND", 4) == 0) {
                if (length != 0 || !stream.done())
                    return not_this_layout();
                auto whole = in.need(12);
                if (!whole)
                    return make_error(whole.error());
                if (!*whole || get_be32(in.data() + 8) != iend_crc)
                    return not_this_layout();
                in.consume(12);
                auto rest = in.some(1);
                if (!rest)
                    return make_error(rest.error());
                if (!rest->empty())
                    return not_this_layout(); // bytes after IEND
                return std::optional<Image>(std::move(*image));
            }
            if (std::memcmp(type, "IDAT", 4) != 0 || length == 0 || length > max_chunk_length ||
                stream.done())
                return not_this_layout();
            std::uint32_t crc = libdeflate_crc32(0, type, 4);
            in.consume(8);
            for (std::uint32_t left = length; left > 0;) {
                auto piece = in.some(left);
                if (!piece)
                    return make_error(piece.error());
                if (piece->empty())
                    return not_this_layout(); // the file ends inside the chunk
                crc = libdeflate_crc32(crc, piece->data(), piece->size());
                if (!stream.feed(piece->data(), piece->size()))
                    return not_this_layout();
                in.consume(piece->size());
                left -= static_cast<std::uint32_t>(piece->size());
            }
            auto tail = in.need(4);
            if (!tail)
                return make_error(tail.error());
            if (!*tail || get_be32(in.data()) != crc)
                return not_this_layout();
            in.consume(4);
        }
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory decoding a PNG file");
    }
}

// ---- the stored layout, a band of rows at a time ---------------------------------
//
// The same layout and checks as decode_stored_png_file, pulled a row at a
// time instead of pushed into a whole image: the zlib stream's bytes are
// taken from the IDAT chunks as the rows need them, each chunk's CRC checked
// as it ends and the Adler-32 at the stream's end. Anything else answers
// "not this layout", and the caller decodes the file another way.

namespace {

class StoredRows final : public ImageRowReader::Engine {
public:
    StoredRows(ByteStream in, std::uint32_t width, std::uint32_t height, ColorType file_type,
               DecodeTarget target)
        : m_in(std::move(in)), m_width(width), m_height(height), m_file_type(file_type),
          m_target(target), m_row_bytes(std::size_t{width} * bytes_per_pixel(file_type)) {}

    Result<bool> read(std::uint8_t* out, std::size_t stride, std::uint32_t count) override {
        try {
            for (std::uint32_t r = 0; r < count; ++r) {
                auto row = next_row(out + r * stride);
                if (!row || !*row)
                    return row;
            }
            return true;
        } catch (const std::bad_alloc&) {
            return make_error("Out of memory decoding a PNG file");
        }
    }

    Result<bool> finish() override {
        // Rows nobody asked for are read (and checked) all the same.
        if (m_y < m_height) {
            std::vector<std::uint8_t> row;
            try {
                row.resize(m_row_bytes);
            } catch (const std::bad_alloc&) {
                return make_error("Out of memory decoding a PNG file");
            }
            while (m_y < m_height) {
                auto got = next_row(row.data());
                if (!got || !*got)
                    return got;
            }
        }
        // The stream ends right after the last row: empty stored blocks
        // only, then the Adler-32.
        while (m_state != State::done) {
            if (m_state == State::data && m_block_left > 0)
                return false;
            auto step = advance_stream();
            if (!step || !*step)
                return step;
        }
        if (m_chunk_left != 0)
            return false; // bytes after the stream
        if (auto closed = close_chunk(); !closed || !*closed)
            return closed;
        // IEND, then the end of the file.
        auto whole = m_in.need(12);
        if (!whole)
            return make_error(whole.error());
        if (!*whole || get_be32(m_in.data()) != 0 || std::memcmp(m_in.data() + 4, "IEND", 4) != 0 ||
            get_be32(m_in.data() + 8) != iend_crc)
            return false;
        m_in.consume(12);
        auto rest = m_in.some(1);
        if (!rest)
            return make_error(rest.error());
        return rest->empty();
    }

    bool streamed() const override { return true; }

private:
    enum class State : std::uint8_t { header, block_header, data, trailer, done };

    // One row of the stream into `out`, converted.
    Result<bool> next_row(std::uint8_t* out) {
        std::uint8_t filter = 0;
        if (auto got = stream_payload(&filter, 1); !got || !*got)
            return got;
        if (filter != 0)
            return false;
        // Most rows lie whole in the read buffer: converted from there.
        auto piece = payload_piece();
        if (!piece || !*piece)
            return piece;
        if (m_piece.size() >= m_row_bytes) {
            put_row(m_piece.data(), out);
            consume_payload(m_row_bytes);
        } else {
            if (m_staging.size() < m_row_bytes)
                m_staging.resize(m_row_bytes);
            if (auto got = stream_payload(m_staging.data(), m_row_bytes); !got || !*got)
                return got;
            put_row(m_staging.data(), out);
        }
        ++m_y;
        return true;
    }

    void put_row(const std::uint8_t* row, std::uint8_t* out) const {
        if (m_target == DecodeTarget::rgb8)
            row_to_rgb8(m_file_type, SampleOrder::big_endian, row, out, m_width);
        else
            copy_in_png_order(row, bytes_per_sample(m_file_type) == 2, 0, m_row_bytes, out);
    }

    // `n` bytes of row data into `out`, across blocks and chunks.
    Result<bool> stream_payload(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            auto piece = payload_piece();
            if (!piece || !*piece)
                return piece;
            const std::size_t take = std::min(n, m_piece.size());
            std::memcpy(out, m_piece.data(), take);
            consume_payload(take);
            out += take;
            n -= take;
        }
        return true;
    }

    // Sets m_piece to the next bytes of row data that lie together in the
    // read buffer (at least one).
    Result<bool> payload_piece() {
        while (m_state != State::data || m_block_left == 0) {
            if (m_state == State::trailer || m_state == State::done)
                return false; // the stream ends before the rows do
            auto step = advance_stream();
            if (!step || !*step)
                return step;
        }
        if (m_chunk_left == 0)
            if (auto next = next_chunk(); !next || !*next)
                return next;
        auto piece = m_in.some(std::min<std::size_t>(m_block_left, m_chunk_left));
        if (!piece)
            return make_error(piece.error());
        if (piece->empty())
            return false; // the file ends inside a chunk
        m_piece = *piece;
        return true;
    }

    void consume_payload(std::size_t n) {
        const std::uint8_t* p = m_in.data();
        m_adler = libdeflate_adler32(m_adler, p, n);
        m_crc = libdeflate_crc32(m_crc, p, n);
        m_in.consume(n);
        m_chunk_left -= static_cast<std::uint32_t>(n);
        m_block_left -= n;
        m_piece = {};
    }

    // Reads the next field of the zlib stream (its header, a block header,
    // the trailer) and moves on.
    Result<bool> advance_stream() {
        if (m_state == State::data) { // the block is done
            m_state = m_final ? State::trailer : State::block_header;
            return true;
        }
        std::uint8_t field[5];
        const std::size_t length = m_state == State::header         ? 2
                                   : m_state == State::block_header ? 5
                                                                    : 4;
        if (auto got = stream_bytes(field, length); !got || !*got)
            return got;
        switch (m_state) {
        case State::header: {
            const unsigned cmf = field[0], flg = field[1];
            // Deflate with a window of at most 32 KiB, no preset dictionary.
            if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (flg & 0x20) != 0 ||
                ((cmf << 8) | flg) % 31 != 0)
                return false;
            m_state = State::block_header;
            return true;
        }
        case State::block_header: {
            if (((field[0] >> 1) & 3) != 0)
                return false; // not a stored block
            const unsigned block = field[1] | (field[2] << 8);
            const unsigned complement = field[3] | (field[4] << 8);
            if ((block ^ 0xffffu) != complement)
                return false;
            m_final = (field[0] & 1) != 0;
            m_block_left = block;
            m_state = block > 0 ? State::data : m_final ? State::trailer : State::block_header;
            return true;
        }
        case State::trailer:
            if (get_be32(field) != m_adler)
                return false;
            m_state = State::done;
            return true;
        case State::data:
        case State::done:
            break;
        }
        return false;
    }

    // Bytes of the zlib stream outside the blocks' data (not in the Adler-32).
    Result<bool> stream_bytes(std::uint8_t* out, std::size_t n) {
        while (n > 0) {
            if (m_chunk_left == 0)
                if (auto next = next_chunk(); !next || !*next)
                    return next;
            auto piece = m_in.some(std::min<std::size_t>(n, m_chunk_left));
            if (!piece)
                return make_error(piece.error());
            if (piece->empty())
                return false;
            std::memcpy(out, piece->data(), piece->size());
            m_crc = libdeflate_crc32(m_crc, piece->data(), piece->size());
            m_in.consume(piece->size());
            m_chunk_left -= static_cast<std::uint32_t>(piece->size());
            out += piece->size();
            n -= piece->size();
        }
        return true;
    }

    // Checks the CRC of the chunk just read through.
    Result<bool> close_chunk() {
        if (!m_in_chunk)
            return true;
        auto tail = m_in.need(4);
        if (!tail)
            return make_error(tail.error());
        if (!*tail || get_be32(m_in.data()) != m_crc)
            return false;
        m_in.consume(4);
        m_in_chunk = false;
        return true;
    }

    // Closes the current chunk and opens the next, which must be a non-empty IDAT.
    Result<bool> next_chunk() {
        if (auto closed = close_chunk(); !closed || !*closed)
            return closed;
        auto head = m_in.need(8);
        if (!head)
            return make_error(head.error());
        if (!*head)
            return false;
        const std::uint32_t length = get_be32(m_in.data());
        if (std::memcmp(m_in.data() + 4, "IDAT", 4) != 0 || length == 0 ||
            length > max_chunk_length)
            return false;
        m_crc = libdeflate_crc32(0, m_in.data() + 4, 4);
        m_in.consume(8);
        m_chunk_left = length;
        m_in_chunk = true;
        return true;
    }

    ByteStream m_in;
    std::uint32_t m_width;
    std::uint32_t m_height;
    ColorType m_file_type;
    DecodeTarget m_target;
    std::size_t m_row_bytes;
    std::uint32_t m_y = 0;
    State m_state = State::header;
    std::size_t m_block_left = 0;
    bool m_final = false;
    std::uint32_t m_adler = 1;
    std::uint32_t m_chunk_left = 0;
    std::uint32_t m_crc = 0;
    bool m_in_chunk = false;
    std::span<const std::uint8_t> m_piece;
    std::vector<std::uint8_t> m_staging;
};

} // namespace

Result<std::unique_ptr<ImageRowReader::Engine>> open_stored_png_rows(const std::string& path,
                                                                     DecodeTarget target,
                                                                     std::uint64_t limit,
                                                                     StoredRowsHeader& header) {
    using Engine = std::unique_ptr<ImageRowReader::Engine>;
    auto reader = FileReader::open(path);
    if (!reader)
        return make_error(reader.error());
    ByteStream in(std::move(*reader));
    if (auto reserved = in.reserve(); !reserved)
        return make_error(reserved.error());
    // The header as decode_stored_png_file judges it.
    auto have = in.need(png_header_bytes);
    if (!have)
        return make_error(have.error());
    if (!*have || std::memcmp(in.data(), png_signature.data(), 8) != 0)
        return Engine{};
    if (get_be32(in.data() + 29) != libdeflate_crc32(0, in.data() + 12, 17))
        return Engine{};
    const auto ihdr = read_png_ihdr(std::span(in.data(), png_header_bytes));
    if (!ihdr)
        return Engine{};
    const ColorType file_type = ihdr->decoded_type;
    if (auto within =
            check_decode_limit(ihdr->width, ihdr->height, bytes_per_pixel(file_type), limit);
        !within)
        return make_error(within.error());
    if (ihdr->interlaced || ihdr->bit_depth < 8 || ihdr->indexed)
        return Engine{};
    in.consume(png_header_bytes);
    // The first chunk must hold the stream.
    auto first = in.need(8);
    if (!first)
        return make_error(first.error());
    if (!*first || std::memcmp(in.data() + 4, "IDAT", 4) != 0)
        return Engine{};

    header.width = ihdr->width;
    header.height = ihdr->height;
    header.type = target == DecodeTarget::rgb8 ? ColorType::rgb8 : file_type;
    try {
        return Engine(std::make_unique<StoredRows>(std::move(in), ihdr->width, ihdr->height,
                                                   file_type, target));
    } catch (const std::bad_alloc&) {
        return make_error("Out of memory decoding a PNG file");
    }
}

} // namespace qm::imaging::detail
