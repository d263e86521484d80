// What one upscale needs in memory and on the temporary folder's file system,
// and what the machine can give, so that a job that cannot fit fails before
// any work with a text that says what would fit, instead of after minutes of
// work or by the system's out-of-memory killer.
#pragma once

#include "common/result.hpp"
#include "imaging/codec.hpp"
#include "upscaler/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qm::upscaler {

// The two engines as far as this process's memory is concerned: the CPU
// path holds the source and a band of the enlarged picture, and its fit reads
// the intermediate a window at a time; with the neural program only the fit
// runs here, decoding the program's intermediate whole.
enum class EngineKind : std::uint8_t { cpu, neural };

struct JobNeed {
    std::uint64_t process_bytes = 0;      // peak of this process's own memory
    std::uint64_t intermediate_bytes = 0; // the intermediate file, at most
};

// `input` is the source picture's size from its header; the request gives
// the factor, the target and the output format. Estimates err on the high
// side by a few per cent.
JobNeed estimate_job_need(imaging::Dimensions input, const UpscaleRequest& request,
                          EngineKind engine);

struct MachineRoom {
    // What a new allocation can still have: MemAvailable, lowered to what the
    // process's control groups still allow. Nothing when unknown.
    std::optional<std::uint64_t> memory_bytes;
    // Free space of the temporary folder's file system, and whether that
    // file system keeps its files in memory (tmpfs, ramfs), where the
    // intermediate takes memory too.
    std::optional<std::uint64_t> temp_free_bytes;
    bool temp_in_memory = false;
};

// Reads /proc/meminfo, the control group's memory.max and memory.current
// (v2), and statfs of `temp_dir`. Unreadable values stay unknown. Any thread.
MachineRoom machine_room(const std::string& temp_dir);

// Nothing when the job fits, else the text for the user: what it needs, what
// there is, and what would fit (a lower factor, or a TMPDIR on disk).
std::optional<std::string> job_does_not_fit(imaging::Dimensions input,
                                            const UpscaleRequest& request, EngineKind engine,
                                            const MachineRoom& room, const std::string& temp_dir);

} // namespace qm::upscaler
