// JPEG over the TurboJPEG API, which reports libjpeg's errors as return codes
// (its longjmp stays inside the library, never across our destructors).
// Decoding gives grey8 for one component and rgb8 for three or four (CMYK and
// YCCK converted here); scan-bombs are cut off by TJFLAG_LIMITSCANS and
// libjpeg's warnings (a truncated scan, stray bytes) do not fail a decode.
// Encoding writes baseline JFIF, 4:4:4, accurate DCT, Annex K tables scaled
// by quality, and nothing else (no ICC, no EXIF).
#include "imaging/c_handles.hpp"
#include "imaging/codec_internal.hpp"
#include "imaging/color_profile.hpp"
#include "imaging/convert.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <turbojpeg.h>
#include <vector>

namespace qm::imaging {

namespace {

constexpr std::uint32_t jpeg_max_side = 65'535; // 16-bit fields of the frame header

std::string tj_error(const char* doing, void* handle) {
    return std::string(doing) + ": " + tjGetErrorStr2(handle);
}

bool is_sof_marker(std::uint8_t marker) {
    // C0–CF are frame headers except DHT (C4), JPG (C8) and DAC (CC).
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

std::uint32_t read_be16(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 8) | p[1];
}

// CMYK as Adobe applications write it, every channel inverted (255 = no ink),
// which is how nearly all CMYK and YCCK JPEGs in the wild are stored:
// R = (1 - C)(1 - K) becomes C' · K' / 255 on the stored values.
void inverted_cmyk_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels; ++i, cmyk += 4, rgb += 3) {
        const unsigned k = cmyk[3];
        rgb[0] = static_cast<std::uint8_t>((cmyk[0] * k + 127) / 255);
        rgb[1] = static_cast<std::uint8_t>((cmyk[1] * k + 127) / 255);
        rgb[2] = static_cast<std::uint8_t>((cmyk[2] * k + 127) / 255);
    }
}

// Runs tjDecompress2 so that libjpeg's warnings (a truncated scan, stray
// bytes between markers) do not fail the decode but its errors do. TurboJPEG
// 2.1 cannot say which happened once both have: its error code reads
// "warning" whenever any warning came first, even if a fatal error followed
// (for example a file cut before its first scan decodes nothing at all). So
// a first pass stops at the first warning; only if there was one, a second
// pass runs through. libjpeg records the text of the first warning only,
// and a fatal error overwrites it: the second pass ended in an error exactly
// when its final text differs from the first pass's warning.
Result<void> decompress(void* handle, std::span<const std::uint8_t> bytes, std::uint8_t* out,
                        int width, int pitch, int height, int pixel_format) {
    constexpr const char* doing = "JPEG decoding failed";
    const int flags = TJFLAG_ACCURATEDCT | TJFLAG_LIMITSCANS;
    if (tjDecompress2(handle, bytes.data(), bytes.size(), out, width, pitch, height, pixel_format,
                      flags | TJFLAG_STOPONWARNING) == 0)
        return {};
    if (tjGetErrorCode(handle) != TJERR_WARNING)
        return make_error(tj_error(doing, handle));
    const std::string first_warning = tjGetErrorStr2(handle);
    if (tjDecompress2(handle, bytes.data(), bytes.size(), out, width, pitch, height, pixel_format,
                      flags) == 0)
        return {};
    const std::string last_message = tjGetErrorStr2(handle);
    if (last_message == first_warning)
        return {};
    return make_error(std::string(doing) + ": " + last_message);
}

} // namespace

