// Choosers: created, shown and answered on the main thread; a worker waits on
// a promise that the answer fulfils (a hand-off of capacity zero: the worker
// blocks until the answer is there). No nested main loop is run; the chooser
// is modal to the application's window, so that window waits for the answer
// while it keeps painting.
#include "shell/choosers.hpp"

#include "common/utf8.hpp"
#include "shell/main_thread.hpp"

#include <cctype>
#include <future>
#include <memory>
#include <utility>

namespace qm::shell {
namespace {

// What the choosers share on the main thread: the window they belong to
// (cleared by GTK when it goes), whether one is open, and the folder the
// user last chose for output.
struct ChooserHost {
    GtkWindow* parent = nullptr;
    bool open = false;
    std::string last_folder;
};

ChooserHost& host() {
    static ChooserHost the_host;
    return the_host;
}

bool is_folder(const std::string& path) {
    return !path.empty() && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// The Pictures folder, or the home folder where there is none.
std::string pictures_folder() {
    const char* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES);
    if (pictures != nullptr && is_folder(pictures))
        return pictures;
    return g_get_home_dir();
}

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
        paths.push_back(valid_utf8(static_cast<const char*>(item->data)));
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
    if (answer && !answer->empty() &&
        gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)) ==
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER)
        host().last_folder = answer->front();
    host().open = false;
    gtk_native_dialog_destroy(dialog);
    open->on_answer(std::move(answer));
}

} // namespace

std::string case_insensitive_pattern(const std::string& pattern) {
    std::string out;
    for (const char c : pattern) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalpha(byte) != 0 && byte < 0x80) {
            out += '[';
            out += static_cast<char>(std::tolower(byte));
            out += static_cast<char>(std::toupper(byte));
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

void set_chooser_parent(GtkWindow* parent) {
    ChooserHost& the_host = host();
    if (the_host.parent != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(the_host.parent),
                                     reinterpret_cast<gpointer*>(&the_host.parent));
    the_host.parent = parent;
    if (parent != nullptr)
        g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&the_host.parent));
}

std::string chooser_start_folder(GtkFileChooserAction action) {
    if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER && is_folder(host().last_folder))
        return host().last_folder;
    return pictures_folder();
}

ChooserSettings open_files_settings() {
    ChooserSettings settings;
    settings.title = "Open File";
    settings.accept_label = "Open";
    settings.action = GTK_FILE_CHOOSER_ACTION_OPEN;
    settings.select_multiple = true;
    settings.filters = {{"Images", {"*.jpg", "*.jpeg", "*.png", "*.webp"}}, {"All files", {"*"}}};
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
    auto chooser = GObjectRef<GtkFileChooserNative>::adopt(
        gtk_file_chooser_native_new(settings.title.c_str(), settings.parent, settings.action,
                                    settings.accept_label.c_str(), "Cancel"));
    if (settings.parent != nullptr)
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser.get());
    gtk_file_chooser_set_select_multiple(as_chooser, settings.select_multiple);
    for (const auto& wanted : settings.filters) {
        // The chooser sinks the filter's floating reference.
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (const auto& pattern : wanted.patterns)
            gtk_file_filter_add_pattern(filter, case_insensitive_pattern(pattern).c_str());
        gtk_file_chooser_add_filter(as_chooser, filter);
    }
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, settings.confirm_overwrite);
    if (settings.start_folder)
        gtk_file_chooser_set_current_folder(as_chooser, settings.start_folder->c_str());
    if (settings.proposed_name)
        gtk_file_chooser_set_current_name(as_chooser, settings.proposed_name->c_str());
    return chooser;
}

void show_chooser(const ChooserSettings& settings, ChooserAnswer on_answer) {
    // One chooser at a time: a second request while one is open brings that
    // one forward and answers as cancelled.
    if (gdk_display_get_default() == nullptr || host().open) {
        on_answer(std::nullopt);
        return;
    }
    ChooserSettings placed = settings;
    if (placed.parent == nullptr)
        placed.parent = host().parent;
    if (!placed.start_folder)
        placed.start_folder = chooser_start_folder(placed.action);
    auto open = std::make_unique<OpenChooser>();
    open->chooser = make_chooser(placed);
    open->on_answer = std::move(on_answer);
    GtkNativeDialog* dialog = GTK_NATIVE_DIALOG(open->chooser.get());
    // From here on_response owns it: it takes it back when the chooser answers.
    OpenChooser* raw = open.release();
    raw->response_handler = g_signal_connect(dialog, "response", G_CALLBACK(&on_response), raw);
    host().open = true;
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
