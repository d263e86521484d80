// PNG over libspng. Decoding expands palettes, transparency chunks and bit
// depths below 8 so that every file lands in one of our colour types, keeps
// 16-bit samples (native-endian), and checks the decoded size against the
// limit from the header before any pixel is decoded. Encoding writes the
// image's own colour type through a small buffer straight to a descriptor.
// Uncompressed ("stored") files, the CPU engine's intermediate, are written
// and read back without libspng (at the end of this file).
#include "imaging/c_handles.hpp"
#include "imaging/codec_internal.hpp"
#include "imaging/codec_rows.hpp"
#include "imaging/file_io.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <libdeflate.h>
#include <optional>
#include <spng.h>
#include <vector>

namespace qm::imaging {

namespace {

constexpr std::uint32_t spng_max_side = 0x7fff'ffff; // libspng's own ceiling, 2^31 - 1

// Ancillary chunks (text, ICC profiles, EXIF…) are held in memory and some are
// inflated; these bound what a hostile file can make libspng allocate for
// them. Image data is streamed into our buffer and is bounded by the decode
// limit instead. Real files stay far below: an ICC profile is at most a few
// MiB, camera EXIF well under 1 MiB.
constexpr std::size_t chunk_size_limit = 32u << 20;
constexpr std::size_t chunk_cache_limit = 64u << 20;

std::string spng_error(const char* doing, int code) {
    return std::string(doing) + ": " + spng_strerror(code);
}

// How libspng delivers a PNG of a given colour type and depth so that the
// buffer is one of our colour types.
struct PngOutput {
    int format = SPNG_FMT_PNG;
    int flags = 0;
    ColorType type = ColorType::rgba8;
};

PngOutput choose_output(const spng_ihdr& ihdr, bool has_trns) {
    const bool deep = ihdr.bit_depth == 16;
    switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
        if (deep)
            return has_trns ? PngOutput{SPNG_FMT_GA16, SPNG_DECODE_TRNS, ColorType::grey_alpha16}
                            : PngOutput{SPNG_FMT_PNG, 0, ColorType::grey16};
        return has_trns ? PngOutput{SPNG_FMT_GA8, SPNG_DECODE_TRNS, ColorType::grey_alpha8}
                        : PngOutput{SPNG_FMT_G8, 0, ColorType::grey8};
    case SPNG_COLOR_TYPE_TRUECOLOR:
        if (deep)
            return has_trns ? PngOutput{SPNG_FMT_RGBA16, SPNG_DECODE_TRNS, ColorType::rgba16}
                            : PngOutput{SPNG_FMT_PNG, 0, ColorType::rgb16};
        return has_trns ? PngOutput{SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, ColorType::rgba8}
                        : PngOutput{SPNG_FMT_RGB8, 0, ColorType::rgb8};
    case SPNG_COLOR_TYPE_INDEXED:
        return has_trns ? PngOutput{SPNG_FMT_RGBA8, SPNG_DECODE_TRNS, ColorType::rgba8}
                        : PngOutput{SPNG_FMT_RGB8, 0, ColorType::rgb8};
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
        return {SPNG_FMT_PNG, 0, deep ? ColorType::grey_alpha16 : ColorType::grey_alpha8};
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
    default: // libspng has already refused any other colour type
        return {SPNG_FMT_PNG, 0, deep ? ColorType::rgba16 : ColorType::rgba8};
    }
}

// Sets up a decoder over `bytes` with our limits. The sides are left at
// libspng's own ceiling: libspng compares them before it has validated the
// rest of the header (bit depth, colour type, CRC), so a tighter side limit
// would call a corrupt header "too large"; the decode limit is checked on the
// validated header instead.
Result<SpngCtxPtr> open_decoder(std::span<const std::uint8_t> bytes) {
    SpngCtxPtr ctx{spng_ctx_new(0)};
    if (!ctx)
        return make_error("PNG decoding failed: out of memory");
    int error = spng_set_image_limits(ctx.get(), spng_max_side, spng_max_side);
    if (!error)
        error = spng_set_chunk_limits(ctx.get(), chunk_size_limit, chunk_cache_limit);
    if (!error)
        error = spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size());
    if (error)
        return make_error(spng_error("PNG decoding failed", error));
    return ctx;
}

// Collects encoder output in a small buffer and writes it to the descriptor
// when full, so that libspng's many small writes become few system calls.
class BufferedFdWriter {
public:
    explicit BufferedFdWriter(int fd) : m_fd(fd) {}

