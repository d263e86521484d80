// Reading back the CPU engine's intermediate, a stored PNG (uncompressed
// deflate blocks, filter None) of an 8000 × 6000 RGB picture, 144 MB of rows,
// into an RGB image: our stored reader (decode_file_as, which takes that path
// for such files) against libspng decoding the same file row by row from a
// descriptor into the same image. Both check every chunk CRC and the
// Adler-32. The file stays in the page cache, as the intermediate does
// between the upscale and the fit. Counter: pixel megabytes per second.
#include "imaging/codec.hpp"

#include <benchmark/benchmark.h>
#include <spng.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace qm::imaging;

namespace {

constexpr std::uint32_t width = 8000;
constexpr std::uint32_t height = 6000;

// The file's content is irrelevant to a stored read; a cheap gradient with
// a little noise stands in for the upscaled picture.
const std::string& intermediate_path() {
    static const std::string path = [] {
        auto image = Image::create(width, height, ColorType::rgb8);
        if (!image)
            std::abort();
        std::uint32_t state = 1;
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* row = image->row(y);
            for (std::uint32_t i = 0; i < width * 3; ++i) {
                state = state * 1664525u + 1013904223u;
                row[i] = static_cast<std::uint8_t>((i / 3 + y) / 64 + (state >> 29));
            }
        }
        char name[] = "/tmp/qm-stored-read-bench-XXXXXX.png";
        const int fd = ::mkstemps(name, 4);
        if (fd < 0 || !encode_png(*image, fd, PngCompression::stored))
            std::abort();
        ::close(fd);
        std::atexit([] { ::unlink(intermediate_path().c_str()); });
        return std::string(name);
    }();
    return path;
}

void report(benchmark::State& state) {
    state.counters["pixel_MB/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * width * height * 3 / 1e6,
                           benchmark::Counter::kIsRate);
}

void BM_OurStoredReader(benchmark::State& state) {
    const std::string& path = intermediate_path();
    for (auto _ : state) {
        auto image = decode_file_as(ImageFormat::png, path, DecodeTarget::rgb8, UINT64_MAX);
        if (!image || image->width() != width)
            std::abort();
        benchmark::DoNotOptimize(image->bytes().data());
    }
    report(state);
}

int read_from_fd(spng_ctx*, void* user, void* dest, std::size_t length) {
    const int fd = *static_cast<int*>(user);
    auto* out = static_cast<char*>(dest);
    while (length > 0) {
        const ssize_t got = ::read(fd, out, length);
        if (got <= 0)
            return got == 0 ? SPNG_IO_EOF : SPNG_IO_ERROR;
        out += got;
        length -= static_cast<std::size_t>(got);
    }
    return 0;
}

void BM_LibspngRows(benchmark::State& state) {
    const std::string& path = intermediate_path();
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        spng_ctx* ctx = spng_ctx_new(0);
        spng_ihdr ihdr{};
        if (fd < 0 || !ctx || spng_set_png_stream(ctx, read_from_fd, &fd) != 0 ||
            spng_get_ihdr(ctx, &ihdr) != 0)
            std::abort();
        auto image = Image::create_uninitialized(ihdr.width, ihdr.height, ColorType::rgb8);
        if (!image ||
            spng_decode_image(ctx, nullptr, 0, SPNG_FMT_RGB8, SPNG_DECODE_PROGRESSIVE) != 0)
            std::abort();
        for (std::uint32_t y = 0; y < ihdr.height; ++y) {
            const int error = spng_decode_row(ctx, image->row(y), image->row_bytes());
            if (error != 0 && !(error == SPNG_EOI && y + 1 == ihdr.height))
                std::abort();
        }
        spng_ctx_free(ctx);
        ::close(fd);
        benchmark::DoNotOptimize(image->bytes().data());
    }
    report(state);
}

} // namespace

BENCHMARK(BM_OurStoredReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LibspngRows)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
