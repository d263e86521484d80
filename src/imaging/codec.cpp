// Format dispatch for decoding and header reads. The content's signature picks
// the decoder; the per-format work lives in png_codec.cpp, jpeg_codec.cpp and
// webp_codec.cpp.
#include "imaging/codec.hpp"

#include "imaging/codec_internal.hpp"
#include "imaging/color_profile.hpp"
#include "imaging/convert.hpp"
#include "imaging/embedded_metadata.hpp"
#include "imaging/file_io.hpp"
#include "imaging/orient.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>

namespace qm::imaging {

namespace {

constexpr const char* incomplete_header_message = "The image header is incomplete";

detail::HeaderProbe probe_header(ImageFormat format, std::span<const std::uint8_t> bytes) {
    switch (format) {
    case ImageFormat::png:
        return detail::probe_png_header(bytes);
    case ImageFormat::jpeg:
        return detail::probe_jpeg_header(bytes);
    case ImageFormat::webp:
        return detail::probe_webp_header(bytes);
    }
    return make_error(unknown_format_message);
}

} // namespace

namespace detail {

Result<void> check_decode_limit(std::uint64_t width, std::uint64_t height,
                                std::uint64_t pixel_bytes, std::uint64_t limit) {
    // Each factor is below 2^32, so only the second product can overflow.
    const std::uint64_t pixels = width * height;
    if (pixel_bytes != 0 && pixels > limit / pixel_bytes)
        return make_error(memory_limit_message);
    return {};
}

} // namespace detail

Result<Image> decode_image(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    const auto format = format_from_bytes(bytes);
    if (!format)
        return make_error(unknown_format_message);
    return decode_image_as(*format, bytes, limit);
}

Result<Image> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes,
                              std::uint64_t limit) {
    const EmbeddedMetadata metadata = read_embedded_metadata(format, bytes);
    Result<Image> decoded = make_error(unknown_format_message);
    switch (format) {
    case ImageFormat::png:
        decoded = detail::decode_png(bytes, limit);
        break;
    case ImageFormat::jpeg:
        decoded = detail::decode_jpeg(bytes, limit, metadata.icc_profile);
        break;
    case ImageFormat::webp:
        decoded = detail::decode_webp(bytes, limit);
        break;
    }
    if (!decoded)
        return decoded;
    // The picture as every viewer shows it: our files carry neither the
    // profile nor the orientation, so both are applied to the pixels. (A
    // CMYK JPEG was converted through its profile by the decoder; the RGB
    // result no longer matches that profile's colour space and stays.)
    if (auto converted = convert_to_srgb(*decoded, metadata.icc_profile); !converted)
        return make_error(converted.error());
    return orient_upright(std::move(*decoded), metadata.orientation);
}

Result<Image> decode_file_as(ImageFormat format, const std::string& path, DecodeTarget target,
                             std::uint64_t limit) {
    if (format == ImageFormat::png) {
        auto direct = detail::decode_stored_png_file(path, target, limit);
        if (!direct)
            return make_error(direct.error());
        if (direct->has_value())
            return std::move(**direct);
    }
    Result<Image> decoded = make_error("");
    {
        auto bytes = read_whole_file(path);
        if (!bytes)
            return make_error(bytes.error());
        decoded = decode_image_as(format, *bytes, limit);
    } // the file's bytes go before a conversion allocates
    if (!decoded || target == DecodeTarget::own_type || decoded->color_type() == ColorType::rgb8)
        return decoded;
    return to_rgb8(*decoded);
}

Result<Dimensions> read_dimensions(std::span<const std::uint8_t> leading_bytes) {
    const auto format = format_from_bytes(leading_bytes);
    if (!format)
        return make_error(unknown_format_message);
    auto probed = probe_header(*format, leading_bytes);
    if (!probed)
        return make_error(probed.error());
    if (!probed->has_value())
        return make_error(incomplete_header_message);
    return **probed;
}

Result<Dimensions> read_dimensions_from_file(const std::string& path) {
    auto reader = FileReader::open(path);
    if (!reader)
        return make_error(reader.error());

    // Read a first block, and only when the header goes on past it (JPEG
    // metadata segments before the frame header), as much again each time.
    std::vector<std::uint8_t> bytes;
    std::size_t have = 0;
    std::size_t want = 64 * 1024;
    for (;;) {
        try {
            bytes.resize(have + want);
        } catch (const std::bad_alloc&) {
            return make_error("Out of memory reading " + path);
        } catch (const std::length_error&) {
            return make_error("Out of memory reading " + path);
        }
        auto got = reader->read(std::span(bytes).subspan(have, want));
        if (!got)
            return make_error(got.error());
        have += *got;
        const bool at_end = *got < want;
        const std::span<const std::uint8_t> read_so_far(bytes.data(), have);

        const auto format = format_from_bytes(read_so_far);
        if (!format)
            return make_error(unknown_format_message);
        auto probed = probe_header(*format, read_so_far);
        if (!probed)
            return make_error(probed.error());
        if (probed->has_value())
            return **probed;
        if (at_end)
            return make_error(incomplete_header_message);
        want = have;
    }
}

} // namespace qm::imaging
