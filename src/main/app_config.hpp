// The application's constant configuration: identity, the one window, the
// content policy, the packaging icons and the side program. Nothing here is
// read from a file, an option or the environment; it changes only with the
// program.
#pragma once

#include "shell/shell_config.hpp"

#include <array>
#include <string_view>

// The project's version (project() in the top CMakeLists.txt), given by the
// build to everything that links quillmere::app.
#ifndef QM_VERSION
#error "QM_VERSION is defined by the build (src/main/CMakeLists.txt)"
#endif

namespace qm::app {

inline constexpr std::string_view product_name = "Quillmere Upscaler";
inline constexpr std::string_view version = QM_VERSION;
// Names the application's data folder (local storage, the $APPDATA scope).
inline constexpr std::string_view identifier = "com.quillmere.upscaler";

// Used only when the application is packaged.
inline constexpr std::array<std::string_view, 5> packaging_icons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
    "icons/icon.icns", "icons/icon.ico",
};

// Shipped beside the executable; the neural engine resolves and runs it.
inline constexpr std::string_view side_program = "binaries/realesrgan-ncnn-vulkan";

inline constexpr std::string_view window_label = "main";
inline constexpr int window_width = 900;
inline constexpr int window_height = 700;
inline constexpr int window_min_width = 720;
inline constexpr int window_min_height = 560;

// The page's content policy without script-src, which the shell adds with the
// inline script's hash. "asset:" names the shell's asset scheme, which nothing
// serves; its local-host form (an http:// address) is left out on purpose, as
// it would allow a request to the loopback interface.
inline constexpr std::array<std::string_view, 4> policy_directives = {
    "default-src 'self'",
    "img-src 'self' data: blob: asset:",
    "style-src 'self' 'unsafe-inline'",
    "connect-src 'self'",
};

// Software painting: measured under Xvfb it starts as fast and keeps the
// application's processes well below the memory of the accelerated path.
inline constexpr shell::HardwareAcceleration acceleration = shell::HardwareAcceleration::never;

// The whole record the shell starts with, the embedded page and the window
// icon included.
shell::ShellConfig make_shell_config();

} // namespace qm::app
