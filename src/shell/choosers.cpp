// Choosers: created, shown and answered on the main thread; a worker waits on
// a promise that the answer fulfils (a hand-off of capacity zero: the worker
// blocks until the answer is there). No nested main loop is run, so the main
// window and the page stay live while a chooser is open.
#include "shell/choosers.hpp"

#include "shell/main_thread.hpp"
#include "shell/platform/process_runner.hpp"

#include <future>
#include <memory>
#include <utility>

namespace qm::shell {
namespace {

// What lives while one chooser is open: the chooser and whom to tell.
struct OpenChooser {
    GObjectRef<GtkFileChooserNative> chooser;
    ChooserAnswer on_answer;
    gulong response_handler = 0;
};

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    const FilenameListPtr names(gtk_file_chooser_get_filenames(chooser));
    for (GSList* item = names.get(); item != nullptr; item = item->next)
        paths.push_back(platform::valid_utf8(static_cast<const char*>(item->data)));
    return paths;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Ownership comes back here; GTK holds its own reference to the dialog
    // for the rest of this emission.
    std::unique_ptr<OpenChooser> open(static_cast<OpenChooser*>(data));
    g_signal_handler_disconnect(dialog, open->response_handler);

    std::optional<std::vector<std::string>> answer;
    if (response == GTK_RESPONSE_ACCEPT)
        answer = chosen_paths(GTK_FILE_CHOOSER(dialog));
    gtk_native_dialog_destroy(dialog);
    open->on_answer(std::move(answer));
}

} // namespace

ChooserSettings open_files_settings() {
    ChooserSettings settings;
    settings.title = "Open File";
    settings.accept_label = "Open";
    settings.action = GTK_FILE_CHOOSER_ACTION_OPEN;
    settings.select_multiple = true;
    settings.filters = {{"Images", {"*.jpg", "*.jpeg", "*.png", "*.webp"}}};
    return settings;
}

ChooserSettings open_folder_settings() {
    ChooserSettings settings;
    settings.title = "Select Folder";
    settings.accept_label = "Select";
    settings.action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    return settings;
}

ChooserSettings save_file_settings(std::string proposed_name) {
    ChooserSettings settings;
    settings.title = "Save File";
    settings.accept_label = "Save";
    settings.action = GTK_FILE_CHOOSER_ACTION_SAVE;
    settings.filters = {{"JPEG", {"*.jpg", "*.jpeg"}}, {"PNG", {"*.png"}}};
    settings.proposed_name = std::move(proposed_name);
    settings.confirm_overwrite = true;
    return settings;
}

GObjectRef<GtkFileChooserNative> make_chooser(const ChooserSettings& settings) {
    // gtk_file_chooser_native_new returns a reference we own.
    auto chooser = GObjectRef<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(
        settings.title.c_str(), nullptr, settings.action, settings.accept_label.c_str(), "Cancel"));
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser.get());
    gtk_file_chooser_set_select_multiple(as_chooser, settings.select_multiple);
    for (const auto& wanted : settings.filters) {
        // The chooser sinks the filter's floating reference.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (const auto& pattern : wanted.patterns)
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        gtk_file_chooser_add_filter(as_chooser, filter);
    }
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, settings.confirm_overwrite);
    if (settings.proposed_name)
        gtk_file_chooser_set_current_name(as_chooser, settings.proposed_name->c_str());
    return chooser;
}

void show_chooser(const ChooserSettings& settings, ChooserAnswer on_answer) {
    if (gdk_display_get_default() == nullptr) {
        on_answer(std::nullopt);
        return;
    }
    auto open = std::make_unique<OpenChooser>();
    open->chooser = make_chooser(settings);
    open->on_answer = std::move(on_answer);
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(open->chooser.get());
    OpenChooser* raw = open.get();
    raw->response_handler = g_signal_connect(dialog, "response", G_CALLBACK(&on_response), raw);
    open.release(); // on_response takes it back
    gtk_native_dialog_show(dialog);
}

std::optional<std::vector<std::string>> run_chooser_from_worker(const ChooserSettings& settings) {
    auto answer = std::make_shared<std::promise<std::optional<std::vector<std::string>>>>();
    auto future = answer->get_future();
    post([settings, answer] {
        show_chooser(settings, [answer](std::optional<std::vector<std::string>> paths) {
            answer->set_value(std::move(paths));
        });
    });
    return future.get();
}

std::vector<std::string> open_files_dialog() {
    auto answer = run_chooser_from_worker(open_files_settings());
    return answer ? std::move(*answer) : std::vector<std::string>{};
}

std::optional<std::string> open_folder_dialog() {
    auto answer = run_chooser_from_worker(open_folder_settings());
    if (!answer || answer->empty())
        return std::nullopt;
    return std::move(answer->front());
}

std::optional<std::string> save_file_dialog(const std::string& proposed_name) {
    auto answer = run_chooser_from_worker(save_file_settings(proposed_name));
    if (!answer || answer->empty())
        return std::nullopt;
    return std::move(answer->front());
}

} // namespace qm::shell
