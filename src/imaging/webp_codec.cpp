// WebP over libwebp: lossy, lossless and either with alpha. An image with an
// alpha channel decodes to rgba8 (straight alpha), one without to rgb8. An
// animation decodes to its first frame as shown on the canvas (through
// libwebpdemux's animation decoder), so an animated WebP can be upscaled like
// a still one.
#include "imaging/c_handles.hpp"
#include "imaging/codec_internal.hpp"

#include <cstring>
#include <webp/decode.h>
#include <webp/demux.h>

namespace qm::imaging {

namespace {

const char* status_text(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_OK:
        return "no error";
    case VP8_STATUS_OUT_OF_MEMORY:
        return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
        return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
        return "suspended";
    case VP8_STATUS_USER_ABORT:
        return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "not enough data";
    }
    return "unknown error";
}

Result<Image> decode_first_frame(std::span<const std::uint8_t> bytes, ColorType type) {
    constexpr const char* doing = "WebP decoding failed";
    WebPAnimDecoderOptions options;
    if (!WebPAnimDecoderOptionsInit(&options))
        return make_error(std::string(doing) + ": library version mismatch");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData data{bytes.data(), bytes.size()};
    WebPAnimDecoderPtr decoder{WebPAnimDecoderNew(&data, &options)};
    if (!decoder)
        return make_error(std::string(doing) + ": invalid animation");
    WebPAnimInfo info{};
    if (!WebPAnimDecoderGetInfo(decoder.get(), &info) || info.canvas_width == 0 ||
        info.canvas_height == 0)
        return make_error(std::string(doing) + ": invalid animation");
    std::uint8_t* canvas = nullptr; // owned by the decoder, canvas_width × canvas_height RGBA
    int timestamp = 0;
    if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) || canvas == nullptr)
        return make_error(std::string(doing) + ": the first frame cannot be decoded");

    auto image = Image::create(info.canvas_width, info.canvas_height, type);
    if (!image)
        return image;
    const std::size_t pixels = std::size_t{info.canvas_width} * info.canvas_height;
    if (type == ColorType::rgba8) {
        std::memcpy(image->bytes().data(), canvas, pixels * 4);
    } else {
        std::uint8_t* out = image->bytes().data();
        for (std::size_t i = 0; i < pixels; ++i, out += 3, canvas += 4)
            std::memcpy(out, canvas, 3);
    }
    return image;
}

} // namespace

namespace detail {

HeaderProbe probe_webp_header(std::span<const std::uint8_t> bytes) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
        return std::optional<Dimensions>{};
    if (status != VP8_STATUS_OK)
        return make_error(std::string("WebP header: ") + status_text(status));
    return std::optional<Dimensions>{Dimensions{static_cast<std::uint32_t>(features.width),
                                                static_cast<std::uint32_t>(features.height)}};
}

Result<Image> decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t limit) {
    constexpr const char* doing = "WebP decoding failed";
    WebPBitstreamFeatures features;
    const VP8StatusCode header = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (header != VP8_STATUS_OK)
        return make_error(std::string(doing) + ": " + status_text(header));
    if (features.width <= 0 || features.height <= 0)
        return make_error(std::string(doing) + ": bitstream error");
    const auto width = static_cast<std::uint32_t>(features.width);
    const auto height = static_cast<std::uint32_t>(features.height);
    const ColorType type = features.has_alpha ? ColorType::rgba8 : ColorType::rgb8;

    if (features.has_animation) {
        // The animation decoder keeps an RGBA canvas whatever the output.
        if (auto within = check_decode_limit(width, height, 4, limit); !within)
            return make_error(within.error());
        return decode_first_frame(bytes, type);
    }

    if (auto within = check_decode_limit(width, height, bytes_per_pixel(type), limit); !within)
        return make_error(within.error());
    auto image = Image::create(width, height, type);
    if (!image)
        return image;

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config))
        return make_error(std::string(doing) + ": library version mismatch");
    config.options.use_threads = 0;
    // Decode straight into our buffer (straight, not premultiplied, alpha).
    config.output.colorspace = features.has_alpha ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = image->bytes().data();
    config.output.u.RGBA.stride = static_cast<int>(image->row_bytes());
    config.output.u.RGBA.size = image->bytes().size();
    const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
    WebPFreeDecBuffer(&config.output); // frees nothing of ours, but whatever libwebp attached
    if (status != VP8_STATUS_OK)
        return make_error(std::string(doing) + ": " + status_text(status));
    return image;
}

} // namespace detail

} // namespace qm::imaging
