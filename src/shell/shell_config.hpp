// What the window shell is started with: the application's identity, the one
// window's settings, the embedded page and its content policy, the window
// icon and the web view's hardware acceleration, and the single command
// handler. Plain values; the program builds one constant record of them.
#pragma once

#include "platform/app_handle.hpp"
#include "platform/invocation.hpp"
#include "shell/content_policy.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qm::shell {

// The colour the window shows before the page's first paint: the page's own
// background, so no light flash precedes the dark page.
struct WindowBackground {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
};

struct WindowSettings {
    std::string label; // the window's name among the application's windows
    std::string title;
    int width = 0; // initial inner size, logical pixels
    int height = 0;
    int min_width = 0; // minimum inner size
    int min_height = 0;
    bool resizable = true;
    bool decorated = true;
    bool centred = true; // placed in the middle of the screen when created
    WindowBackground background{0x06, 0x08, 0x10};
};

enum class HardwareAcceleration : std::uint8_t {
    never,          // software painting only: the lighter web process
    webkit_default, // whatever this WebKit chooses
};

struct ShellConfig {
    std::string product_name;
    // Reverse-domain identifier: names the application's data and cache
    // folders (local storage lives there) and the $APPDATA scope folder.
    std::string identifier;
    WindowSettings window;
    EmbeddedPage page;
    // The policy's directives except script-src, which the shell adds.
    std::vector<std::string> policy_directives;
    std::span<const std::uint8_t> icon_rgba; // icon_size × icon_size × 4 bytes, row by row
    int icon_size = 32;
    HardwareAcceleration acceleration = HardwareAcceleration::never;
    // The scope's pattern folders in order; absent: this user's six folders.
    std::optional<std::vector<std::optional<std::string>>> scope_folders;
    // Where web data (local storage) and caches go; absent: the user's data
    // and cache folders, each with a subfolder named by the identifier.
    std::optional<std::string> data_folder;
    std::optional<std::string> cache_folder;
};

// The one handler of every invocation from the page. Called on the main
// thread; answers through the invocation's reply, from any thread.
using CommandHandler = std::function<void(const platform::AppHandle&, platform::Invocation)>;

} // namespace qm::shell
