// Shows a file or folder in the desktop's file manager: the file selected in
// its folder, a folder opened. First through the standard interface
// org.freedesktop.FileManager1 on the session bus (ShowItems for a file,
// ShowFolders for a folder); when no file manager answers there, the folder
// is opened with the desktop's default application for folders.
//
// Errors are texts: "not found: {path}" for a path that does not exist, or
// the launcher's own description when neither way works. Any thread; blocks
// for as long as the file manager takes to answer (at most a few seconds).
#pragma once

#include "common/result.hpp"

#include <string>

namespace qm::platform {

// The bus name, object and interface the file manager is asked on.
inline constexpr const char* file_manager_bus_name = "org.freedesktop.FileManager1";
inline constexpr const char* file_manager_object = "/org/freedesktop/FileManager1";

Result<void> show_in_folder(const std::string& path);

} // namespace qm::platform
