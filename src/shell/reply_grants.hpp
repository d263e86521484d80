// Which files a command's answer makes readable by the page. The page shows
// what the user picked in the open chooser and the finished single result,
// so those paths join the file-read scope exactly as a dropped file does,
// before the answer reaches the page. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

// The paths a successful answer of `command` (its JSON text) hands to the
// page for reading: every path of open_files_dialog, and output_path of an
// upscale_image result that succeeded. Nothing for other commands or for an
// answer that does not parse.
std::vector<std::string> readable_paths_in_answer(std::string_view command,
                                                  std::string_view result_json);

} // namespace qm::shell
