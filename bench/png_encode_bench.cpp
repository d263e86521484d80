// The final PNG's encoder (libdeflate in pieces on every core) against libspng's own default
// encoder (zlib level 6, adaptive filters, one stream on one core), side by side on the same
// picture: a 3000 × 3000 RGB image, the most common target, shaded like an
// enlarged photograph (smooth fields, edges, a little grain). Counters: pixel
// megabytes per second and the size of the file each writes.
//
// Then the final encoder's setting against the one before it on a real
// enlarged photo, the job the setting was chosen on: a photo brought to
// 2000 × 1500 and saved as a JPEG at quality 92, 4× Lanczos3, fitted into
// 9500 × 9500 with black borders
// (/usr/share/backgrounds/Dragonfly_by_Bolly.jpg, or the file named by
// QM_BENCH_PHOTO). CPU time is the whole process's, all threads.
#include "imaging/codec.hpp"
#include "imaging/codec_internal.hpp"
#include "imaging/resample.hpp"

#include <benchmark/benchmark.h>
#include <spng.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace qm::imaging;

namespace {

Image photo_like(std::uint32_t side) {
    auto created = Image::create(side, side, ColorType::rgb8);
    if (!created)
        std::abort();
    std::uint32_t state = 1;
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x)
            for (unsigned c = 0; c < 3; ++c) {
                state = state * 1664525u + 1013904223u;
                const double fx = x / static_cast<double>(side), fy = y / static_cast<double>(side);
                double v = 128 + 60 * std::sin(6 * fx + 2 * c) * std::cos(4 * fy) +
                           40 * std::sin(23 * fx * fy + c);
                if ((x / 97 + y / 131) % 5 == 0)
                    v += 50; // edges
                v += static_cast<double>((state >> 24) % 7) - 3;
                created->row(y)[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
            }
    return std::move(*created);
}

const Image& picture() {
    static const Image image = photo_like(3000);
    return image;
}

off_t written_bytes(int fd) {
    return ::lseek(fd, 0, SEEK_CUR);
}

void report(benchmark::State& state, double bytes_out) {
    state.counters["pixel_MB/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) *
                               static_cast<double>(picture().bytes().size()) / 1e6,
                           benchmark::Counter::kIsRate);
    state.counters["file_bytes"] = bytes_out;
}

void BM_Ours(benchmark::State& state) {
    const Image& image = picture();
    char name[] = "/tmp/qm-png-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    double size = 0;
    for (auto _ : state) {
        ::ftruncate(fd, 0);
        ::lseek(fd, 0, SEEK_SET);
        if (!encode_png(image, fd, PngCompression::default_level))
            std::abort();
        size = static_cast<double>(written_bytes(fd));
    }
    ::close(fd);
    report(state, size);
}

int count_bytes(spng_ctx*, void* user, void*, std::size_t length) {
    *static_cast<std::size_t*>(user) += length;
    return 0;
}

void BM_LibspngDefault(benchmark::State& state) {
    const Image& image = picture();
    double size = 0;
    for (auto _ : state) {
        std::size_t total = 0;
        spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
        spng_ihdr ihdr{};
        ihdr.width = image.width();
        ihdr.height = image.height();
        ihdr.bit_depth = 8;
        ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
        spng_set_png_stream(ctx, count_bytes, &total);
        spng_set_ihdr(ctx, &ihdr);
        if (spng_encode_image(ctx, image.bytes().data(), image.bytes().size(), SPNG_FMT_PNG,
                              SPNG_ENCODE_FINALIZE) != 0)
            std::abort();
        spng_ctx_free(ctx);
        size = static_cast<double>(total);
    }
    report(state, size);
}

Image must(qm::Result<Image> image) {
    if (!image) {
        std::fprintf(stderr, "%s\n", image.error().c_str());
        std::abort();
    }
    return std::move(*image);
}

const Image& enlarged_photo() {
    static const Image image = [] {
        const char* named = std::getenv("QM_BENCH_PHOTO");
        const std::string path = named ? named : "/usr/share/backgrounds/Dragonfly_by_Bolly.jpg";
        Image photo = must(decode_file_as(ImageFormat::jpeg, path, DecodeTarget::rgb8));
        photo = must(resize(photo, 2000, 1500, Filter::lanczos3));
        // As the job's input was: a JPEG at quality 92.
        auto jpeg = encode_jpeg(photo, 92);
        if (!jpeg)
            std::abort();
        photo = must(decode_image(*jpeg));
        photo = must(resize(photo, 8000, 6000, Filter::lanczos3));
        photo = must(resize(photo, 9500, 7125, Filter::triangle));
        Image canvas = must(Image::create(9500, 9500, ColorType::rgb8)); // black
        const std::uint32_t top = (9500 - 7125) / 2;
        for (std::uint32_t y = 0; y < photo.height(); ++y)
            std::memcpy(canvas.row(top + y), photo.row(y), photo.row_bytes());
        return canvas;
    }();
    return image;
}

void encode_enlarged(benchmark::State& state, const detail::PngDeflateSetting& setting) {
    const Image& image = enlarged_photo();
    char name[] = "/tmp/qm-png-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    double size = 0;
    for (auto _ : state) {
        ::ftruncate(fd, 0);
        ::lseek(fd, 0, SEEK_SET);
        if (!detail::encode_png_parallel(image, fd, setting))
            std::abort();
        size = static_cast<double>(written_bytes(fd));
    }
    ::close(fd);
    state.counters["file_bytes"] = size;
}

void BM_EnlargedPhoto_Previous_SumLevel6(benchmark::State& state) {
    encode_enlarged(state, detail::previous_png_setting);
}

void BM_EnlargedPhoto_Final_TrialLevel4(benchmark::State& state) {
    encode_enlarged(state, detail::final_png_setting);
}

} // namespace

BENCHMARK(BM_EnlargedPhoto_Previous_SumLevel6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);
BENCHMARK(BM_EnlargedPhoto_Final_TrialLevel4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(2);
BENCHMARK(BM_LibspngDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
