// Per-stage timing of the whole CPU job on one image: decode, 4× Lanczos3
// tiled upscale streamed band by band into the stored intermediate PNG, the
// fit into 3000 with black borders reading the intermediate band by band,
// JPEG at quality 95. Prints the median of several runs per stage and the
// process's peak memory.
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
    if (argc < 2)
        fail("usage: cpu_job_stages INPUT [RUNS]");
    const std::string input = argv[1];
    const int runs = argc > 2 ? std::stoi(argv[2]) : 5;
    const std::string intermediate = "/tmp/qm_bench_stage_" + std::to_string(::getpid()) + ".png";
    const std::string output = "/tmp/qm_bench_stage_" + std::to_string(::getpid()) + ".jpg";

    // The two steps of the pipeline through the same functions it calls; the
    // decode on its own as well, to tell it from the enlargement.
    std::map<std::string, std::vector<double>> stages;
    const char* order[] = {
        "read + decode input (alone)", "upscale: decode + 4x tiles + stored PNG write",
        "fit: read in bands + triangle + JPEG encode/write", "total (upscale + fit)"};
    upscaler::UpscaleRequest request;
    request.input_path = input;
    request.output_path = output;
    request.model = "realesrgan-x4plus";
    request.scale = 4;
    request.target_size = 3000;
    request.fit_mode = upscaler::FitMode::fill_black;
    request.jpg_quality = 95;
    // As the pipeline does: the intermediate of exactly the enlarged size is
    // exempt from the decoder's limit that guards users' files.
    const auto input_size = imaging::read_dimensions_from_file(input);
    if (!input_size)
        fail(input_size.error());
    const imaging::Dimensions enlarged{input_size->width * 4, input_size->height * 4};
    for (int run = 0; run < runs; ++run) {
        auto t = clock_type::now();
        {
            auto bytes = imaging::read_whole_file(input);
            if (!bytes)
                fail(bytes.error());
            auto source = imaging::decode_image(*bytes);
            if (!source)
                fail(source.error());
        }
        stages[order[0]].push_back(seconds_since(t));

        const auto t0 = clock_type::now();
        auto upscaled = upscaler::cpu_upscale(input, intermediate, 4);
        if (!upscaled)
            fail(upscaled.error());
        stages[order[1]].push_back(seconds_since(t0));

        t = clock_type::now();
        auto fitted = upscaler::fit_and_encode(intermediate, request, enlarged);
        if (!fitted)
            fail(fitted.error());
        stages[order[2]].push_back(seconds_since(t));
        stages[order[3]].push_back(seconds_since(t0));
        ::unlink(intermediate.c_str());
    }
    ::unlink(output.c_str());

    for (const char* name : order)
        std::printf("%-44s %8.3f s\n", name, median(stages[name]));
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%-44s %8.1f MiB\n", "peak RSS", usage.ru_maxrss / 1024.0);
}
