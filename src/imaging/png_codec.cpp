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
#include "imaging/png_chunks.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <spng.h>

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

} // namespace

namespace detail {

HeaderProbe probe_png_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < png_header_bytes)
        return std::optional<Dimensions>{};
    auto ctx = open_decoder(bytes.first(png_header_bytes));
    if (!ctx)
        return make_error(ctx.error());
    spng_ihdr ihdr{};
    if (const int error = spng_get_ihdr(ctx->get(), &ihdr))
        return make_error(spng_error("PNG header", error));
    return std::optional<Dimensions>{Dimensions{ihdr.width, ihdr.height}};
}

std::optional<PngIhdr> read_png_ihdr(std::span<const std::uint8_t> bytes) {
    auto opened = open_decoder(bytes);
    spng_ihdr ihdr{};
    if (!opened || spng_get_ihdr(opened->get(), &ihdr) != 0)
        return std::nullopt;
    return PngIhdr{ihdr.width,
                   ihdr.height,
                   ihdr.bit_depth,
                   ihdr.color_type == SPNG_COLOR_TYPE_INDEXED,
                   ihdr.interlace_method != 0,
                   choose_output(ihdr, false).type};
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
    ihdr.color_type = detail::png_color_type(image.color_type());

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

} // namespace qm::imaging
