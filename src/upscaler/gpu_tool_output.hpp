// Pure readers for what the graphics probing tools print: the first line of
// `nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits`, and
// the device types listed by `vulkaninfo --summary`. No process is started
// here, so the readers can be fed any bytes (tests, fuzzing). Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::upscaler {

// Removes leading and trailing Unicode white space (the White_Space property:
// tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Expects valid UTF-8.
std::string_view trim_unicode_space(std::string_view text);

// The text up to the first line feed, without a carriage return right before
// it; the whole text when there is no line feed.
std::string_view first_line(std::string_view text);

// An unsigned 64-bit decimal: one optional leading "+", then one or more ASCII
// digits and nothing else, with a value that fits in 64 bits.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

// The first GPU of the NVIDIA query: name and total memory in MiB as printed.
struct NvidiaGpuLine {
    std::string name;                     // may be empty
    std::optional<std::uint64_t> vram_mb; // absent when missing or not a plain number
    bool operator==(const NvidiaGpuLine&) const = default;
};

// Reads the decoded standard output of the NVIDIA query. Nothing when its
// first line is blank; lines after the first, and fields after the second,
// are ignored.
std::optional<NvidiaGpuLine> parse_nvidia_query_output(std::string_view stdout_text);

// What `vulkaninfo --summary` says about the devices it found.
enum class VulkanDeviceKinds : std::uint8_t {
    unknown,      // no device type could be read
    cpu_only,     // every listed device runs on the processor (e.g. llvmpipe)
    has_hardware, // at least one device of another type
};

// Reads the "deviceType = ..." lines of `vulkaninfo --summary`. A device whose
// type names PHYSICAL_DEVICE_TYPE_CPU counts as a processor device.
VulkanDeviceKinds classify_vulkan_devices(std::string_view stdout_text);

} // namespace qm::upscaler
