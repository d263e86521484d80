// run_application: a GtkApplication that handles files. "Open with" in a file
// manager and file names on the command line reach the running window
// through the session bus when one is there (the application's identifier is
// its unique name); without a session bus every start is its own instance.
#include "shell/application.hpp"

#include "common/utf8.hpp"
#include "shell/shell_window.hpp"
#include "shell/software_painting.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace qm::shell {
namespace {

struct Running {
    ShellConfig config;
    CommandHandler handler;
    platform::AppHandle app;
    std::unique_ptr<ShellWindow> window;
    bool failed = false;
};

// The one window, built on the first activation or open.
ShellWindow* ensure_window(GtkApplication* gapp, Running& running) {
    if (running.window && !running.window->closed())
        return running.window.get();
    if (running.failed || running.window)
        return nullptr;
    auto window = ShellWindow::create(running.config, running.handler, running.app);
    if (!window) {
        std::fprintf(stderr, "Error running %s: %s\n", running.config.product_name.c_str(),
                     window.error().c_str());
        running.failed = true;
        return nullptr;
    }
    running.window = std::move(window).value();
    gtk_window_set_application(running.window->window(), gapp);
    return running.window.get();
}

void on_activate(GApplication* gapp, gpointer data) {
    if (ShellWindow* window = ensure_window(GTK_APPLICATION(gapp), *static_cast<Running*>(data)))
        gtk_window_present(window->window());
}

void on_open(GApplication* gapp, GFile** files, gint count, gchar*, gpointer data) {
    ShellWindow* window = ensure_window(GTK_APPLICATION(gapp), *static_cast<Running*>(data));
    if (window == nullptr)
        return;
    std::vector<std::string> paths;
    for (gint i = 0; i < count; ++i) {
        const GCharPtr path(g_file_get_path(files[i]));
        if (path)
            paths.push_back(valid_utf8(path.get()));
    }
    window->open_paths(paths);
    gtk_window_present(window->window());
}

} // namespace

int run_application(int& argc, char**& argv, ShellConfig config, CommandHandler handler) {
    // Recorded before the toolkit may take its own options out of argv.
    auto app = platform::AppHandle::from_current_process();

    prepare_software_painting(config.acceleration);
    if (!gtk_init_check(&argc, &argv)) {
        // The toolkit's own message, worded as gtk_init() words it.
        const char* display = gdk_get_display_arg_name();
        if (display == nullptr)
            display = std::getenv("DISPLAY");
        g_log("Gtk", G_LOG_LEVEL_WARNING, "cannot open display: %s", display ? display : "");
        return exit_failed;
    }

    g_set_application_name(config.product_name.c_str());
    const std::string identifier = config.identifier;
    Running running{std::move(config), std::move(handler), std::move(app), nullptr, false};
    auto gapp = GObjectRef<GtkApplication>::adopt(gtk_application_new(
        g_application_id_is_valid(identifier.c_str()) ? identifier.c_str() : nullptr,
        G_APPLICATION_HANDLES_OPEN));
    g_signal_connect(gapp.get(), "activate", G_CALLBACK(&on_activate), &running);
    g_signal_connect(gapp.get(), "open", G_CALLBACK(&on_open), &running);
    const int status = g_application_run(G_APPLICATION(gapp.get()), argc, argv);
    running.window.reset();
    if (running.failed)
        return exit_failed;
    return status == 0 ? exit_ok : status;
}

} // namespace qm::shell
