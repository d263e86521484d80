// The properties every decode of arbitrary bytes must have, shared by the
// image fuzz targets:
//   - no crash, no exception, no sanitizer report, whatever the bytes;
//   - a decoded image is never larger than the limit, its buffer matches its
//     size and colour type, and the header query reports the same size (its
//     sides swapped when the EXIF orientation turns the picture);
//   - a refusal for the memory limit only happens when the header's size
//     could really exceed it;
//   - the header query on a prefix of the bytes either needs more bytes or
//     agrees with the query on all of them (the file version reads 64 KiB
//     first and relies on this);
//   - decoding the same bytes from a file gives the same pixels or the same
//     error;
//   - a small decoded image survives our PNG encoder and decoder unchanged,
//     and our JPEG encoder accepts it.
// The limit is far below the product's 512 MiB so that each run stays fast;
// the comparison is the same code whatever the limit.
#pragma once

#include "fuzz_check.hpp"

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/embedded_metadata.hpp"
#include "imaging/format.hpp"
#include "imaging/image.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::fuzz {

inline constexpr std::uint64_t fuzz_decode_limit = 16u << 20;
// Round trips are worth their time only for small pictures.
inline constexpr std::uint64_t round_trip_max_pixels = 256 * 256;

inline std::string dims_text(const imaging::Dimensions& d) {
    return std::to_string(d.width) + " x " + std::to_string(d.height);
}

// An in-memory file for the PNG encoder, which writes to a descriptor.
class MemoryFile {
public:
    MemoryFile() : m_fd(::memfd_create("qm-fuzz", MFD_CLOEXEC)) {}
    ~MemoryFile() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    int fd() const { return m_fd; }
    void reset() {
        (void)::ftruncate(m_fd, 0);
        (void)::lseek(m_fd, 0, SEEK_SET);
    }
    std::vector<std::uint8_t> contents() const {
        std::vector<std::uint8_t> out;
        const off_t size = ::lseek(m_fd, 0, SEEK_END);
        if (size <= 0)
            return out;
        out.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::pread(m_fd, out.data(), out.size(), 0);
        out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return out;
    }

private:
    int m_fd = -1;
};

inline void check_round_trip(const imaging::Image& image) {
    static MemoryFile file;
    if (file.fd() < 0)
        return;
    file.reset();
    // Both compressing encoders: libspng's (fastest) and our own filtered,
    // pieced one (the default for final files).
    const auto compression = (image.width() + image.height()) % 2 == 0
                                 ? imaging::PngCompression::default_level
                                 : imaging::PngCompression::fastest;
    auto written = imaging::encode_png(image, file.fd(), compression);
    QM_FUZZ_CHECK(written.ok(), written.ok() ? "" : written.error());
    const auto png = file.contents();
    auto again = imaging::decode_image(png, fuzz_decode_limit);
    QM_FUZZ_CHECK(again.ok(), again.ok() ? "" : again.error());
    QM_FUZZ_CHECK(again->color_type() == image.color_type(), "");
    QM_FUZZ_CHECK(again->width() == image.width() && again->height() == image.height(), "");
    QM_FUZZ_CHECK(std::memcmp(again->bytes().data(), image.bytes().data(), image.bytes().size()) ==
                      0,
                  "PNG round trip changed the pixels");

    auto jpeg = imaging::encode_jpeg(image, 90);
    QM_FUZZ_CHECK(jpeg.ok(), jpeg.ok() ? "" : jpeg.error());
    auto size = imaging::read_dimensions(*jpeg);
    QM_FUZZ_CHECK(size.ok() && size->width == image.width() && size->height == image.height(),
                  "JPEG header of our own encoding");
}

