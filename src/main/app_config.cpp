// Assembles the shell's configuration record from the constants and the
// assets embedded at build time.
#include "main/app_config.hpp"

#include "main/embedded_assets.hpp"

namespace qm::app {

shell::ShellConfig make_shell_config() {
    shell::ShellConfig config;
    config.product_name = std::string(product_name);
    config.identifier = std::string(identifier);
    config.window.label = std::string(window_label);
    config.window.title = std::string(product_name);
    config.window.width = window_width;
    config.window.height = window_height;
    config.window.min_width = window_min_width;
    config.window.min_height = window_min_height;
    config.window.resizable = true;
    config.window.decorated = true;
    config.window.centred = true;
    config.window.background = {0x06, 0x08, 0x10}; // the page's own background
    config.page = embedded_page();
    for (const auto directive : policy_directives)
        config.policy_directives.emplace_back(directive);
    config.icon_rgba = window_icon_rgba();
    config.icon_size = 32;
    config.acceleration = acceleration;
    return config;
}

} // namespace qm::app
