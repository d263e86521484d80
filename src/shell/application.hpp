// The application's life: open the display, record the environment, build
// the one window, run the event loop until the window is closed.
#pragma once

#include "shell/shell_config.hpp"

#include <string_view>

namespace qm::shell {

// Exit statuses of the process.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 101;

// Runs the whole application on the calling (main) thread and returns the
// process's exit status:
//   - the display cannot be opened: the toolkit's own message on the standard
//     error stream, exit_failed;
//   - building the window fails: "Error running {product}: {cause}" there,
//     exit_failed;
//   - otherwise exit_ok once the window has been closed.
// `argc`/`argv` go to the toolkit (which may take its own options out).
int run_application(int& argc, char**& argv, ShellConfig config, CommandHandler handler);

} // namespace qm::shell