namespace detail {

Result<std::optional<JpegFrame>> find_jpeg_frame(std::span<const std::uint8_t> bytes) {
    const std::size_t n = bytes.size();
    if (n >= 1 && bytes[0] != 0xff)
        return make_error("Not a JPEG file");
    if (n >= 2 && bytes[1] != 0xd8)
        return make_error("Not a JPEG file");
    std::size_t pos = 2;
    for (;;) {
        pos = skip_to_jpeg_marker(bytes, pos);
        if (pos >= n)
            return std::optional<JpegFrame>{};
        const std::uint8_t marker = bytes[pos++];
        if (marker == 0x00)
            continue; // a stuffed 0xFF byte
        if ((marker >= 0xd0 && marker <= 0xd7) || marker == 0x01)
            continue; // no length field
        if (marker == 0xd8)
            return make_error("Invalid JPEG file structure: two SOI markers");
        if (marker == 0xd9 || marker == 0xda)
            return make_error("Invalid JPEG file structure: no frame header before the image data");
        if (pos + 2 > n)
            return std::optional<JpegFrame>{};
        const std::uint32_t length = read_be16(&bytes[pos]);
        if (length < 2)
            return make_error("Invalid JPEG file structure: bad marker length");
        if (is_sof_marker(marker)) {
            // length(2) precision(1) height(2) width(2) components(1)
            if (length < 8)
                return make_error("Invalid JPEG file structure: bad frame header length");
            if (pos + 8 > n)
                return std::optional<JpegFrame>{};
            JpegFrame frame;
            frame.marker = marker;
            frame.height = read_be16(&bytes[pos + 3]);
            frame.width = read_be16(&bytes[pos + 5]);
            frame.components = bytes[pos + 7];
            return std::optional<JpegFrame>{frame};
        }
        pos += length;
    }
}

HeaderProbe probe_jpeg_header(std::span<const std::uint8_t> bytes) {
    auto frame = find_jpeg_frame(bytes);
    if (!frame)
        return make_error("JPEG header: " + frame.error());
    if (!frame->has_value())
        return std::optional<Dimensions>{};
    const JpegFrame& f = **frame;
    // A height of 0 defers it to a DNL marker, which libjpeg does not support.
    if (f.width == 0 || f.height == 0)
        return make_error("JPEG header: Empty JPEG image");
    return std::optional<Dimensions>{Dimensions{f.width, f.height}};
}

Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t limit,
                          std::span<const std::uint8_t> icc_profile) {
    constexpr const char* doing = "JPEG decoding failed";
    auto found = find_jpeg_frame(bytes);
    if (!found)
        return make_error(std::string(doing) + ": " + found.error());
    if (!found->has_value())
        return make_error(std::string(doing) + ": the data ends before the frame header");
    const JpegFrame frame = **found;
    if (frame.width == 0 || frame.height == 0)
        return make_error(std::string(doing) + ": Empty JPEG image");

    int pixel_format = TJPF_RGB;
    std::uint64_t pixel_bytes = 3;
    ColorType type = ColorType::rgb8;
    switch (frame.components) {
    case 1:
        pixel_format = TJPF_GRAY;
        pixel_bytes = 1;
        type = ColorType::grey8;
        break;
    case 3:
        break;
    case 4: // CMYK or YCCK: decoded to CMYK in a buffer of its own, then converted
        pixel_format = TJPF_CMYK;
        pixel_bytes = 4;
        break;
    default:
        return make_error(std::string(doing) + ": unsupported number of colour components (" +
                          std::to_string(frame.components) + ")");
    }
    if (auto within = check_decode_limit(frame.width, frame.height, pixel_bytes, limit); !within)
        return make_error(within.error());

    TjHandlePtr handle{tjInitDecompress()};
    if (!handle)
        return make_error(tj_error(doing, nullptr));
    const auto width = static_cast<int>(frame.width);
    const auto height = static_cast<int>(frame.height);

    auto image = Image::create(frame.width, frame.height, type);
    if (!image)
        return image;
    if (pixel_format != TJPF_CMYK) {
        // TurboJPEG picks the largest scaling that fits width × height, which
        // is 1/1 for the frame's own size, and writes within pitch × height.
        auto done = decompress(handle.get(), bytes, image->bytes().data(), width,
                               static_cast<int>(image->row_bytes()), height, pixel_format);
        if (!done)
            return make_error(done.error());
        return image;
    }

    std::vector<std::uint8_t> cmyk;
    try {
        cmyk.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
    } catch (const std::bad_alloc&) {
        return make_error(std::string(doing) + ": out of memory");
    } catch (const std::length_error&) {
        return make_error(std::string(doing) + ": out of memory");
    }
    auto done = decompress(handle.get(), bytes, cmyk.data(), width, width * 4, height, TJPF_CMYK);
    if (!done)
        return make_error(done.error());
    // With a CMYK profile, through it (the inks as printed); without one, the
    // plain formula that treats the inks as ideal.
    if (!convert_inverted_cmyk_to_srgb(cmyk.data(), *image, icc_profile))
        inverted_cmyk_to_rgb(cmyk.data(), image->bytes().data(),
                             static_cast<std::size_t>(frame.width) * frame.height);
    return image;
}

} // namespace detail

Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality) {
    constexpr const char* doing = "JPEG encoding failed";
    if (image.width() == 0 || image.height() == 0 || image.width() > jpeg_max_side ||
        image.height() > jpeg_max_side)
        return make_error(std::string(doing) + ": the image is " + std::to_string(image.width()) +
                          " x " + std::to_string(image.height()) +
                          " pixels, a JPEG side must be 1 to 65535 pixels");
    quality = std::clamp(quality, 1, 100);

    // JPEG carries 8-bit RGB here: anything else is converted first.
    std::optional<Image> converted;
    const Image* rgb = &image;
    if (image.color_type() != ColorType::rgb8) {
        auto made = to_rgb8(image);
        if (!made)
            return make_error(made.error());
        converted.emplace(std::move(*made));
        rgb = &*converted;
    }

    TjHandlePtr handle{tjInitCompress()};
    if (!handle)
        return make_error(tj_error(doing, nullptr));
    unsigned char* output = nullptr;
    unsigned long output_size = 0;
    const int status =
        tjCompress2(handle.get(), rgb->bytes().data(), static_cast<int>(rgb->width()),
                    static_cast<int>(rgb->row_bytes()), static_cast<int>(rgb->height()), TJPF_RGB,
                    &output, &output_size, TJSAMP_444, quality, TJFLAG_ACCURATEDCT);
    const TjBufferPtr owned(output);
    if (status != 0)
        return make_error(tj_error(doing, handle.get()));

    const std::span<const std::uint8_t> jpeg(owned.get(), output_size);
    // TurboJPEG obeys TJ_PROGRESSIVE / TJ_ARITHMETIC from the environment;
    // the product promises baseline files, so such a result is refused.
    auto frame = detail::find_jpeg_frame(jpeg);
    if (!frame || !frame->has_value() || (*frame)->marker != 0xc0)
        return make_error(std::string(doing) +
                          ": the encoder did not write a baseline frame (TJ_PROGRESSIVE or "
                          "TJ_ARITHMETIC set in the environment?)");
    try {
        return std::vector<std::uint8_t>(jpeg.begin(), jpeg.end());
    } catch (const std::bad_alloc&) {
        return make_error(std::string(doing) + ": out of memory");
    }
}

} // namespace qm::imaging