    bool write(const std::uint8_t* data, std::size_t length) {
        if (!m_error.empty())
            return false;
        while (length > 0) {
            if (m_used == m_buffer.size() && !flush())
                return false;
            const std::size_t take = std::min(length, m_buffer.size() - m_used);
            std::memcpy(m_buffer.data() + m_used, data, take);
            m_used += take;
            data += take;
            length -= take;
        }
        return true;
    }

    bool flush() {
        if (!m_error.empty())
            return false;
        auto written = write_all_to_fd(m_fd, std::span(m_buffer.data(), m_used));
        m_used = 0;
        if (!written)
            m_error = written.error();
        return written.ok();
    }

    const std::string& error() const { return m_error; }

private:
    int m_fd;
    std::array<std::uint8_t, 8192> m_buffer{};
    std::size_t m_used = 0;
    std::string m_error; // the operating system's words for the first failed write
};

int write_to_writer(spng_ctx*, void* user, void* data, std::size_t length) {
    auto* writer = static_cast<BufferedFdWriter*>(user);
    return writer->write(static_cast<const std::uint8_t*>(data), length) ? 0 : SPNG_IO_ERROR;
}

std::uint8_t png_color_type(ColorType type) {
    switch (type) {
    case ColorType::grey8:
    case ColorType::grey16:
        return SPNG_COLOR_TYPE_GRAYSCALE;
    case ColorType::grey_alpha8:
    case ColorType::grey_alpha16:
        return SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    case ColorType::rgb8:
    case ColorType::rgb16:
        return SPNG_COLOR_TYPE_TRUECOLOR;
    case ColorType::rgba8:
    case ColorType::rgba16:
        return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    }
    return SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
}

} // namespace

namespace detail {

HeaderProbe probe_png_header(std::span<const std::uint8_t> bytes) {
    // Signature (8) + IHDR length, type, 13 bytes of data and CRC (25).
    constexpr std::size_t header_bytes = 33;
    if (bytes.size() < header_bytes)
        return std::optional<Dimensions>{};
    auto ctx = open_decoder(bytes.first(header_bytes));
    if (!ctx)
        return make_error(ctx.error());
    spng_ihdr ihdr{};
    if (const int error = spng_get_ihdr(ctx->get(), &ihdr))
        return make_error(spng_error("PNG header", error));
    return std::optional<Dimensions>{Dimensions{ihdr.width, ihdr.height}};
}

Result<Image> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    auto opened = open_decoder(bytes);
    if (!opened)
        return make_error(opened.error());
    spng_ctx* ctx = opened->get();

    spng_ihdr ihdr{};
    if (const int error = spng_get_ihdr(ctx, &ihdr))
        return make_error(spng_error("PNG decoding failed", error));

    // First with the colour type as if there were no tRNS chunk, the smaller
    // of the two: a header alone is enough to refuse most oversized images,
    // before libspng reads any further chunk.
    if (auto within = check_decode_limit(ihdr.width, ihdr.height,
                                         bytes_per_pixel(choose_output(ihdr, false).type), limit);
        !within)
        return make_error(within.error());

    spng_trns trns{};
    const int trns_error = spng_get_trns(ctx, &trns);
    if (trns_error != 0 && trns_error != SPNG_ECHUNKAVAIL)
        return make_error(spng_error("PNG decoding failed", trns_error));
    const PngOutput output = choose_output(ihdr, trns_error == 0);

    // The size check, from the header alone, before any pixel is decoded.
    if (auto within =
            check_decode_limit(ihdr.width, ihdr.height, bytes_per_pixel(output.type), limit);
        !within)
        return make_error(within.error());
    std::size_t length = 0;
    if (const int error = spng_decoded_image_size(ctx, output.format, &length))
        return make_error(error == SPNG_EOVERFLOW ? std::string(memory_limit_message)
                                                  : spng_error("PNG decoding failed", error));

    auto image = Image::create(ihdr.width, ihdr.height, output.type);
    if (!image)
        return image;
    if (image->bytes().size() != length) // our colour type and libspng's format disagree
        return make_error("PNG decoding failed: unexpected decoded size");
    if (const int error =
            spng_decode_image(ctx, image->bytes().data(), length, output.format, output.flags))
        return make_error(spng_error("PNG decoding failed", error));
    return image;
}

} // namespace detail

