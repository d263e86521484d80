// Per-stage timing of the whole CPU job on one image: decode, 4× Lanczos3
// tiled upscale, intermediate PNG write and read (straight to RGB), fit into
// 3000 with black borders, JPEG at quality 95. Prints the median of several
// runs per stage and the process's peak memory.
//
//   cpu_job_stages INPUT [RUNS]
#include "imaging/codec.hpp"
#include "imaging/file_io.hpp"
#include "upscaler/cpu_upscale.hpp"
#include "upscaler/fit_and_encode.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace qm;
using clock_type = std::chrono::steady_clock;

namespace {

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: cpu_job_stages INPUT [RUNS]");
    const std::string input = argv[1];
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    const std::string intermediate = "/tmp/qm_bench_stage_" + std::to_string(::getpid()) + ".png";
    const std::string output = "/tmp/qm_bench_stage_" + std::to_string(::getpid()) + ".jpg";

    // The steps of cpu_upscale and fit_and_encode, one by one, through the
    // same functions the pipeline calls.
    std::map<std::string, std::vector<double>> stages;
    const char* order[] = {"read + decode input",
                           "tiles (4x Lanczos3 onto the RGBA canvas)",
                           "intermediate PNG write",
                           "intermediate read + decode to RGB",
                           "fit (triangle onto the black canvas)",
                           "JPEG encode + write",
                           "total"};
    for (int run = 0; run < runs; ++run) {
        const auto t0 = clock_type::now();
        auto t = t0;
        Result<imaging::Image> source = make_error("");
        {
            auto bytes = imaging::read_whole_file(input);
            if (!bytes) fail(bytes.error());
            source = imaging::decode_image(*bytes);
            if (!source) fail(source.error());
        }
        stages[order[0]].push_back(seconds_since(t));

        t = clock_type::now();
        auto canvas = upscaler::upscale_tiles(*source, 4);
        if (!canvas) fail(canvas.error());
        *source = imaging::Image{};
        stages[order[1]].push_back(seconds_since(t));

        t = clock_type::now();
        auto written = upscaler::write_intermediate(*canvas, intermediate);
        if (!written) fail(written.error());
        imaging::recycle_image_memory(std::move(*canvas)); // as cpu_upscale does
        stages[order[2]].push_back(seconds_since(t));

        t = clock_type::now();
        auto rgb = imaging::decode_file_as(imaging::ImageFormat::png, intermediate,
                                           imaging::DecodeTarget::rgb8);
        if (!rgb) fail(rgb.error());
        stages[order[3]].push_back(seconds_since(t));

        t = clock_type::now();
        auto fitted = upscaler::fit_to_square(*rgb, 3000, upscaler::FitMode::fill_black);
        if (!fitted) fail(fitted.error());
        *rgb = imaging::Image{};
        stages[order[4]].push_back(seconds_since(t));

        t = clock_type::now();
        auto saved = upscaler::save_output(*fitted, output, 95);
        if (!saved) fail(saved.error());
        stages[order[5]].push_back(seconds_since(t));
        stages[order[6]].push_back(seconds_since(t0));
        ::unlink(intermediate.c_str());
        imaging::release_recycled_image_memory(); // as at the end of fit_and_encode
    }
    ::unlink(output.c_str());

    for (const char* name : order) std::printf("%-44s %8.3f s\n", name, median(stages[name]));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%-44s %8.1f MiB\n", "peak RSS", usage.ru_maxrss / 1024.0);
}
