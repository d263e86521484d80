// Fit arithmetic is single precision in a fixed order, so the placement of the
// picture on the canvas is reproducible to the pixel (1184 × 888 into 3000
// comes out 2999 wide, not 3000).
#include "upscaler/fit_and_encode.hpp"

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/file_io.hpp"
#include "imaging/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qm::upscaler {
namespace {

using imaging::Image;

// Float to u32 as a saturating cast: truncation toward zero, NaN and negatives
// to 0, too large to the maximum; then raised to at least 1.
std::uint32_t scaled_side(std::uint32_t side, float scale) {
    const float v = static_cast<float>(side) * scale;
    std::uint32_t out = 0;
    if (std::isnan(v) || v <= 0.0f)
        out = 0;
    else if (v >= 4294967296.0f)
        out = UINT32_MAX;
    else
        out = static_cast<std::uint32_t>(v);
    return std::max<std::uint32_t>(out, 1);
}

Result<Image> fill_black(const Image& rgb, std::uint32_t t) {
    const float s = static_cast<float>(t) / static_cast<float>(std::max(rgb.width(), rgb.height()));
    const std::uint32_t nw = scaled_side(rgb.width(), s);
    const std::uint32_t nh = scaled_side(rgb.height(), s);
    auto resized = imaging::resize(rgb, nw, nh, imaging::Filter::triangle);
    if (!resized) return resized;
    auto canvas = Image::create(t, t, imaging::ColorType::rgb8);
    if (!canvas) return canvas;
    // Unsigned arithmetic: when the picture is wider than the canvas the
    // offset wraps far outside and nothing is copied.
    const std::uint32_t x = (t - nw) / 2;
    const std::uint32_t y = (t - nh) / 2;
    if (x < t && y < t) {
        const std::uint32_t w = std::min(nw, t - x);
        const std::uint32_t h = std::min(nh, t - y);
        for (std::uint32_t row = 0; row < h; ++row)
            std::memcpy(canvas->row(y + row) + std::size_t{x} * 3, resized->row(row),
                        std::size_t{w} * 3);
    }
    return canvas;
}

Result<Image> crop_center(const Image& rgb, std::uint32_t t) {
    const float s = static_cast<float>(t) / static_cast<float>(std::min(rgb.width(), rgb.height()));
    const std::uint32_t nw = scaled_side(rgb.width(), s);
    const std::uint32_t nh = scaled_side(rgb.height(), s);
    auto resized = imaging::resize(rgb, nw, nh, imaging::Filter::triangle);
    if (!resized) return resized;
    const std::uint32_t x = nw >= t ? (nw - t) / 2 : 0;
    const std::uint32_t y = nh >= t ? (nh - t) / 2 : 0;
    return imaging::crop(*resized, x, y, std::min(t, nw - x), std::min(t, nh - y));
}

Result<Image> decode_intermediate(const std::string& path) {
    const auto format = imaging::format_from_extension(path);
    if (!format) return make_error(imaging::unknown_format_message);
    auto bytes = imaging::read_whole_file(path);
    if (!bytes) return make_error(bytes.error());
    return imaging::decode_image_as(*format, *bytes);
}

} // namespace

std::string_view output_extension(const std::optional<std::string>& output_format) {
    return output_format && *output_format == "png" ? "png" : "jpg";
}

std::string replace_extension(std::string_view path, std::string_view extension) {
    const std::size_t slash = path.rfind('/');
    const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = path.substr(name_start);
    std::string out(path);
    if (name.empty() || name == "." || name == "..") return out; // no file name to rename
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        out += '.';
    } else {
        out.resize(name_start + dot + 1);
    }
    out += extension;
    return out;
}

Result<Image> fit_to_square(const Image& rgb, std::uint32_t target, FitMode mode) {
    switch (mode) {
    case FitMode::fill_black: return fill_black(rgb, target);
    case FitMode::crop_center: return crop_center(rgb, target);
    case FitMode::stretch: return imaging::resize(rgb, target, target, imaging::Filter::triangle);
    case FitMode::none: break;
    }
    return imaging::crop(rgb, 0, 0, rgb.width(), rgb.height());
}

Result<void> save_output(const Image& image, const std::string& path, std::uint8_t quality) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    const bool png = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) &&
                     path.compare(dot + 1, std::string::npos, "png") == 0;
    if (png) {
        auto file = imaging::AtomicFile::create(path);
        if (!file) return make_error(file.error());
        auto written =
            imaging::encode_png(image, file->fd(), imaging::PngCompression::default_level);
        if (!written) return written;
        return file->commit();
    }
    // Encode first: a refused size or an encoder failure leaves the path alone.
    auto jpeg = imaging::encode_jpeg(image, quality);
    if (!jpeg) return make_error(jpeg.error());
    auto file = imaging::AtomicFile::create(path);
    if (!file) return make_error(file.error());
    auto written = file->write_all(*jpeg);
    if (!written) return written;
    return file->commit();
}

Result<std::string> fit_and_encode(const std::string& intermediate_path,
                                   const UpscaleRequest& request) {
    const std::uint8_t quality = request.jpg_quality.value_or(95);
    const std::string final_path =
        replace_extension(request.output_path, output_extension(request.output_format));

    if (!request.target_size) {
        auto image = decode_intermediate(intermediate_path);
        if (!image) return make_error("Format-Konvertierung: " + image.error());
        auto saved = save_output(*image, final_path, quality);
        if (!saved) return make_error("Format-Konvertierung: " + saved.error());
        return final_path;
    }

    Result<Image> rgb = make_error("");
    {
        auto image = decode_intermediate(intermediate_path);
        if (!image) return make_error("Post-Processing: " + image.error());
        rgb = imaging::to_rgb8(*image);
    } // the decoded image is released before the fit allocates
    if (!rgb) return make_error("Post-Processing: " + rgb.error());
    const FitMode mode = request.fit_mode.value_or(FitMode::fill_black);
    Result<Image> fitted = mode == FitMode::none ? std::move(rgb)
                                                 : fit_to_square(*rgb, *request.target_size, mode);
    if (!fitted) return make_error("Post-Processing: " + fitted.error());
    auto saved = save_output(*fitted, final_path, quality);
    if (!saved) return make_error("Post-Processing: " + saved.error());
    return final_path;
}

} // namespace qm::upscaler
