// The window's single-image result waits, hidden in the home folder as
// ".qm_upscaler_tmp_<ms>.<ext>", until the user saves a copy of it. The page
// removes it when it is superseded (a new run, a reset, closing the window);
// only files of exactly that kind can be removed this way.
#pragma once

#include "common/result.hpp"
#include "platform/app_handle.hpp"

#include <string>
#include <string_view>

namespace qm::upscaler {

inline constexpr std::string_view hidden_result_prefix = ".qm_upscaler_tmp_";

// Removes `path` when it names a regular file (not a link) directly in the
// home folder (HOME of the handle's environment) whose name starts with the
// prefix. A file that is already gone is fine. Errors: "not a hidden result:
// {path}", or the operating system's text. Any thread.
Result<void> discard_hidden_result(const platform::AppHandle& app, const std::string& path);

} // namespace qm::upscaler
