// What turning a photo upright and converting its colour profile add to the
// decode of a 12 MP phone photo (4032 × 3024), side by side with the same
// photo without metadata: a JPEG at quality 92, untagged; with EXIF
// orientation 6; with a Display P3 profile; with both. And the same profile
// on a 16-bit PNG of the same size, the path that converts every pixel
// without lcms's table shortcut. Wall time per decode (google-benchmark's
// median over repetitions with --benchmark_repetitions).
#include "imaging/codec.hpp"
#include "imaging/embedded_metadata.hpp"

#include <benchmark/benchmark.h>
#include <lcms2.h>
#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace qm::imaging;

namespace {

constexpr std::uint32_t width = 4032, height = 3024;

Image photo_like(ColorType type) {
    auto created = Image::create(width, height, type);
    if (!created)
        std::abort();
    const bool deep = type == ColorType::rgb16;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                const double fx = x / double(width), fy = y / double(height);
                // The value stays within 0.5 ± 0.3 ± 0.15, that is 0.05 to 0.95, so 8-bit samples
                // land in 12..242 and 16-bit samples in 3276..62258 and never wrap in the cast.
                const double v = 0.5 + 0.3 * std::sin(6 * fx + 2 * c) * std::cos(4 * fy) +
                                 0.15 * std::sin(23 * fx * fy + c);
                if (deep)
                    created->row_as<std::uint16_t>(y)[x * 3 + c] =
                        static_cast<std::uint16_t>(v * 65535);
                else
                    created->row(y)[x * 3 + c] = static_cast<std::uint8_t>(v * 255);
            }
    return std::move(*created);
}

// Builds an RGB profile from the given white point and primaries, with one parametric curve of
// type 4 shared by all three channels, and returns it serialized to bytes.
std::vector<std::uint8_t> display_p3() {
    const cmsCIExyY white{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.680, 0.320, 1.0}, {0.265, 0.690, 1.0}, {0.150, 0.060, 1.0}};
    const cmsFloat64Number params[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, params);
    cmsToneCurve* curves[3] = {curve, curve, curve};
    cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
    cmsUInt32Number size = 0;
    // Called with a null buffer, lcms only fills in the size; the second call writes into a vector
    // of exactly that size.
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<std::uint8_t> out(size);
    cmsSaveProfileToMem(profile, out.data(), &size);
    cmsCloseProfile(profile);
    cmsFreeToneCurve(curve);
    return out;
}

std::vector<std::uint8_t> exif_orientation_6() {
    return {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
            0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, 6,  0, 0, 0, 0, 0, 0};
}

// Marker segments spliced in after SOI.
std::vector<std::uint8_t> with_segments(const std::vector<std::uint8_t>& jpeg, bool exif,
                                        bool icc) {
    // Starts with the two SOI bytes, so the new segments come right after them, and the rest of
    // the original file follows at the end.
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
    auto add = [&](std::uint8_t marker, const std::vector<std::uint8_t>& payload) {
        // A segment's length counts its own two length bytes but not the marker: a 32-byte payload
        // gives 34, written big-endian as 0x00 0x22.
        const std::size_t length = payload.size() + 2;
        out.insert(out.end(), {0xff, marker, std::uint8_t(length >> 8), std::uint8_t(length)});
        out.insert(out.end(), payload.begin(), payload.end());
    };
    if (exif)
        add(0xe1, exif_orientation_6());
    if (icc) {
        // The ICC_PROFILE tag with its NUL is followed by chunk number 1 of a count of 1, so the
        // whole profile has to fit in this one APP2 segment.
        std::vector<std::uint8_t> piece{'I', 'C', 'C', '_', 'P', 'R', 'O',
                                        'F', 'I', 'L', 'E', 0,   1,   1};
        const auto p3 = display_p3();
        piece.insert(piece.end(), p3.begin(), p3.end());
        add(0xe2, piece);
    }
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

const std::vector<std::uint8_t>& plain_jpeg() {
    // Encoded once, on first use, and shared by all four JPEG benchmarks; each variant splices its
    // segments into its own copy.
    static const auto jpeg = *encode_jpeg(photo_like(ColorType::rgb8), 92);
    return jpeg;
}

void decode_jpeg_variant(benchmark::State& state, bool exif, bool icc) {
    // The splicing happens before the timed loop, so only decode_image is measured.
    const auto bytes = with_segments(plain_jpeg(), exif, icc);
    for (auto _ : state) {
        auto image = decode_image(bytes);
        if (!image)
            state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image);
    }
    // kIsRate divides the total by elapsed time; each iteration adds 4032 × 3024 / 1e6 ≈ 12.19
    // megapixels.
    state.counters["MP/s"] = benchmark::Counter(double(width) * height / 1e6 * state.iterations(),
                                                benchmark::Counter::kIsRate);
}

