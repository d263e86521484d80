// Fuzz target: the readers of what a photo says beside its pixels, on any
// bytes. The bytes are read as an EXIF block, as a whole JPEG, PNG and WebP
// file for their orientation and profile, and as an ICC profile handed to
// every conversion. Properties: no crash or sanitizer report; the
// orientation is one of the eight values; a kept profile stays within the
// size bound; a conversion never fails (nothing here runs out of memory) and
// keeps the image's shape; an sRGB verdict means the pixels stay as they are.
#include "fuzz_check.hpp"

#include "imaging/color_profile.hpp"
#include "imaging/embedded_metadata.hpp"
#include "imaging/exif_orientation.hpp"
#include "imaging/image.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

void check_orientation(qm::imaging::Orientation orientation) {
    const auto value = static_cast<int>(orientation);
    QM_FUZZ_CHECK(value >= 1 && value <= 8, std::to_string(value));
}

// A small image of each family through the bytes as a profile.
void check_conversion(std::span<const std::uint8_t> profile, qm::imaging::ColorType type) {
    auto image = qm::imaging::Image::create(5, 3, type);
    QM_FUZZ_CHECK(image.ok(), "");
    auto& pixels = *image;
    for (std::size_t i = 0; i < pixels.bytes().size(); ++i)
        pixels.bytes()[i] = static_cast<std::uint8_t>(i * 37 + 11);
    const qm::imaging::Image before = pixels;
    auto converted = qm::imaging::convert_to_srgb(pixels, profile);
    QM_FUZZ_CHECK(converted.ok(), converted.ok() ? "" : converted.error());
    QM_FUZZ_CHECK(pixels.width() == 5 && pixels.height() == 3 && pixels.color_type() == type, "");
    if (qm::imaging::describes_srgb(profile))
        QM_FUZZ_CHECK(
            std::memcmp(pixels.bytes().data(), before.bytes().data(), before.bytes().size()) == 0,
            "an sRGB profile changed the pixels");
}

} // namespace

QM_FUZZ_ENTRY(photo_metadata)(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_orientation(qm::imaging::read_exif_orientation(bytes));
    for (const auto format : {qm::imaging::ImageFormat::jpeg, qm::imaging::ImageFormat::png,
                              qm::imaging::ImageFormat::webp}) {
        const auto metadata = qm::imaging::read_embedded_metadata(format, bytes);
        check_orientation(metadata.orientation);
        QM_FUZZ_CHECK(metadata.icc_profile.size() <= size, "a profile larger than its file");
    }
    for (const auto type : {qm::imaging::ColorType::rgb8, qm::imaging::ColorType::rgba16,
                            qm::imaging::ColorType::grey_alpha8})
        check_conversion(bytes, type);

    auto rgb = qm::imaging::Image::create(4, 2, qm::imaging::ColorType::rgb8);
    QM_FUZZ_CHECK(rgb.ok(), "");
    std::uint8_t cmyk[4 * 2 * 4];
    for (std::size_t i = 0; i < sizeof cmyk; ++i)
        cmyk[i] = static_cast<std::uint8_t>(i * 53);
    (void)qm::imaging::convert_inverted_cmyk_to_srgb(cmyk, *rgb, bytes);
    return 0;
}
