// The final PNG's encoder (libdeflate in pieces on every core) against libspng's own default encoder (zlib level
// 6, adaptive filters, one stream on one core), side by side on the same
// picture: a 3000 × 3000 RGB image, the most common target, shaded like an
// enlarged photograph (smooth fields, edges, a little grain). Counters: pixel
// megabytes per second and the size of the file each writes.
#include "imaging/codec.hpp"

#include <benchmark/benchmark.h>
#include <spng.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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
    state.counters["pixel_MB/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(picture().bytes().size()) /
            1e6,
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

} // namespace

BENCHMARK(BM_LibspngDefault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
