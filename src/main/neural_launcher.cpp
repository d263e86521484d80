// realesrgan-ncnn-vulkan: the neural upscaler as the application starts it.
// It checks the model and hands the unchanged command line to the Real-ESRGAN
// build we ship (upscayl-bin), which lives in the resource directory.
//
// Why the check: upscayl-bin ends with status 0 and writes an all-black
// picture when the model named by "-n" has no files in the folder given by
// "-m". The application would then deliver that black picture as a finished
// graphics-card run. Here a missing model file ends the run with status 1 and
// a line on standard error, so the application reports the failure and falls
// back to the processor. Everything else (help with "-h", the enlarging, the
// program's own errors and exit status) is upscayl-bin's: it replaces this
// process.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef QM_RESOURCE_FOLDER
#error "QM_RESOURCE_FOLDER names the folder under <prefix>/lib that holds the program"
#endif

namespace {

constexpr std::string_view program_name = "upscayl-bin";

void print_error(const std::string& text) {
    const std::string line = "realesrgan-ncnn-vulkan: " + text + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::string parent_folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string join(const std::string& folder, std::string_view name) {
    if (!folder.empty() && folder.back() == '/')
        return folder + std::string(name);
    return folder + "/" + std::string(name);
}

// The folder of this executable, as the kernel names it.
std::string own_folder() {
    std::vector<char> buffer(4096);
    for (;;) {
        const auto length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length < 0)
            return ".";
        if (static_cast<std::size_t>(length) < buffer.size())
            return parent_folder(std::string(buffer.data(), static_cast<std::size_t>(length)));
        buffer.resize(buffer.size() * 2);
    }
}

// The application's resource directory seen from its executables' folder:
// <prefix>/lib/<folder> for an installed "bin", the folder itself in a build
// tree.
std::string resource_folder(const std::string& executable_folder) {
    const auto slash = executable_folder.find_last_of('/');
    const std::string_view last = slash == std::string::npos
                                      ? std::string_view(executable_folder)
                                      : std::string_view(executable_folder).substr(slash + 1);
    if (last != "bin")
        return executable_folder;
    return join(join(parent_folder(executable_folder), "lib"), QM_RESOURCE_FOLDER);
}

bool is_readable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

// The value following the last occurrence of `option`, as the program's own
// option reading takes it.
const char* option_value(int argc, char** argv, std::string_view option) {
    const char* value = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == option)
            value = argv[++i];
    }
    return value;
}

} // namespace

int main(int argc, char** argv) {
    // The model check needs both the name and the folder; a command line
    // without them (help, the program's defaults) goes through untouched.
    const char* model = option_value(argc, argv, "-n");
    const char* models_folder = option_value(argc, argv, "-m");
    if (model && models_folder) {
        for (std::string_view extension : {".param", ".bin"}) {
            const std::string file =
                join(models_folder, std::string(model) + std::string(extension));
            if (!is_readable_file(file)) {
                print_error("model file not found: " + file);
                return 1;
            }
        }
    }

    const std::string program = join(resource_folder(own_folder()), program_name);
    std::vector<char*> arguments{const_cast<char*>(program.c_str())};
    if (argc > 1)
        arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
    print_error("cannot start " + program + ": " + std::strerror(errno));
    return 127;
}
