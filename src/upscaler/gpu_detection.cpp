// detect_gpu and probe_gpu: the order of the tool runs and what each outcome
// means. The text rules live in gpu_tool_output.cpp.
#include "upscaler/gpu_detection.hpp"

#include "platform/glib_handles.hpp"
#include "platform/process_runner.hpp"
#include "upscaler/gpu_tool_output.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>

namespace qm::upscaler {
namespace {

// Outcome of one tool run: nothing when it did not start.
std::optional<platform::ProcessOutput> run_tool(const platform::AppHandle& app,
                                                const std::string& name,
                                                const std::vector<std::string>& args,
                                                const GpuDetectionSettings& settings) {
    // The bounded run kills a tool that outlives settings.tool_timeout; a tool that cannot be
    // started comes back as an error here and is turned into an empty answer.
    auto run = platform::run_process_bounded(app, name, args, settings.tool_timeout);
    if (!run)
        return std::nullopt; // not installed or not executable: a quiet failed step
    return std::move(run).value();
}

// A tool that timed out has been killed and never counts as succeeded.
bool succeeded(const std::optional<platform::ProcessOutput>& run) {
    // The optional is checked first because an unstarted run has no output to look at; a killed
    // run fails even if its recorded exit status would pass.
    return run && !run->timed_out && run->succeeded();
}

// A folder counts when it has at least one real entry; one that cannot be opened counts as empty.
bool directory_counts(const std::string& path) {
    platform::DirPtr dir(::opendir(path.c_str()));
    if (!dir)
        return false;
    for (;;) {
        // readdir gives null both at the end of the listing and on an error, so errno is cleared
        // before each call; only a nonzero errno after a null marks the error, which counts as
        // true.
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry)
            return errno != 0; // end of listing, or an error that counts
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        return true;
    }
}

// The loader gave an answer of its own: no tool is asked about Vulkan.
bool vulkan_known(VulkanLoaderAnswer answer) {
    // has_gpu, no_device and cpu_only are the loader's own verdicts; only no_loader and unknown
    // leave the decision to the tools.
    return answer != VulkanLoaderAnswer::no_loader && answer != VulkanLoaderAnswer::unknown;
}

} // namespace

VulkanLoaderAnswer ask_vulkan_loader(const platform::AppHandle& app,
                                     const GpuDetectionSettings& settings) {
    if (!settings.vulkan_loader)
        return VulkanLoaderAnswer::no_loader;
    // A copy is taken so that the environment override does not change the caller's settings.
    VulkanLoaderSettings loader = *settings.vulkan_loader;
    if (auto chosen = app.environment_variable("QM_VULKAN_LOADER")) {
        // A variable that is set but empty turns the loader off, so the tool rules decide; a
        // non-empty value replaces only the library to load.
        if (chosen->empty())
            return VulkanLoaderAnswer::no_loader;
        loader.library = *chosen;
    }
    // The loader is asked under the handle's recorded environment, not the process's own.
    return ask_vulkan_loader(app.environment().variables, loader);
}

bool any_icd_directory_counts(const std::vector<std::string>& directories) {
    for (const auto& dir : directories)
        if (directory_counts(dir))
            return true;
    return false;
}