// The file decoder promises the pixels and errors of decode_image_as on the
// file's bytes (then to_rgb8 for DecodeTarget::rgb8), whichever way it reads
// the file. The bytes go through an in-memory file.
inline void check_file_decode(std::span<const std::uint8_t> bytes, imaging::ImageFormat format,
                              const Result<imaging::Image>& from_bytes) {
    static MemoryFile file;
    if (file.fd() < 0)
        return;
    file.reset();
    if (!bytes.empty() &&
        ::pwrite(file.fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
        return;
    const std::string path = "/proc/self/fd/" + std::to_string(file.fd());

    for (const auto target : {imaging::DecodeTarget::own_type, imaging::DecodeTarget::rgb8}) {
        auto from_file = imaging::decode_file_as(format, path, target, fuzz_decode_limit);
        if (!from_bytes) {
            QM_FUZZ_CHECK(!from_file.ok(),
                          "the file decoder accepts what the bytes decoder refuses: " +
                              from_bytes.error());
            QM_FUZZ_CHECK(from_file.error() == from_bytes.error(),
                          "file: " + from_file.error() + " / bytes: " + from_bytes.error());
            continue;
        }
        QM_FUZZ_CHECK(from_file.ok(), "the file decoder refuses what the bytes decoder accepts: " +
                                          from_file.error());
        Result<imaging::Image> expected =
            target == imaging::DecodeTarget::rgb8
                ? imaging::to_rgb8(*from_bytes)
                : imaging::crop(*from_bytes, 0, 0, from_bytes->width(), from_bytes->height());
        QM_FUZZ_CHECK(expected.ok(), "");
        QM_FUZZ_CHECK(from_file->color_type() == expected->color_type() &&
                          from_file->width() == expected->width() &&
                          from_file->height() == expected->height(),
                      "file and bytes decoders disagree on the image's shape");
        QM_FUZZ_CHECK(std::memcmp(from_file->bytes().data(), expected->bytes().data(),
                                  expected->bytes().size()) == 0,
                      "file and bytes decoders disagree on the pixels");
    }
}

// `format`: the decoder to use, or nothing to recognise it from the bytes.
inline void check_decode(std::span<const std::uint8_t> bytes,
                         std::optional<imaging::ImageFormat> format) {
    // An empty file's bytes have no address (an empty vector's data() is
    // null); libFuzzer hands over a real pointer. Decode what a file gives.
    if (bytes.empty())
        bytes = {};
    auto decoded = format ? imaging::decode_image_as(*format, bytes, fuzz_decode_limit)
                          : imaging::decode_image(bytes, fuzz_decode_limit);
    auto header = imaging::read_dimensions(bytes);
    if (const auto file_format = format ? format : imaging::format_from_bytes(bytes))
        check_file_decode(bytes, *file_format, decoded);

    // The header query on a prefix, as the file version first reads one.
    const auto prefix = imaging::read_dimensions(bytes.first(bytes.size() / 2));
    if (prefix.ok() && header.ok())
        QM_FUZZ_CHECK(prefix->width == header->width && prefix->height == header->height,
                      dims_text(*prefix) + " against " + dims_text(*header));

    // decode_image_as may be handed bytes whose signature names another
    // format (or none); the header query goes by the signature.
    const bool header_applies = !format || imaging::format_from_bytes(bytes) == format;

    if (!decoded) {
        QM_FUZZ_CHECK(!decoded.error().empty(), "an error without a text");
        if (header_applies && decoded.error() == imaging::memory_limit_message) {
            // Eight bytes a pixel (RGBA, 16 bits) is the most any decoder
            // produces, so a refusal below limit / 8 pixels is wrong.
            // libspng reads a header without its CRC, which the header query
            // waits for: a file cut inside it may be refused for its size.
            QM_FUZZ_CHECK(header.ok() || header.error() == "The image header is incomplete",
                          "refused for size, but the header query says: " + header.error());
            if (header.ok()) {
                const std::uint64_t pixels = std::uint64_t{header->width} * header->height;
                QM_FUZZ_CHECK(pixels > fuzz_decode_limit / 8, dims_text(*header));
            }
        }
        return;
    }

    const imaging::Image& image = *decoded;
    QM_FUZZ_CHECK(!image.empty(), "decoded an empty image");
    const auto expected =
        imaging::checked_image_bytes(image.width(), image.height(), image.color_type());
    QM_FUZZ_CHECK(expected && *expected == image.bytes().size(), "buffer size");
    QM_FUZZ_CHECK(image.bytes().size() <= fuzz_decode_limit, "decoded beyond the limit");

    if (header_applies) {
        QM_FUZZ_CHECK(header.ok(), "decoded, but the header query failed: " + header.error());
        // The header holds the stored size; the decoder turns the picture
        // upright, which swaps the sides for EXIF orientations 5 to 8.
        const auto orientation =
            imaging::read_embedded_metadata(*imaging::format_from_bytes(bytes), bytes).orientation;
        const bool swapped = imaging::swaps_sides(orientation);
        QM_FUZZ_CHECK((swapped ? header->height : header->width) == image.width() &&
                          (swapped ? header->width : header->height) == image.height(),
                      dims_text(*header) + " against decoded " +
                          dims_text({image.width(), image.height()}));
    }

    if (std::uint64_t{image.width()} * image.height() <= round_trip_max_pixels)
        check_round_trip(image);
}

} // namespace qm::fuzz
