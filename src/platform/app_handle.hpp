// The application handle: what the shell recorded about the running program
// when it started (the executable's path, the process environment with
// APPIMAGE and APPDIR, the command-line arguments), and the folders derived
// from it. It is an immutable value that shares its record, so any thread may
// copy it, keep it and read it at the same time as others.
#pragma once

#include "common/result.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// The environment record. `variables` is the whole environment at start as
// "NAME=value" entries, in the order the process had them: side programs
// inherit exactly this, and bare program names are looked up through its PATH.
struct EnvironmentRecord {
    std::optional<std::string> appimage; // APPIMAGE, when set
    std::optional<std::string> appdir;   // APPDIR, when set
    std::vector<std::string> args;       // argv, program name first
    std::vector<std::string> variables;
};

// Name of the resource folder under <prefix>/lib for an installed copy.
inline constexpr std::string_view resource_folder_name = "quillmere-upscaler";

class AppHandle {
public:
    // The running process: the executable from /proc/self/exe, the environment
    // from environ, the arguments from /proc/self/cmdline. Never fails; what
    // cannot be read is recorded as a failure and reported by the accessors.
    // Any thread, but call it once at start, before anything changes the
    // environment.
    static AppHandle from_current_process();

    // A handle for tests and tools: the given executable path (it need not
    // exist) and environment entries ("NAME=value"); APPIMAGE and APPDIR are
    // taken from the entries.
    static AppHandle for_executable(std::string executable_path, std::vector<std::string> variables,
                                    std::vector<std::string> args = {});
    // A handle whose executable path could not be determined, with the reason.
    static AppHandle without_executable(std::string reason, std::vector<std::string> variables);

    // The executable's full path as recorded at start.
    Result<std::string> executable_path() const;
    // The folder holding the executable; fails when the path is unknown or has
    // no parent folder.
    Result<std::string> executable_dir() const;
    // <prefix>/lib/quillmere-upscaler when the executable lies in <prefix>/bin
    // (an installed copy), otherwise the executable's own folder (a build
    // folder). Fails when the executable's folder cannot be determined.
    Result<std::string> resource_dir() const;

    const EnvironmentRecord& environment() const;
    // The value of one recorded variable (the first entry with that name).
    std::optional<std::string> environment_variable(std::string_view name) const;

private:
    struct Record;
    explicit AppHandle(std::shared_ptr<const Record> record);
    std::shared_ptr<const Record> m_record;
};

} // namespace qm::platform
