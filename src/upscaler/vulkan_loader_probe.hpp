// Asking Vulkan itself which devices it offers: the loader (libvulkan.so.1)
// is opened at run time in a short-lived child process, which creates an
// instance, lists the physical devices and writes their types back through a
// pipe. A broken driver can crash or hang whoever loads it, so the window and
// the engine never load one themselves: a child that crashes or does not
// answer in time is killed and the answer is "unknown".
//
// Mesa's software Vulkan (llvmpipe/lavapipe) lists its device with the CPU
// type; the neural upscaler would run on the processor there, hundreds of
// times slower than the CPU path, so such a device is never graphics support.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qm::upscaler {

enum class VulkanLoaderAnswer {
    no_loader, // the library cannot be loaded: the tool-based rules decide
    unknown,   // the child crashed, hung or answered nonsense: the same
    no_device, // the loader works but offers no device (or no instance)
    cpu_only,  // every device it lists is of the CPU type
    has_gpu,   // at least one device of another type
};

struct VulkanLoaderSettings {
    std::string library = "libvulkan.so.1";
    std::chrono::milliseconds timeout{5000};
};

// The device type numbers as Vulkan defines them (VkPhysicalDeviceType).
inline constexpr int vulkan_device_type_cpu = 4;

// The answer for a list of device types as the loader reported them. Pure.
VulkanLoaderAnswer classify_device_types(const std::vector<int>& types);

// Runs the child with `environment` ("NAME=value" entries) as the loader's
// environment (it reads VK_ICD_FILENAMES, VK_DRIVER_FILES and the XDG folders
// from there). Never fails; blocks the calling thread for at most the
// timeout (plus the kill). Any thread.
VulkanLoaderAnswer ask_vulkan_loader(const std::vector<std::string>& environment,
                                     const VulkanLoaderSettings& settings = {});

} // namespace qm::upscaler
