// The three native file choosers (GTK's GtkFileChooserNative): their fixed
// settings, their creation and running on the main thread, and the blocking
// form a worker thread calls. Each is made anew per call, modal to the
// application's window, one at a time, starting in the Pictures folder (the
// folder chooser in the folder last chosen); filters match extensions in any
// letter case. Only the accept button answers, anything else cancels.
// Paths come back absolute, as the chooser reports them, with invalid UTF-8
// replaced by U+FFFD.
#pragma once

#include "shell/gtk_handles.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qm::shell {

struct FileFilterSpec {
    std::string name;
    std::vector<std::string> patterns; // "*.jpg"...; matched in any letter case

    bool operator==(const FileFilterSpec&) const = default;
};

struct ChooserSettings {
    std::string title;
    std::string accept_label;
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    bool select_multiple = false;
    std::vector<FileFilterSpec> filters; // in the order they are listed
    std::optional<std::string> proposed_name;
    bool confirm_overwrite = false;
    GtkWindow* parent = nullptr;             // shown by show_chooser: the registered window
    std::optional<std::string> start_folder; // shown by show_chooser: see chooser_start_folder
};

// "*.jpg" as a pattern that matches in any letter case: "*.[jJ][pP][gG]".
std::string case_insensitive_pattern(const std::string& pattern);

// The window the choosers are modal to (nullptr: none). GTK clears it when
// the window is destroyed. Main thread only.
void set_chooser_parent(GtkWindow* parent);

// Where a chooser of `action` starts: the folder last chosen for a folder
// chooser, when it still exists; otherwise Pictures, or home without one.
// Main thread only.
std::string chooser_start_folder(GtkFileChooserAction action);

// "Open File" / "Open", several existing files, filters "Images" then "All files".
ChooserSettings open_files_settings();
// "Select Folder" / "Select", one folder, no filter.
ChooserSettings open_folder_settings();
// "Save File" / "Save", one file, filters "JPEG" then "PNG", `proposed_name`
// proposed, overwrite confirmed.
ChooserSettings save_file_settings(std::string proposed_name);

// The chooser object for `settings`, not shown yet. Main thread only.
GObjectRef<GtkFileChooserNative> make_chooser(const ChooserSettings& settings);

// Shows a chooser and returns at once; `on_answer` runs once on the main
// thread with the chosen paths, or nothing on cancel. Without a display, or
// while another chooser is open, it runs at once with nothing. Main thread
// only.
using ChooserAnswer = std::function<void(std::optional<std::vector<std::string>>)>;
void show_chooser(const ChooserSettings& settings, ChooserAnswer on_answer);

// Runs a chooser on the main thread and blocks the calling worker until the
// user answers. Worker threads only: called on the main thread it would wait
// for itself.
std::optional<std::vector<std::string>> run_chooser_from_worker(const ChooserSettings& settings);

// The three command bodies, as the worker calls them.
std::vector<std::string> open_files_dialog();
std::optional<std::string> open_folder_dialog();
std::optional<std::string> save_file_dialog(const std::string& proposed_name);

} // namespace qm::shell