GpuInfo detect_gpu(const platform::AppHandle& app, const GpuDetectionSettings& settings) {
    GpuInfo info;

    const auto nvidia =
        run_tool(app, "nvidia-smi",
                 {"--query-gpu=name,memory.total", "--format=csv,noheader,nounits"}, settings);
    if (succeeded(nvidia)) {
        // A successful run whose first line is blank leaves has_cuda false, and gpu_name and
        // vram_mb unset.
        if (auto gpu = parse_nvidia_query_output(nvidia->stdout_text)) {
            info.has_cuda = true;
            info.gpu_name = std::move(gpu->name);
            info.vram_mb = gpu->vram_mb;
        }
    }

    const auto loader = ask_vulkan_loader(app, settings);
    // vulkaninfo runs only when the loader had no verdict, so a known answer costs no second tool
    // run.
    const auto vulkan =
        vulkan_known(loader) ? std::nullopt : run_tool(app, "vulkaninfo", {"--summary"}, settings);
    // The loader is checked first, then vulkaninfo, then the driver folders. If vulkaninfo
    // succeeds but no device type can be read, classify returns unknown, which is not cpu_only, so
    // has_vulkan becomes true.
    if (vulkan_known(loader))
        info.has_vulkan = loader == VulkanLoaderAnswer::has_gpu;
    else if (succeeded(vulkan))
        info.has_vulkan =
            classify_vulkan_devices(vulkan->stdout_text) != VulkanDeviceKinds::cpu_only;
    else
        info.has_vulkan = any_icd_directory_counts(settings.icd_directories);

    // CUDA is preferred over Vulkan, and Vulkan over the processor.
    info.recommended_engine = info.has_cuda ? "cuda" : info.has_vulkan ? "vulkan" : "cpu";
    return info;
}

GpuProbe probe_gpu(const platform::AppHandle& app, const GpuDetectionSettings& settings) {
    const GpuProbe vulkan_gpu{true, "Vulkan GPU", "vulkan"};
    const GpuProbe cpu_only{};

    const auto nvidia =
        run_tool(app, "nvidia-smi", {"--query-gpu=name", "--format=csv,noheader"}, settings);
    if (succeeded(nvidia)) {
        // The whole standard output is trimmed only at its ends, so several GPUs give a name with
        // line feeds inside it; output that is all white space falls through to the Vulkan checks.
        const auto names = trim_unicode_space(nvidia->stdout_text);
        if (!names.empty())
            return GpuProbe{true, std::string(names), "cuda"};
    }

    switch (ask_vulkan_loader(app, settings)) {
    case VulkanLoaderAnswer::has_gpu:
        return vulkan_gpu;
    // A loader that lists no device and one that lists only processor devices both mean no
    // graphics, and no tool is asked.
    case VulkanLoaderAnswer::no_device:
    case VulkanLoaderAnswer::cpu_only:
        return cpu_only;
    case VulkanLoaderAnswer::no_loader:
    case VulkanLoaderAnswer::unknown:
        break;
    }

    const auto vulkan = run_tool(app, "vulkaninfo", {"--summary"}, settings);
    // A successful vulkaninfo answers for good: only a cpu_only reading gives CPU, and an unknown
    // reading counts as a GPU.
    if (succeeded(vulkan)) {
        if (classify_vulkan_devices(vulkan->stdout_text) == VulkanDeviceKinds::cpu_only)
            return cpu_only;
        return vulkan_gpu;
    }

    // The neural program counts as a sign of Vulkan when it exits successfully, or when it fails
    // but writes something to standard error; a run that did not start or timed out does not
    // count.
    const auto upscaler = run_tool(app, "realesrgan-ncnn-vulkan", {"-h"}, settings);
    if (upscaler && !upscaler->timed_out &&
        (upscaler->succeeded() || !upscaler->stderr_text.empty()))
        return vulkan_gpu;

    return cpu_only;
}

nlohmann::ordered_json to_json(const GpuInfo& info) {
    nlohmann::ordered_json j;
    j["has_cuda"] = info.has_cuda;
    j["has_vulkan"] = info.has_vulkan;
    // An absent optional becomes JSON null rather than a missing key.
    j["gpu_name"] = info.gpu_name ? nlohmann::ordered_json(*info.gpu_name) : nullptr;
    j["vram_mb"] = info.vram_mb ? nlohmann::ordered_json(*info.vram_mb) : nullptr;
    j["recommended_engine"] = info.recommended_engine;
    return j;
}

nlohmann::ordered_json to_json(const GpuProbe& probe) {
    nlohmann::ordered_json j;
    j["available"] = probe.available;
    j["name"] = probe.name;
    j["mode"] = probe.mode;
    return j;
}

} // namespace qm::upscaler
