// Graphics detection by running the drivers' own tools (nvidia-smi,
// vulkaninfo, the neural upscaler with -h) and listing the Vulkan driver
// manifest folders; no graphics interface is linked. Two questions with two
// kinds of evidence: detect_gpu fills the page's badge, probe_gpu decides
// whether the pipeline tries the neural upscaler. Neither fails and nothing
// is cached; every call probes afresh. Tools are found through the PATH of
// the handle's recorded environment.
//
// Two guards beyond the plain exit-status rules:
// - Every tool run is bounded (5 s by default); a tool that does not end in
//   time is killed and counts as a failed step, so a hung driver tool cannot
//   hold the window (detect_gpu runs on the user-interface thread).
// - A Vulkan that only runs on the processor (Mesa's llvmpipe/lavapipe lists
//   itself as PHYSICAL_DEVICE_TYPE_CPU) is not graphics support: the neural
//   upscaler would crawl there. When `vulkaninfo --summary` succeeds and every
//   device it lists is of type CPU, Vulkan counts as absent: probe_gpu answers
//   "CPU only" without its third step and detect_gpu does not look at the
//   driver folders. When no device type can be read, the exit status decides.
// - Before any of that, Vulkan itself is asked (vulkan_loader_probe.hpp):
//   when the loader lists no device, or only devices of the CPU type, Vulkan
//   counts as absent whatever vulkaninfo, the driver folders or the neural
//   upscaler's own start say; when it lists another device, Vulkan counts as
//   present. Only when the loader cannot be asked (not installed, crashed,
//   hung) do the tool rules decide. The environment variable
//   QM_VULKAN_LOADER names another loader library; empty, it is not asked.
#pragma once

#include "platform/app_handle.hpp"
#include "upscaler/vulkan_loader_probe.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::upscaler {

// Answer of detect_gpu.
struct GpuInfo {
    bool has_cuda = false;
    bool has_vulkan = false;
    std::optional<std::string> gpu_name;    // set only when has_cuda; may be ""
    std::optional<std::uint64_t> vram_mb;   // as nvidia-smi prints it, when a plain number
    std::string recommended_engine = "cpu"; // "cuda", "vulkan" or "cpu"

    bool operator==(const GpuInfo&) const = default;
};

// Answer of probe_gpu (and of the get_gpu_info command). Only three shapes:
// {true, <nvidia-smi names>, "cuda"}, {true, "Vulkan GPU", "vulkan"},
// {false, "CPU only", "cpu"}.
struct GpuProbe {
    bool available = false;
    std::string name = "CPU only";
    std::string mode = "cpu";

    bool operator==(const GpuProbe&) const = default;
};

inline constexpr std::chrono::milliseconds default_tool_timeout{5000};

// What the probes look at besides the PATH. Defaults are the real machine's;
// tests point them elsewhere.
struct GpuDetectionSettings {
    std::chrono::milliseconds tool_timeout = default_tool_timeout;
    // Vulkan driver manifest folders, in the order they are looked at.
    std::vector<std::string> icd_directories = {
        "/usr/share/vulkan/icd.d/",
        "/etc/vulkan/icd.d/",
        "/usr/local/share/vulkan/icd.d/",
    };
    // How the Vulkan loader is asked; absent: it is not (the tool rules alone).
    std::optional<VulkanLoaderSettings> vulkan_loader = VulkanLoaderSettings{};
};

// The loader's answer under the handle's environment (QM_VULKAN_LOADER
// applied), or no_loader when the settings say not to ask. Any thread.
VulkanLoaderAnswer ask_vulkan_loader(const platform::AppHandle& app,
                                     const GpuDetectionSettings& settings);

// True when one of the folders, in order, lists an entry other than "." and
// "..", or reports an error reading its first entry. Folders that cannot be
// opened are skipped. Any thread.
bool any_icd_directory_counts(const std::vector<std::string>& directories);

// Never fails. Runs at most two tools (one after the other) and lists at most
// three folders. Any thread; blocks it for the tools' run time (bounded).
GpuInfo detect_gpu(const platform::AppHandle& app, const GpuDetectionSettings& settings = {});

// Never fails. Runs at most three tools, one after the other. Any thread.
GpuProbe probe_gpu(const platform::AppHandle& app, const GpuDetectionSettings& settings = {});

// {"has_cuda", "has_vulkan", "gpu_name", "vram_mb", "recommended_engine"} in
// this order, absent values as null.
nlohmann::ordered_json to_json(const GpuInfo& info);
// {"available", "name", "mode"} in this order.
nlohmann::ordered_json to_json(const GpuProbe& probe);

} // namespace qm::upscaler
