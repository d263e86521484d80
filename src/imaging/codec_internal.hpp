// Shared pieces of the per-format codecs (png_*.cpp, jpeg_codec.cpp,
// webp_codec.cpp) behind codec.hpp. Not for use outside the imaging layer.
#pragma once

#include "common/result.hpp"
#include "imaging/codec.hpp"
#include "imaging/image.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qm::imaging::detail {

// A header probe's answer: the dimensions, nothing when the bytes end before
// the header does (read more and ask again), or an error text when the bytes
// cannot be this format's header.
using HeaderProbe = Result<std::optional<Dimensions>>;

HeaderProbe probe_png_header(std::span<const std::uint8_t> bytes);
HeaderProbe probe_jpeg_header(std::span<const std::uint8_t> bytes);
HeaderProbe probe_webp_header(std::span<const std::uint8_t> bytes);

Result<Image> decode_png(std::span<const std::uint8_t> bytes, std::uint64_t limit);

// A PNG's IHDR as libspng judges it (its CRC unchecked), from the first
// png_header_bytes of the file: nothing when libspng refuses it.
struct PngIhdr {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    bool indexed = false;
    bool interlaced = false;
    ColorType decoded_type = ColorType::rgba8; // what decode_png gives without a tRNS chunk
};
std::optional<PngIhdr> read_png_ihdr(std::span<const std::uint8_t> bytes);

// How the final PNG's rows are filtered: by the smallest sum of absolute
// values, the usual heuristic, or by a trial: deflating a part of each
// candidate row at libdeflate's fastest level and keeping the smallest.
enum class FilterChoice : std::uint8_t { smallest_sum, trial };

struct PngDeflateSetting {
    int level = 6; // libdeflate's
    FilterChoice choice = FilterChoice::smallest_sum;
    unsigned trial_filters = 0x1f;      // bit f set: filter type f is a candidate
    std::size_t trial_bytes = SIZE_MAX; // how much of each row, from its middle
};

// The final PNG's setting, chosen by measurement on a 2000 × 1500 photo at 4×
// into 9500 with black borders (file bytes, CPU seconds of the whole job on a
// busy 2-core machine): level 6 with the smallest sum, the setting before,
// 38,737,520 B and 7.0 s; level 4 with the smallest sum 39,675,954 B; level 4
// with a trial of Up against Average on 8 KiB from the middle of each row
// 38,661,386 B and 3.8 s. A level-4 trial of all five filters on the same
// bytes came out larger (38,676,301 B) and slower (5.5 s): on enlarged photos
// Up and Average win nearly every row (bench/png_encode_bench.cpp).
inline constexpr PngDeflateSetting final_png_setting{4, FilterChoice::trial, 0x0c, 8192};
inline constexpr PngDeflateSetting previous_png_setting{6, FilterChoice::smallest_sum, 0x1f,
                                                        SIZE_MAX};

// A PNG deflated with libdeflate in pieces on every core, rows filtered per
// `setting`: what PngCompression::default_level produces with
// final_png_setting.
Result<void> encode_png_parallel(const Image& image, int fd,
                                 const PngDeflateSetting& setting = final_png_setting);

// A PNG of stored deflate blocks with filter None on every row, in the
// image's own colour type: what PngCompression::stored produces.
Result<void> encode_png_stored(const Image& image, int fd);

// Streams a PNG file laid out as encode_png_stored writes it (8- or 16-bit
// grey, grey+alpha, RGB or RGBA, not interlaced; IHDR, IDAT chunks holding a
// zlib stream of stored blocks with filter None on every row, IEND) straight
// into the image, checking every chunk CRC and the Adler-32. The limit is
// checked on the file's own colour type from the header, whatever the
// target. Nothing (no error) when the file is not laid out so, corrupt
// included: the whole-file decode then gives the answer, and for every file
// this path accepts, that answer has the same pixels.
Result<std::optional<Image>> decode_stored_png_file(const std::string& path, DecodeTarget target,
                                                    std::uint64_t limit);
// `icc_profile`: the file's embedded profile; a CMYK one converts CMYK and
// YCCK frames to sRGB (other profiles are applied after decoding).
Result<Image> decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t limit,
                          std::span<const std::uint8_t> icc_profile = {});
Result<Image> decode_webp(std::span<const std::uint8_t> bytes, std::uint64_t limit);

// Refuses, with memory_limit_message, a decoded image of width × height pixels
// of `pixel_bytes` bytes each that would exceed `limit` (or overflow 64 bits).
Result<void> check_decode_limit(std::uint64_t width, std::uint64_t height,
                                std::uint64_t pixel_bytes, std::uint64_t limit);

// The frame header (SOFn) of a JPEG stream, found by walking its marker
// segments the way libjpeg does.
struct JpegFrame {
    std::uint8_t marker = 0; // 0xc0 baseline, 0xc1 extended, 0xc2 progressive, …
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned components = 0;
};

// The position just after the next JPEG marker's 0xFF prefix at or after
// `pos`, or bytes.size() when none follows. Like libjpeg's next_marker: stray
// bytes are skipped, then 0xFF fill bytes.
inline std::size_t skip_to_jpeg_marker(std::span<const std::uint8_t> bytes, std::size_t pos) {
    while (pos < bytes.size() && bytes[pos] != 0xff)
        ++pos;
    while (pos < bytes.size() && bytes[pos] == 0xff)
        ++pos;
    return pos;
}

// Nothing when the bytes end before the frame header; an error text when the
// stream is not a JPEG or ends its header without a frame.
Result<std::optional<JpegFrame>> find_jpeg_frame(std::span<const std::uint8_t> bytes);

} // namespace qm::imaging::detail
