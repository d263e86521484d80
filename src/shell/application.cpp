// run_application: GTK's plain main loop (no GtkApplication, which would need
// a session bus and registers a unique name we have no use for).
#include "shell/application.hpp"

#include "shell/shell_window.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qm::shell {

int run_application(int& argc, char**& argv, ShellConfig config, CommandHandler handler) {
    // Recorded before the toolkit may take its own options out of argv.
    auto app = platform::AppHandle::from_current_process();

    if (!gtk_init_check(&argc, &argv)) {
        // The toolkit's own message, worded as gtk_init() words it.
        const char* display = gdk_get_display_arg_name();
        if (display == nullptr)
            display = std::getenv("DISPLAY");
        g_log("Gtk", G_LOG_LEVEL_WARNING, "cannot open display: %s", display ? display : "");
        return exit_failed;
    }

    const std::string product = config.product_name;
    g_set_application_name(product.c_str());
    auto window = ShellWindow::create(std::move(config), std::move(handler), std::move(app));
    if (!window) {
        std::fprintf(stderr, "Error running %s: %s\n", product.c_str(), window.error().c_str());
        return exit_failed;
    }
    (*window)->set_closed_handler([] { gtk_main_quit(); });
    gtk_main();
    return exit_ok;
}

} // namespace qm::shell