Result<void> encode_png(const Image& image, int fd, PngCompression compression) {
    if (image.empty())
        return make_error("PNG encoding failed: the image has no pixels (" +
                          std::to_string(image.width()) + " x " + std::to_string(image.height()) +
                          ")");
    if (image.width() > spng_max_side || image.height() > spng_max_side)
        return make_error("PNG encoding failed: a side exceeds 2147483647 pixels");
    if (compression == PngCompression::stored)
        return detail::encode_png_stored(image, fd);
    if (compression == PngCompression::default_level)
        return detail::encode_png_parallel(image, fd);

    SpngCtxPtr ctx{spng_ctx_new(SPNG_CTX_ENCODER)};
    if (!ctx)
        return make_error("PNG encoding failed: out of memory");

    BufferedFdWriter writer(fd);
    spng_ihdr ihdr{};
    ihdr.width = image.width();
    ihdr.height = image.height();
    ihdr.bit_depth = static_cast<std::uint8_t>(bytes_per_sample(image.color_type()) * 8);
    ihdr.color_type = png_color_type(image.color_type());

    int error = spng_set_png_stream(ctx.get(), write_to_writer, &writer);
    if (!error)
        error = spng_set_ihdr(ctx.get(), &ihdr);
    switch (compression) {
    case PngCompression::stored:
    case PngCompression::default_level:
        break; // written above, by our own writers
    case PngCompression::fastest:
        // One fixed filter: for a 6000 × 6000 photo-like RGBA image, Up made
        // zlib level 1 both faster (1.6 s against 3.4 s) and smaller (76 MB
        // against 107 MB) than no filter; trying every filter per row saved
        // only 3 % more for twice the time.
        if (!error)
            error = spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
        if (!error)
            error = spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_UP);
        break;
    }
    if (error)
        return make_error(spng_error("PNG encoding failed", error));

    // SPNG_FMT_PNG: the buffer is already in the PNG's layout, 16-bit samples
    // in host order, which libspng turns big-endian.
    error = spng_encode_image(ctx.get(), image.bytes().data(), image.bytes().size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE);
    if (error) {
        if (!writer.error().empty())
            return make_error(writer.error());
        return make_error(spng_error("PNG encoding failed", error));
    }
    if (!writer.flush())
        return make_error(writer.error());
    return {};
}

// ---- stored PNGs: the intermediate's fast write and read -------------------------
//
// The intermediate between the upscale and the fit is written once and read
// once, on the same machine, moments apart. Compressing it buys nothing, so
// it is written as a zlib stream of stored (uncompressed) deflate blocks with
// filter type 0 on every row: a valid PNG that any reader accepts, produced
// at memory speed. Reading it back recognises exactly that layout and copies
// the rows out (checking every chunk CRC and the Adler-32); any other PNG,
// and any departure from the layout, goes to libspng.

namespace {

constexpr std::array<std::uint8_t, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::size_t max_stored_block = 65535;
// Stored blocks per IDAT chunk: about 1 MiB of pixels per write and per
// checksum pass, which stays in the core's cache between the copy and the sums.
constexpr std::size_t blocks_per_idat = 16;
constexpr std::size_t read_buffer_bytes = 1u << 20;

void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) |
           (std::uint32_t{in[2]} << 8) | std::uint32_t{in[3]};
}

// Copies bytes [offset, offset + length) of a row in the PNG's byte order:
// 16-bit samples become big-endian. Offsets may split a sample (a row longer
// than one stored block is cut anywhere).
void copy_row_bytes(const std::uint8_t* row, bool sixteen_bit, std::size_t offset,
                    std::size_t length, std::uint8_t* out) {
    if (!sixteen_bit || std::endian::native == std::endian::big) {
        std::memcpy(out, row + offset, length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i)
        out[i] = row[(offset + i) ^ 1u];
}

} // namespace

