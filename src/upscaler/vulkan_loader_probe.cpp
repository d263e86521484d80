// The child's side uses only what a freshly forked process may safely do
// before its own work: no locks held by other threads of the parent are
// needed until dlopen, and a child stuck on one is killed by the timeout.
// The Vulkan types are declared here (no development headers are needed):
// only the first fields of VkPhysicalDeviceProperties are read, whose layout
// the Vulkan ABI fixes.
#include "upscaler/vulkan_loader_probe.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qm::upscaler {
namespace {

// Minimal Vulkan 1.0 declarations.
using VkInstance = struct VkInstance_T*;
using VkPhysicalDevice = struct VkPhysicalDevice_T*;
using VkResult = std::int32_t;
using PFN_vkVoidFunction = void (*)();
using PFN_vkGetInstanceProcAddr = PFN_vkVoidFunction (*)(VkInstance, const char*);

struct VkApplicationInfo {
    std::int32_t sType; // VK_STRUCTURE_TYPE_APPLICATION_INFO = 0
    const void* pNext;
    const char* pApplicationName;
    std::uint32_t applicationVersion;
    const char* pEngineName;
    std::uint32_t engineVersion;
    std::uint32_t apiVersion;
};

struct VkInstanceCreateInfo {
    std::int32_t sType; // VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO = 1
    const void* pNext;
    std::uint32_t flags;
    const VkApplicationInfo* pApplicationInfo;
    std::uint32_t enabledLayerCount;
    const char* const* ppEnabledLayerNames;
    std::uint32_t enabledExtensionCount;
    const char* const* ppEnabledExtensionNames;
};

using PFN_vkCreateInstance = VkResult (*)(const VkInstanceCreateInfo*, const void*, VkInstance*);
using PFN_vkDestroyInstance = void (*)(VkInstance, const void*);
using PFN_vkEnumeratePhysicalDevices = VkResult (*)(VkInstance, std::uint32_t*, VkPhysicalDevice*);
using PFN_vkGetPhysicalDeviceProperties = void (*)(VkPhysicalDevice, void*);

// VkPhysicalDeviceProperties is 824 bytes; deviceType follows four uint32_t.
constexpr std::size_t properties_buffer = 4096;
constexpr std::size_t device_type_offset = 16;
constexpr std::uint32_t max_devices = 16;

// Child exit codes; the device types come through the pipe.
constexpr int child_listed = 0;
constexpr int child_no_loader = 10;
constexpr int child_no_instance = 11;

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

[[noreturn]] void child_main(int out, const char* library) {
    void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        ::_exit(child_no_loader);
    auto get_proc =
        reinterpret_cast<PFN_vkGetInstanceProcAddr>(::dlsym(lib, "vkGetInstanceProcAddr"));
    if (!get_proc)
        ::_exit(child_no_loader);
    auto create = reinterpret_cast<PFN_vkCreateInstance>(get_proc(nullptr, "vkCreateInstance"));
    if (!create)
        ::_exit(child_no_loader);

    const VkApplicationInfo app{0, nullptr, "quillmere-gpu-probe", 1, nullptr, 0, 1u << 22};
    const VkInstanceCreateInfo info{1, nullptr, 0, &app, 0, nullptr, 0, nullptr};
    VkInstance instance = nullptr;
    if (create(&info, nullptr, &instance) != 0 || !instance)
        ::_exit(child_no_instance);

    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
        get_proc(instance, "vkEnumeratePhysicalDevices"));
    auto properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(
        get_proc(instance, "vkGetPhysicalDeviceProperties"));
    if (!enumerate || !properties)
        ::_exit(child_no_instance);
    std::uint32_t count = max_devices;
    VkPhysicalDevice devices[max_devices] = {};
    const VkResult listed = enumerate(instance, &count, devices);
    if (listed < 0)
        ::_exit(child_no_instance);
    for (std::uint32_t i = 0; i < count && i < max_devices; ++i) {
        alignas(8) unsigned char buffer[properties_buffer] = {};
        properties(devices[i], buffer);
        std::uint32_t type = 0;
        std::memcpy(&type, buffer + device_type_offset, sizeof type);
        const char digit = static_cast<char>('0' + std::min<std::uint32_t>(type, 9));
        write_all(out, &digit, 1);
    }
    // Leaving without destroying the instance: the process ends now, and a
    // driver's teardown is one more place for it to hang.
    ::_exit(child_listed);
}

// Reads what the child writes until it closes the pipe or the deadline passes.
bool read_until_closed(int fd, std::string& into, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[64];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return true;
        into.append(chunk, static_cast<std::size_t>(n));
        if (into.size() > 4 * max_devices)
            return false;
    }
}

} // namespace

VulkanLoaderAnswer classify_device_types(const std::vector<int>& types) {
    if (types.empty())
        return VulkanLoaderAnswer::no_device;
    const bool all_cpu =
        std::all_of(types.begin(), types.end(), [](int t) { return t == vulkan_device_type_cpu; });
    return all_cpu ? VulkanLoaderAnswer::cpu_only : VulkanLoaderAnswer::has_gpu;
}

VulkanLoaderAnswer ask_vulkan_loader(const std::vector<std::string>& environment,
                                     const VulkanLoaderSettings& settings) {
    // Everything the child needs is made before the fork.
    std::vector<char*> env;
    env.reserve(environment.size() + 1);
    for (const auto& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        if (devnull >= 0)
            ::close(devnull);
        return VulkanLoaderAnswer::unknown;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::setpgid(0, 0);    // drivers may start helpers: the kill takes them too
        if (devnull >= 0) { // a driver's chatter is not ours to show
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        environ = env.data();
        child_main(fds[1], settings.library.c_str());
    }
    ::close(fds[1]);
    if (devnull >= 0)
        ::close(devnull);
    if (pid < 0) {
        ::close(fds[0]);
        return VulkanLoaderAnswer::unknown;
    }
    ::setpgid(pid, pid); // also from here, so the group exists before any kill

    std::string types;
    const bool complete =
        read_until_closed(fds[0], types, std::chrono::steady_clock::now() + settings.timeout);
    ::close(fds[0]);
    if (!complete)
        ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!complete)
        ::kill(-pid, SIGKILL); // helpers the driver left behind
    if (!complete || !WIFEXITED(status))
        return VulkanLoaderAnswer::unknown;

    switch (WEXITSTATUS(status)) {
    case child_no_loader:
        return VulkanLoaderAnswer::no_loader;
    case child_no_instance:
        return VulkanLoaderAnswer::no_device;
    case child_listed: {
        std::vector<int> list;
        for (char c : types)
            list.push_back(c - '0');
        return classify_device_types(list);
    }
    default:
        return VulkanLoaderAnswer::unknown;
    }
}

} // namespace qm::upscaler
