// Building the application handle from the running process, and the folder
// rules derived from the executable's path.
#include "platform/app_handle.hpp"

#include "common/os_error.hpp"
#include "platform/glib_handles.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

// The process environment as "NAME=value" strings ending in a null pointer; from_current_process
// copies it once, so later changes to the environment do not reach the handle.
extern char** environ;

namespace qm::platform {

// The state that every copy of a handle shares, never changed once built. The executable starts as
// an error, so a record whose path was never filled makes executable_path fail rather than return
// an empty path.
struct AppHandle::Record {
    Result<std::string> executable = make_error("executable path not recorded");
    EnvironmentRecord environment;
};

namespace {

// readlink neither ends the text with a NUL nor reports truncation. A length equal to the buffer
// size may be cut short, so the buffer doubles (256, 512, …) until the length comes back smaller.
Result<std::string> read_self_exe() {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return make_error(os_error_text(errno));
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2); // possibly truncated: try again larger
    }
}

// The arguments are NUL-separated. "a\0b\0" yields {"a", "b"}: the trailing NUL ends the loop
// without an empty entry. A last argument without a NUL is still taken whole. An unreadable file
// yields no arguments.
std::vector<std::string> read_cmdline() {
    // /proc reports a size of 0; GLib then reads up to the end.
    gchar* contents = nullptr;
    gsize length = 0;
    if (!g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr))
        return {};
    const GCharPtr owned(contents);
    const std::string_view all(contents, length);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string_view::npos)
            end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

// Only an exact name followed by '=' matches, so looking up "PATH" skips "PATHEXT=…". The size
// check keeps entry[name.size()] in range, "NAME=" gives an empty value, and the first match wins.
std::optional<std::string> lookup(const std::vector<std::string>& variables,
                                  std::string_view name) {
    for (const auto& entry : variables) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

EnvironmentRecord make_environment(std::vector<std::string> variables,
                                   std::vector<std::string> args) {
    EnvironmentRecord env;
    env.appimage = lookup(variables, "APPIMAGE");
    env.appdir = lookup(variables, "APPDIR");
    env.args = std::move(args);
    env.variables = std::move(variables);
    return env;
}

// Parent of a path, as text: "/usr/bin/x" → "/usr/bin", "/x" → "/". A path
// without any "/" has no parent folder.
std::optional<std::string> parent_folder(const std::string& path) {
    std::string_view p = path;
    // Trailing slashes are dropped first, so "/usr/bin/" gives "/usr" like "/usr/bin" does.
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    const std::size_t slash = p.rfind('/');
    if (slash == std::string_view::npos || p == "/")
        return std::nullopt;
    if (slash == 0)
        return std::string("/");
    std::string_view parent = p.substr(0, slash);
    // Repeated slashes before the last component are collapsed: "/a//b" gives "/a".
    while (parent.size() > 1 && parent.back() == '/')
        parent.remove_suffix(1);
    return std::string(parent);
}

// "/usr/bin" gives "bin"; a path without "/" is returned whole.
std::string_view last_component(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

AppHandle::AppHandle(std::shared_ptr<const Record> record) : m_record(std::move(record)) {}

// The environment is copied before anything else runs here; a null environ leaves no variables.
AppHandle AppHandle::from_current_process() {
    std::vector<std::string> variables;
    for (char** entry = environ; entry && *entry; ++entry)
        variables.emplace_back(*entry);
    auto record = std::make_shared<Record>();
    record->executable = read_self_exe();
    record->environment = make_environment(std::move(variables), read_cmdline());
    return AppHandle(std::move(record));
}

AppHandle AppHandle::for_executable(std::string executable_path, std::vector<std::string> variables,
                                    std::vector<std::string> args) {
    auto record = std::make_shared<Record>();
    record->executable = std::move(executable_path);
    record->environment = make_environment(std::move(variables), std::move(args));
    return AppHandle(std::move(record));
}

AppHandle AppHandle::without_executable(std::string reason, std::vector<std::string> variables) {
    auto record = std::make_shared<Record>();
    record->executable = make_error(std::move(reason));
    record->environment = make_environment(std::move(variables), {});
    return AppHandle(std::move(record));
}

Result<std::string> AppHandle::executable_path() const {
    return m_record->executable;
}

Result<std::string> AppHandle::executable_dir() const {
    // The failure recorded at start is passed on with its own text.
    if (!m_record->executable)
        return make_error(m_record->executable.error());
    const std::string& exe = *m_record->executable;
    auto parent = parent_folder(exe);
    if (!parent)
        return make_error("executable path has no parent folder: " + exe);
    return *parent;
}

Result<std::string> AppHandle::resource_dir() const {
    auto dir = executable_dir();
    if (!dir)
        return dir;
    // Example: executable "/usr/bin/x" gives folder "/usr/bin", prefix "/usr" and
    // "/usr/lib/quillmere-upscaler". For "/bin/x" the prefix "/" already ends in a slash, which
    // gives "/lib/quillmere-upscaler".
    if (last_component(*dir) == "bin") {
        if (auto prefix = parent_folder(*dir)) {
            std::string out = *prefix;
            if (out.back() != '/')
                out += '/';
            return out + "lib/" + std::string(resource_folder_name);
        }
    }
    // Any folder not named "bin" is taken as a build folder and serves as its own resource
    // directory.
    return dir;
}

const EnvironmentRecord& AppHandle::environment() const {
    return m_record->environment;
}

std::optional<std::string> AppHandle::environment_variable(std::string_view name) const {
    return lookup(m_record->environment.variables, name);
}

} // namespace qm::platform
