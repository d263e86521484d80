// File-read scope: entries are kept in resolved form and matched component by
// component, which is exactly what the glob patterns "{folder}/**" and
// "{folder}/*" say under the rules in the header, without having to escape
// folder names that happen to hold glob characters.
#include "shell/file_scope.hpp"

#include "common/os_error.hpp"

#include <gio/gunixinputstream.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qm::shell {
namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

// What is left of `path` below `folder`, when `path` lies strictly below it.
std::optional<std::string_view> below(std::string_view path, std::string_view folder) {
    // The root folder "/" is kept as "" so that "{folder}/" is always the
    // prefix to look for.
    if (path.size() <= folder.size() + 1 || path[folder.size()] != '/')
        return std::nullopt;
    if (!equal_ignoring_ascii_case(path.substr(0, folder.size()), folder))
        return std::nullopt;
    return path.substr(folder.size() + 1);
}

// True when every component of `rest` could be matched by a wildcard: not
// empty, not starting with "." (which also rules out "." and "..").
bool wildcard_components(std::string_view rest, bool single_component) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = rest.find('/', start);
        const std::string_view component =
            rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start);
        if (component.empty() || component.front() == '.')
            return false;
        if (slash == std::string_view::npos)
            return true;
        if (single_component)
            return false;
        start = slash + 1;
    }
}

// "/" is stored as "" (see below()); any other path loses a trailing "/".
std::string entry_form(std::string path) {
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// The real path of an open descriptor, as the kernel names it.
std::optional<std::string> descriptor_path(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 4096> buffer{};
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size())
        return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

} // namespace

std::string scope_refusal_message(std::string_view path) {
    std::string message = "path not allowed on the configured scope: ";
    message += path;
    return message;
}

std::optional<std::string> resolve_path(const std::string& path) {
    if (path.empty() || path.front() != '/')
        return std::nullopt;
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
    if (error)
        return std::nullopt;
    std::string text = resolved.string();
    if (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::vector<std::optional<std::string>> resolve_scope_folders(std::string_view identifier) {
    auto optional_text = [](const char* text) -> std::optional<std::string> {
        if (text == nullptr || *text == '\0')
            return std::nullopt;
        return std::string(text);
    };
    std::vector<std::optional<std::string>> folders;
    folders.push_back(optional_text(g_get_tmp_dir()));
    const char* data_home = g_get_user_data_dir();
    if (data_home && *data_home && !identifier.empty())
        folders.push_back(std::string(data_home) + "/" + std::string(identifier));
    else
        folders.push_back(std::nullopt);
    folders.push_back(optional_text(g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS)));
    folders.push_back(optional_text(g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)));
    folders.push_back(optional_text(g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP)));
    folders.push_back(optional_text(g_get_home_dir()));
    return folders;
}

FileScope FileScope::from_folders(const std::vector<std::optional<std::string>>& folders) {
    FileScope scope;
    for (const auto& folder : folders) {
        if (!folder)
            continue;
        // A folder that does not exist yet (the data folder before the first
        // run) still resolves by its text.
        auto resolved = resolve_path(*folder);
        if (!resolved)
            continue;
        scope.m_entries.push_back({ScopeEntry::Kind::recursive, entry_form(std::move(*resolved))});
    }
    return scope;
}

FileScope FileScope::for_application(std::string_view identifier) {
    return from_folders(resolve_scope_folders(identifier));
}

bool FileScope::matches(std::string_view resolved_path) const {
    for (const auto& entry : m_entries) {
        switch (entry.kind) {
        case ScopeEntry::Kind::exact:
            if (equal_ignoring_ascii_case(entry_form(std::string(resolved_path)), entry.path) &&
                !resolved_path.empty())
                return true;
            break;
        case ScopeEntry::Kind::direct_entries:
        case ScopeEntry::Kind::recursive: {
            const auto rest = below(resolved_path, entry.path);
            if (rest && wildcard_components(*rest, entry.kind == ScopeEntry::Kind::direct_entries))
                return true;
            break;
        }
        }
    }
    return false;
}

bool FileScope::allows(const std::string& path) const {
    const auto resolved = resolve_path(path);
    return resolved && matches(*resolved);
}

void FileScope::add_dropped(const std::string& path) {
    const auto resolved = resolve_path(path);
    if (!resolved)
        return;
    struct stat info {};
    if (::stat(resolved->c_str(), &info) != 0)
        return;
    if (S_ISREG(info.st_mode)) {
        m_entries.push_back({ScopeEntry::Kind::exact, entry_form(*resolved)});
        return;
    }
    m_entries.push_back({ScopeEntry::Kind::exact, entry_form(*resolved)});
    m_entries.push_back({ScopeEntry::Kind::direct_entries, entry_form(*resolved)});
}

Result<OpenedFile> FileScope::open_for_reading(const std::string& path) const {
    const auto resolved = resolve_path(path);
    if (!resolved || !matches(*resolved))
        return make_error(scope_refusal_message(path));

    // The resolved path holds no links, so O_NOFOLLOW only bites when one was
    // swapped in since; O_NONBLOCK keeps a FIFO from holding the main thread.
    const int fd =
        ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            return make_error(scope_refusal_message(path));
        return make_error(os_error_text(error));
    }
    // From here the stream owns the descriptor.
    auto stream = platform::GObjectRef<GInputStream>::adopt(g_unix_input_stream_new(fd, TRUE));

    const auto real = descriptor_path(fd);
    if (!real || !matches(*real))
        return make_error(scope_refusal_message(path));
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return make_error(os_error_text(errno));
    if (S_ISDIR(info.st_mode))
        return make_error(os_error_text(EISDIR));
    if (!S_ISREG(info.st_mode))
        return make_error("not a regular file: " + path);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return OpenedFile{std::move(stream), static_cast<std::uint64_t>(info.st_size), *real};
}

} // namespace qm::shell