void BM_jpeg_untagged(benchmark::State& s) {
    decode_jpeg_variant(s, false, false);
}
void BM_jpeg_orientation_6(benchmark::State& s) {
    decode_jpeg_variant(s, true, false);
}
void BM_jpeg_display_p3(benchmark::State& s) {
    decode_jpeg_variant(s, false, true);
}
void BM_jpeg_orientation_6_display_p3(benchmark::State& s) {
    decode_jpeg_variant(s, true, true);
}

// A 16-bit PNG (stored deflate blocks, so that inflating costs little) with
// and without an iCCP chunk.
std::vector<std::uint8_t> png16(bool icc) {
    // encode_png writes to a descriptor, so the file is read back into memory and removed, and the
    // benchmark then decodes from bytes.
    char name[] = "/tmp/qm-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0 || !encode_png(photo_like(ColorType::rgb16), fd, PngCompression::stored))
        std::abort();
    ::close(fd);
    FILE* f = std::fopen(name, "rb");
    std::vector<std::uint8_t> bytes;
    for (int c; (c = std::fgetc(f)) != EOF;)
        bytes.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
    ::unlink(name);
    if (!icc)
        return bytes;
    // iCCP after IHDR (8 + 25 bytes): name, NUL, method 0, zlib stream.
    const auto p3 = display_p3();
    // compressBound gives the worst-case size; compress lowers zsize to the real length, and only
    // that many bytes go into the chunk.
    std::vector<std::uint8_t> z(compressBound(p3.size()));
    uLongf zsize = z.size();
    compress(z.data(), &zsize, p3.data(), p3.size());
    // The chunk type, the profile name "p3", its NUL terminator and compression method 0, followed
    // by the zlib stream.
    std::vector<std::uint8_t> body{'i', 'C', 'C', 'P', 'p', '3', 0, 0};
    body.insert(body.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(zsize));
    std::vector<std::uint8_t> chunk;
    // The length field excludes the four type bytes at the front of body, while the CRC over the
    // whole body includes them.
    const std::uint32_t length = static_cast<std::uint32_t>(body.size() - 4);
    for (int i = 3; i >= 0; --i)
        chunk.push_back(std::uint8_t(length >> (8 * i)));
    chunk.insert(chunk.end(), body.begin(), body.end());
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
    for (int i = 3; i >= 0; --i)
        chunk.push_back(std::uint8_t(crc >> (8 * i)));
    // 33 is the 8-byte signature plus IHDR's 4-byte length, 4-byte type, 13 data bytes and 4-byte
    // CRC, so the new chunk follows IHDR directly.
    bytes.insert(bytes.begin() + 33, chunk.begin(), chunk.end());
    return bytes;
}

void decode_png16(benchmark::State& state, bool icc) {
    const auto bytes = png16(icc);
    // Checked once, outside the timed loop, so that the tagged case cannot quietly measure a
    // decode that finds no profile.
    if (icc && read_embedded_metadata(ImageFormat::png, bytes).icc_profile.empty())
        state.SkipWithError("the profile was not found");
    for (auto _ : state) {
        auto image = decode_image(bytes);
        if (!image)
            state.SkipWithError(image.error().c_str());
        benchmark::DoNotOptimize(image);
    }
}

void BM_png16_untagged(benchmark::State& s) {
    decode_png16(s, false);
}
void BM_png16_display_p3(benchmark::State& s) {
    decode_png16(s, true);
}

} // namespace

// Every variant is timed on wall-clock time in milliseconds, so the results and rate counters
// compare directly.
BENCHMARK(BM_jpeg_untagged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jpeg_orientation_6)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jpeg_display_p3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_jpeg_orientation_6_display_p3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_png16_untagged)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_png16_display_p3)->Unit(benchmark::kMillisecond)->UseRealTime();