namespace detail {

std::array<std::uint8_t, 33> png_header(const Image& image) {
    std::array<std::uint8_t, 33> header{};
    std::memcpy(header.data(), png_signature.data(), 8);
    put_be32(header.data() + 8, 13);
    std::memcpy(header.data() + 12, "IHDR", 4);
    put_be32(header.data() + 16, image.width());
    put_be32(header.data() + 20, image.height());
    header[24] = static_cast<std::uint8_t>(bytes_per_sample(image.color_type()) * 8);
    header[25] = png_color_type(image.color_type());
    header[26] = header[27] = header[28] = 0; // deflate, adaptive filtering, no interlace
    put_be32(header.data() + 29, libdeflate_crc32(0, header.data() + 12, 17));
    return header;
}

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
        buffer.resize(8 + 2 + blocks_per_idat * (5 + block_capacity) + 4 + 4);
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
        std::uint8_t* out = chunk + 8;
        if (first) {
            *out++ = 0x78; // deflate, 32 KiB window
            *out++ = 0x01; // no dictionary, "fastest"; 0x7801 is a multiple of 31
            first = false;
        }
        for (std::size_t block = 0; block < blocks_per_idat && remaining > 0; ++block) {
            const auto length =
                static_cast<std::size_t>(std::min<std::uint64_t>(remaining, block_capacity));
            remaining -= length;
            *out++ = remaining == 0 ? 1 : 0; // BFINAL, BTYPE 00
            out[0] = static_cast<std::uint8_t>(length);
            out[1] = static_cast<std::uint8_t>(length >> 8);
            out[2] = static_cast<std::uint8_t>(~length);
            out[3] = static_cast<std::uint8_t>(~length >> 8);
            out += 4;
            std::uint8_t* const data = out;
            for (std::size_t filled = 0; filled < length;) {
                if (row_offset == 0) {
                    *out++ = 0; // filter type None
                    ++filled;
                    row_offset = 1;
                    continue;
                }
                const std::size_t take = std::min(stride - row_offset, length - filled);
                copy_row_bytes(image.row(y), sixteen_bit, row_offset - 1, take, out);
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
        const auto data_length = static_cast<std::uint32_t>(out - chunk - 8);
        put_be32(chunk, data_length);
        std::memcpy(chunk + 4, "IDAT", 4);
        put_be32(out, libdeflate_crc32(0, chunk + 4, data_length + 4));
        out += 4;
        if (auto written = write_all_to_fd(fd, std::span(chunk, out)); !written)
            return written;
    }

    static constexpr std::uint8_t iend[12] = {0,   0,   0,    0,    'I',  'E',
                                              'N', 'D', 0xae, 0x42, 0x60, 0x82};
    return write_all_to_fd(fd, iend);
}

} // namespace detail

namespace {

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
        } else if (bytes_per_sample(m_file_type) == 2 &&
                   std::endian::native == std::endian::little) {
            for (std::size_t i = 0; i < m_row_bytes; i += 2) {
                out[i] = row[i + 1];
                out[i + 1] = row[i];
            }
        } else {
            std::memcpy(out, row, m_row_bytes);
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

namespace detail {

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
    constexpr std::size_t header_bytes = 33;
    auto have = in.need(header_bytes);
    if (!have)
        return make_error(have.error());
    if (!*have || std::memcmp(in.data(), png_signature.data(), 8) != 0)
        return not_this_layout();
    // libspng hands out the header without having checked its CRC (a whole
    // decode checks it later), so that check is ours: a damaged header goes
    // to the whole-file decode, which refuses it.
    if (get_be32(in.data() + 29) != libdeflate_crc32(0, in.data() + 12, 17))
        return not_this_layout();
    spng_ihdr ihdr{};
    {
        auto opened = open_decoder(std::span(in.data(), header_bytes));
        if (!opened || spng_get_ihdr(opened->get(), &ihdr) != 0)
            return not_this_layout();
    }
    // The size check from the header, in the file's own colour type whatever
    // the target, before any pixel buffer exists. Without a tRNS chunk (which
    // this layout does not have) that is the type the decoder delivers.
    const ColorType file_type = choose_output(ihdr, false).type;
    if (auto within =
            check_decode_limit(ihdr.width, ihdr.height, bytes_per_pixel(file_type), limit);
        !within)
        return make_error(within.error());
    if (ihdr.interlace_method != 0 || ihdr.bit_depth < 8 ||
        ihdr.color_type == SPNG_COLOR_TYPE_INDEXED)
        return not_this_layout();
    in.consume(header_bytes);

    // The layout: IDAT chunks that hold the zlib stream and nothing else, IEND,
    // the end of the file. Any other chunk (tRNS, text, a palette) is for
    // libspng. The first chunk is looked at before the image is allocated.
    auto first = in.need(8);
    if (!first)
        return make_error(first.error());
    if (!*first || std::memcmp(in.data() + 4, "IDAT", 4) != 0)
        return not_this_layout();

    const ColorType out_type = target == DecodeTarget::rgb8 ? ColorType::rgb8 : file_type;
    auto image = Image::create_uninitialized(ihdr.width, ihdr.height, out_type);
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
                if (!*whole || get_be32(in.data() + 8) != libdeflate_crc32(0, "IEND", 4))
                    return not_this_layout();
                in.consume(12);
                auto rest = in.some(1);
                if (!rest)
                    return make_error(rest.error());
                if (!rest->empty())
                    return not_this_layout(); // bytes after IEND
                return std::optional<Image>(std::move(*image));
            }
            if (std::memcmp(type, "IDAT", 4) != 0 || length == 0 || length > spng_max_side ||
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

} // namespace detail

} // namespace qm::imaging
