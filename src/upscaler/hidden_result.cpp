/*
 * Checks, before deleting anything, that a path sits directly in HOME, has the prefix followed by
 * at least one more character and names a regular file; every other shape gets the same refusal
 * text.
 */
#include "upscaler/hidden_result.hpp"

#include "common/os_error.hpp"
#include "imaging/file_io.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::upscaler {

Result<void> discard_hidden_result(const platform::AppHandle& app, const std::string& path) {
    const auto refused = make_error("not a hidden result: " + path);
    auto home = app.environment_variable("HOME");
    if (!home || home->empty())
        return refused;
    std::string dir = *home;
    // Trailing slashes are dropped so that HOME "/home/u/" matches parent "/home/u"; a HOME of "/"
    // is kept as it is.
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return refused;
    std::string parent = path.substr(0, slash);
    if (parent.empty())
        parent = "/";
    const std::string name = path.substr(slash + 1);
    if (parent != dir || name.rfind(hidden_result_prefix, 0) != 0 ||
        name.size() == hidden_result_prefix.size() || name.find('\0') != std::string::npos)
        return refused;

    struct stat info {};
    // lstat does not follow a link, so a link at the path fails the regular-file test below; a
    // file that is already gone counts as success.
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? Result<void>{} : make_error(os_error_text(errno));
    if (!S_ISREG(info.st_mode))
        return refused;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return make_error(os_error_text(errno));
    return {};
}

} // namespace qm::upscaler
