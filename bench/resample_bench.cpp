// Throughput of the resamplers and of compositing: the CPU path's ×4 Lanczos3
// tiles, the fit step's triangle resizes, SIMD against the scalar twin, one
// thread against several, and the kernels alone ("rows_only": no allocation of
// the destination). Rates are in megapixels per second of the destination
// ("dst_Mpx/s") and of the source ("src_Mpx/s"), over wall-clock time.
#include "imaging/composite.hpp"
#include "imaging/resample.hpp"
#include "imaging/resample_internal.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace qm::imaging {
namespace {

using detail::Engine;

Image noise_image(std::uint32_t width, std::uint32_t height, ColorType type) {
    auto image = Image::create(width, height, type);
    if (!image.ok())
        std::abort();
    std::mt19937 rng(42);
    for (auto& b : image->bytes())
        b = static_cast<std::uint8_t>(rng());
    return std::move(*image);
}

struct Case {
    Filter filter;
    ColorType type;
    std::uint32_t src_width;
    std::uint32_t src_height;
    std::uint32_t width;
    std::uint32_t height;
};

void run_resize(benchmark::State& state, Case c, Engine engine, unsigned threads) {
    const Image image = noise_image(c.src_width, c.src_height, c.type);
    for (auto _ : state) {
        auto out = detail::resize_with(engine, image, c.width, c.height, c.filter, threads);
        if (!out.ok()) {
            state.SkipWithError(out.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(out->bytes().data());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["dst_Mpx/s"] =
        benchmark::Counter(iterations * c.width * c.height / 1e6, benchmark::Counter::kIsRate);
    state.counters["src_Mpx/s"] = benchmark::Counter(iterations * c.src_width * c.src_height / 1e6,
                                                     benchmark::Counter::kIsRate);
}

// The kernels alone: one prepared Resizer writing into a buffer reused across
// iterations, so neither the tables nor the destination's allocation and
// first-touch page faults are counted.
void run_rows(benchmark::State& state, Case c) {
    const Image image = noise_image(c.src_width, c.src_height, c.type);
    auto resizer = Resizer::create(c.src_width, c.src_height, c.width, c.height, c.filter);
    if (!resizer.ok())
        std::abort();
    std::vector<std::uint8_t> out(std::size_t{c.width} * c.height * bytes_per_pixel(c.type));
    for (auto _ : state) {
        auto done = resizer->rows(image, 0, c.height, out);
        if (!done.ok()) {
            state.SkipWithError(done.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["dst_Mpx/s"] =
        benchmark::Counter(iterations * c.width * c.height / 1e6, benchmark::Counter::kIsRate);
    state.counters["src_Mpx/s"] = benchmark::Counter(iterations * c.src_width * c.src_height / 1e6,
                                                     benchmark::Counter::kIsRate);
}

void run_overlay(benchmark::State& state, bool opaque) {
    // A ×4 tile converted to RGBA onto a transparent canvas, as the CPU path
    // does: all opaque (memcpy runs), or every pixel partly transparent.
    Image top = noise_image(2048, 2048, ColorType::rgba8);
    if (opaque)
        for (std::size_t i = 3; i < top.bytes().size(); i += 4)
            top.bytes()[i] = 255;
    else
        for (std::size_t i = 3; i < top.bytes().size(); i += 4)
            top.bytes()[i] = static_cast<std::uint8_t>(1 + top.bytes()[i] % 254);
    auto canvas = Image::create(2048, 2048, ColorType::rgba8);
    if (!canvas.ok())
        std::abort();
    for (auto _ : state) {
        overlay(*canvas, top, 0, 0);
        benchmark::DoNotOptimize(canvas->bytes().data());
    }
    state.counters["Mpx/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * 2048 * 2048 / 1e6, benchmark::Counter::kIsRate);
}

void register_all() {
    const Case cases[] = {
        // The CPU path: one 512 × 512 tile enlarged ×4.
        {Filter::lanczos3, ColorType::rgba8, 512, 512, 2048, 2048},
        {Filter::lanczos3, ColorType::rgb8, 512, 512, 2048, 2048},
        {Filter::lanczos3, ColorType::rgba16, 512, 512, 2048, 2048},
        {Filter::lanczos3, ColorType::rgb16, 512, 512, 2048, 2048},
        {Filter::lanczos3, ColorType::grey8, 512, 512, 2048, 2048},
        // ×2 tiles.
        {Filter::lanczos3, ColorType::rgb8, 512, 512, 1024, 1024},
        // The fit step: a ×4 result of a 1500 px picture into 3000 px.
        {Filter::triangle, ColorType::rgb8, 6000, 6000, 3000, 3000},
        {Filter::triangle, ColorType::rgba8, 6000, 6000, 3000, 3000},
        {Filter::triangle, ColorType::rgb16, 6000, 6000, 3000, 3000},
        {Filter::triangle, ColorType::rgba16, 6000, 6000, 3000, 3000},
        // Fitting at odd ratios, down and up.
        {Filter::triangle, ColorType::rgb8, 4000, 2000, 3000, 1500},
        {Filter::triangle, ColorType::rgb8, 1184, 888, 2999, 2250},
    };
    for (const Case& c : cases) {
        const std::string name =
            std::string(c.filter == Filter::lanczos3 ? "lanczos3" : "triangle") + "/" +
            std::string(color_type_name(c.type)) + "/" + std::to_string(c.src_width) + "x" +
            std::to_string(c.src_height) + "->" + std::to_string(c.width) + "x" +
            std::to_string(c.height);
        benchmark::RegisterBenchmark((name + "/simd/1thread").c_str(), run_resize, c, Engine::simd,
                                     1u)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((name + "/simd/threads").c_str(), run_resize, c, Engine::simd,
                                     0u)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((name + "/simd/rows_only").c_str(), run_rows, c)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark((name + "/scalar/1thread").c_str(), run_resize, c,
                                     Engine::scalar, 1u)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("overlay/2048x2048/opaque", run_overlay, true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("overlay/2048x2048/translucent", run_overlay, false)
        ->Unit(benchmark::kMillisecond);
}

const int registered = (register_all(), 0);

} // namespace
} // namespace qm::imaging
