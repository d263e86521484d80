// The estimate follows the job's phases and takes the largest:
//   CPU upscale: the decoded source and one band of enlarged rows (the
//                enlarged picture goes to the intermediate file band by band
//                and is never held whole);
//   fit:         into a square, the square itself, the window of the
//                intermediate's rows the current band reads (the CPU
//                engine's file is read band by band) or the whole
//                intermediate decoded to RGB (the neural program's), and the
//                encoder's output; without a square, the whole intermediate
//                and the encoder's output, since that is the result.
// Sizes are computed in floating point: an estimate needs no exactness, and
// no product of sides and factors can overflow it.
#include "upscaler/memory_budget.hpp"

#include <sys/statfs.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <linux/magic.h>
#include <sstream>

namespace qm::upscaler {
namespace {

// The program itself, its libraries and the tile workers' buffers.
constexpr double fixed_bytes = 96.0 * 1024 * 1024;
// The parallel PNG encoder keeps a bounded batch of compressed pieces.
constexpr double png_encoder_bytes = 160.0 * 1024 * 1024;
// The CPU upscale's band of enlarged RGBA rows, at least 32 rows of the
// enlarged width (cpu_upscale.cpp).
constexpr double upscale_band_bytes = 32.0 * 1024 * 1024;
// The fit's window of intermediate rows for one band of the square, at least
// 16 rows of the square (fit_and_encode.cpp), and the file's read buffer.
constexpr double fit_window_bytes = 16.0 * 1024 * 1024;
constexpr double read_buffer_bytes = 1.0 * 1024 * 1024;

// The window of intermediate RGB rows the fit keeps: each row of the square
// reads about `step` rows of the intermediate (plus the filter's reach of one
// step either side), and a band is at least 16 rows of the square.
double fit_window(double enlarged_width, double enlarged_height, double t) {
    const double row = enlarged_width * 3;
    const double step = std::max(1.0, std::max(enlarged_width, enlarged_height) / std::max(1.0, t));
    return std::max(fit_window_bytes, 16 * step * row) + (2 * step + 2) * row + read_buffer_bytes;
}

std::uint64_t to_bytes(double v) {
    if (!(v > 0))
        return 0;
    if (v >= 1.8e19)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

JobNeed estimate(double width, double height, double factor, const UpscaleRequest& request,
                 EngineKind engine) {
    const double enlarged = width * factor * height * factor;
    const bool png = request.output_format && *request.output_format == "png";

    double fit_phase = 0;
    if (request.target_size) {
        const double t = *request.target_size;
        const bool resized = request.fit_mode.value_or(FitMode::fill_black) != FitMode::none;
        const double out_pixels = resized ? t * t : enlarged;
        // The CPU engine's stored intermediate is read a window at a time;
        // the neural program's compressed one is decoded whole.
        const double source = resized && engine == EngineKind::cpu
                                  ? fit_window(width * factor, height * factor, t)
                                  : enlarged * 3;
        fit_phase =
            source + (resized ? out_pixels * 3 : 0) + (png ? png_encoder_bytes : out_pixels * 3);
    } else {
        // Decoded in its own type (RGBA from the CPU path); JPEG converts.
        fit_phase = enlarged * 4 + (png ? png_encoder_bytes : enlarged * 3 * 2);
    }

    JobNeed need;
    double peak = fit_phase;
    if (engine == EngineKind::cpu) {
        const double band = std::max(upscale_band_bytes, 32 * width * factor * 4);
        const double upscale_phase = width * height * 4 + band;
        peak = std::max(peak, upscale_phase);
        need.intermediate_bytes = to_bytes(enlarged * 4 + height * factor);
    } else {
        // The neural program's PNG is compressed; raw RGB bounds it.
        need.intermediate_bytes = to_bytes(enlarged * 3 + height * factor);
    }
    need.process_bytes = to_bytes(peak + fixed_bytes);
    return need;
}

// "1.5 GB", "120 MB", "64 KB": one decimal for gigabytes, whole numbers
// below (rounded up, so that nothing reads as zero).
std::string size_text(std::uint64_t bytes) {
    char text[48];
    const double v = static_cast<double>(bytes);
    if (v >= 1e9)
        std::snprintf(text, sizeof text, "%.1f GB", v / 1e9);
    else if (v >= 1e6)
        std::snprintf(text, sizeof text, "%.0f MB", std::ceil(v / 1e6));
    else
        std::snprintf(text, sizeof text, "%.0f KB", std::ceil(v / 1e3));
    return text;
}

std::optional<std::uint64_t> read_u64_file(const std::string& path) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word) || word == "max")
        return std::nullopt;
    try {
        return std::stoull(word);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::uint64_t> mem_available() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemAvailable:")
            return value * 1024;
    }
    return std::nullopt;
}

