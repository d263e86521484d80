// Decoding and encoding over libspng, libjpeg-turbo and libwebp. Every entry
// point answers with a value or an error text; none throws or aborts, whatever
// the bytes. Any thread.
#pragma once

#include "common/result.hpp"
#include "imaging/format.hpp"
#include "imaging/image.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qm::imaging {

// Largest decoded image, in bytes of pixels, that a decoder will produce.
inline constexpr std::uint64_t default_decode_limit = 536'870'912;

inline constexpr const char* unknown_format_message = "The image format could not be determined";
inline constexpr const char* memory_limit_message = "Memory limit exceeded";

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Recognises the format from the leading bytes and decodes. The decoded byte
// count (from the header) is compared with `limit` before any pixel is decoded.
// What each format delivers:
//   PNG  — grey8/16, grey_alpha8/16, rgb8/16 or rgba8/16: palettes expanded to
//          rgb8 (rgba8 with tRNS), a grey or RGB tRNS colour becomes an alpha
//          channel, depths below 8 are scaled to 8 bits, 16 bits are kept.
//   JPEG — grey8 for one component, rgb8 for three; CMYK and YCCK (stored
//          inverted, as Adobe writes them) converted to rgb8. libjpeg's
//          warnings (a truncated scan) do not fail a decode; its errors do.
//          More than 500 progressive scans are refused.
//   WebP — rgba8 when the file declares alpha, else rgb8; of an animation
//          the first frame as shown on its canvas.
Result<Image> decode_image(std::span<const std::uint8_t> bytes,
                           std::uint64_t limit = default_decode_limit);
Result<Image> decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes,
                              std::uint64_t limit = default_decode_limit);

// What a file decode delivers: the colour type of the list above, or 8-bit
// RGB converted as to_rgb8 converts (alpha dropped without blending, grey
// expanded, 16-bit rounded to 8).
enum class DecodeTarget : std::uint8_t { own_type, rgb8 };

// Opens and decodes the file at `path` as `format` (a name's extension chose
// it; a content of another format fails in that format's decoder). Gives the
// same pixels as decode_image_as on the file's bytes, followed by to_rgb8 for
// DecodeTarget::rgb8, and the same errors (an unreadable file gives the
// operating system's text). The limit applies to the decoded image in the
// file's own colour type, whatever the target. Uncompressed PNGs such as the
// CPU engine's intermediate are streamed straight into the result without
// holding the file's bytes or a second copy of the pixels. Any thread.
Result<Image> decode_file_as(ImageFormat format, const std::string& path,
                             DecodeTarget target = DecodeTarget::own_type,
                             std::uint64_t limit = default_decode_limit);

// Reads only the header (the format is recognised from the content). A
// header that goes on past the given bytes gives "The image header is
// incomplete". The file version reads 64 KiB first and more only while the
// header continues (JPEG metadata before the frame header).
Result<Dimensions> read_dimensions(std::span<const std::uint8_t> leading_bytes);
Result<Dimensions> read_dimensions_from_file(const std::string& path);

enum class PngCompression : std::uint8_t {
    stored,        // uncompressed deflate blocks, no row filters: for throw-away intermediates
    fastest,       // zlib level 1 with the Up row filter
    default_level, // libdeflate level 4 with a row filter chosen per row, deflated on every core
};

// PNG in the image's own colour type (alpha kept, 16-bit kept), written to
// `fd` from its current position through an 8 KiB buffer. An empty image is
// refused before anything is written. A failed write gives the operating
// system's text; the caller owns `fd` and closes it (checked).
Result<void> encode_png(const Image& image, int fd, PngCompression compression);

// Baseline JPEG: JFIF, Y/Cb/Cr all 1x1, Annex K tables scaled by quality
// (0 counts as 1, above 100 as 100). Alpha is dropped without blending, grey
// is expanded, 16-bit is scaled. A side of 0 or above 65,535 is refused before
// any byte is produced.
Result<std::vector<std::uint8_t>> encode_jpeg(const Image& image, int quality);

} // namespace qm::imaging