// The tightest room left by the process's control group and its ancestors
// (cgroup v2: one "0::/path" line).
std::optional<std::uint64_t> cgroup_room() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(in, line))
        if (line.rfind("0::", 0) == 0)
            path = line.substr(3);
    if (path.empty())
        return std::nullopt;
    std::optional<std::uint64_t> room;
    for (;;) {
        const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
        const auto limit = read_u64_file(dir + "/memory.max");
        const auto used = read_u64_file(dir + "/memory.current");
        if (limit && used) {
            const std::uint64_t left = *limit > *used ? *limit - *used : 0;
            room = room ? std::min(*room, left) : left;
        }
        if (path == "/" || path.empty())
            break;
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return room;
}

std::string describe_job(imaging::Dimensions input, unsigned factor) {
    return std::to_string(factor) + "× of " + std::to_string(input.width) + " × " +
           std::to_string(input.height) + " px";
}

} // namespace

JobNeed estimate_job_need(imaging::Dimensions input, const UpscaleRequest& request,
                          EngineKind engine) {
    return estimate(input.width, input.height, request.scale, request, engine);
}

MachineRoom machine_room(const std::string& temp_dir) {
    MachineRoom room;
    room.memory_bytes = mem_available();
    if (const auto group = cgroup_room())
        room.memory_bytes = room.memory_bytes ? std::min(*room.memory_bytes, *group) : *group;
    struct statfs fs {};
    if (::statfs(temp_dir.c_str(), &fs) == 0) {
        room.temp_free_bytes = std::uint64_t{fs.f_bavail} * static_cast<std::uint64_t>(fs.f_bsize);
        room.temp_in_memory = fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
        // ramfs reports no size: it grows until memory runs out.
        if (fs.f_type == RAMFS_MAGIC)
            room.temp_free_bytes.reset();
    }
    return room;
}

std::optional<std::string> job_does_not_fit(imaging::Dimensions input,
                                            const UpscaleRequest& request, EngineKind engine,
                                            const MachineRoom& room, const std::string& temp_dir) {
    auto memory_of = [&](const JobNeed& need) {
        return need.process_bytes + (room.temp_in_memory ? need.intermediate_bytes : 0);
    };
    auto shortfall = [&](const JobNeed& need) {
        const bool no_memory = room.memory_bytes && memory_of(need) > *room.memory_bytes;
        const bool no_space =
            room.temp_free_bytes && need.intermediate_bytes > *room.temp_free_bytes;
        return std::pair{no_memory, no_space};
    };
    const JobNeed need = estimate_job_need(input, request, engine);
    const auto [no_memory, no_space] = shortfall(need);
    if (!no_memory && !no_space)
        return std::nullopt;

    // A square too large to address at all is the fit's to refuse, with its
    // own text; one that can be addressed but not held is no matter of the
    // factor, so no lower factor is offered.
    if (request.target_size && request.fit_mode.value_or(FitMode::fill_black) != FitMode::none) {
        const double t = *request.target_size;
        const double square = t * t * 3;
        if (square > static_cast<double>(SIZE_MAX / 2))
            return std::nullopt;
        if (no_memory && square * 2 > static_cast<double>(*room.memory_bytes))
            return "Not enough memory for a " + std::to_string(*request.target_size) + " × " +
                   std::to_string(*request.target_size) + " result: about " +
                   size_text(to_bytes(square * 2)) + " needed, " + size_text(*room.memory_bytes) +
                   " available.";
    }

    std::string text;
    const std::string job = describe_job(input, request.scale);
    if (no_memory) {
        text = "Not enough memory for " + job + ": about " + size_text(memory_of(need)) +
               " needed, " + size_text(*room.memory_bytes) + " available.";
        if (room.temp_in_memory && need.process_bytes <= *room.memory_bytes)
            text += " The temporary folder " + temp_dir + " is kept in memory and holds " +
                    size_text(need.intermediate_bytes) +
                    " of that; a TMPDIR on a disk would make room.";
    } else {
        text = "Not enough space in " + temp_dir + " for " + job +
               ": its intermediate file needs about " + size_text(need.intermediate_bytes) + ", " +
               size_text(*room.temp_free_bytes) + " are free.";
    }
    // What would fit: the next lower factors, halving (4×, 2×, 1×).
    for (unsigned factor = request.scale / 2u; factor >= 1; factor /= 2) {
        UpscaleRequest lower = request;
        lower.scale = static_cast<std::uint8_t>(factor);
        const JobNeed lower_need = estimate_job_need(input, lower, engine);
        const auto [memory_short, space_short] = shortfall(lower_need);
        if (!memory_short && !space_short) {
            text += ' ';
            text += std::to_string(factor);
            text += "× needs about ";
            text += size_text(no_memory ? memory_of(lower_need) : lower_need.intermediate_bytes);
            text += " and fits.";
            return text;
        }
    }
    text += " Even 1× does not fit: the picture is too large for this machine.";
    return text;
}

} // namespace qm::upscaler
