// The three choosers, for real, on a private X server: the settings read
// back from the chooser objects (title, buttons, kind, selection, filters in
// order with their case-sensitive patterns, proposed name, overwrite
// confirmation), and the choosers shown, found among the toplevel windows
// (without a portal GTK shows its own dialog in this process) and answered,
// both from the main thread and from a worker that blocks until the answer.
#include "shell/choosers.hpp"

#include "stand-ins/stand_in.hpp"
#include "support/xvfb_display.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace qm::shell {
namespace {

using namespace std::chrono_literals;

// One fixture for every chooser test. The suite starts an X display, turns off the portal so GTK
// uses its own dialog, and initialises GTK once for the process; each test owns a temporary
// folder, the answer slot and the worker threads.
class Choosers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The portal is switched off before GTK is initialised; this is what lets shown_dialog
        // find a GtkFileChooserDialog among this process's own toplevel windows.
        ASSERT_TRUE(test::XvfbDisplay::ensure().has_value()) << "Xvfb could not be started";
        ::setenv("GTK_USE_PORTAL", "0", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }

    // Turns the main loop until `done` or the time is up.
    static bool spin_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = 10s) {
        // steady_clock keeps clock changes from stretching or cutting the limit. Because done() is
        // tested before the deadline, a condition that is already true returns at once.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            // FALSE keeps the iteration from blocking when nothing is pending; the short sleep
            // stops the loop spinning hot between events.
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // The visible file chooser dialog, if one is shown.
    static GtkFileChooserDialog* shown_dialog() {
        // The windows in the list are not owned here; only the list itself is released.
        const BorrowedListPtr toplevels(gtk_window_list_toplevels());
        for (GList* item = toplevels.get(); item != nullptr; item = item->next) {
            // Hidden dialogs kept after an answer are skipped, and the first visible one in list
            // order is returned.
            if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
                gtk_widget_get_visible(GTK_WIDGET(item->data)))
                return GTK_FILE_CHOOSER_DIALOG(item->data);
        }
        return nullptr;
    }

    static GtkFileChooserDialog* wait_for_dialog() {
        GtkFileChooserDialog* dialog = nullptr;
        // The assignment inside the condition keeps the dialog found. On timeout it stays nullptr,
        // which every caller asserts against.
        spin_until([&] { return (dialog = shown_dialog()) != nullptr; });
        return dialog;
    }

    static std::string button_label(GtkFileChooserDialog* dialog, GtkResponseType response) {
        // Answers "" when no widget has that response, when it is not a button, or when the button
        // has no label.
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        if (button == nullptr || !GTK_IS_BUTTON(button))
            return "";
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        return label ? label : "";
    }

    // Answers any chooser a failed test left open, so its callback and its
    // worker finish before the fixture (which they refer to) goes.
    void TearDown() override {
        // Dialogs are cancelled one at a time, and the loop turns until each is no longer the one
        // shown, waiting at most 2 s per wait.
        while (GtkFileChooserDialog* dialog = shown_dialog()) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            spin_until([dialog] { return shown_dialog() != dialog; }, 2s);
        }
    }

    // Shows a chooser whose answer lands in m_answer.
    void show(const ChooserSettings& settings) {
        // The callback's argument is nullopt for a cancel and a list for an accept. m_answer wraps
        // it once more, so "not answered yet" differs from "answered with a cancel"; m_answers
        // counts every call.
        show_chooser(settings, [this](auto paths) {
            m_answer = std::move(paths);
            ++m_answers;
        });
    }

    // Runs `ask` on a worker, as the dispatcher would.
    template <typename T> std::future<T> ask_from_worker(std::function<T()> ask) {
        // The packaged_task carries the result, or an exception, into the future. The jthread
        // starts running it at once and is joined when the fixture is destroyed.
        std::packaged_task<T()> task(std::move(ask));
        auto future = task.get_future();
        m_workers.emplace_back(std::move(task));
        return future;
    }

    template <typename T> static bool arrived(std::future<T>& future) {
        // Polls with a zero wait while spin_until turns the main loop; the chooser is answered on
        // the main thread while the worker waits on it.
        return spin_until([&] { return future.wait_for(0s) == std::future_status::ready; });
    }

    test::TempDir m_dir;
    // Outer optional: whether the callback has run. Inner optional: whether the chooser was
    // accepted.
    std::optional<std::optional<std::vector<std::string>>> m_answer;
    int m_answers = 0;
    // Members are destroyed in reverse order, so this vector is destroyed, and its threads joined,
    // after TearDown has answered any chooser the workers wait on.
    std::vector<std::jthread> m_workers; // joined last, after TearDown
};

// Filter names and their patterns, in order, as the chooser lists them.
std::vector<FileFilterSpec> filters_of(GtkFileChooser* chooser) {
    // Reads each filter back by serialising it to a GVariant of its name and its (kind, pattern)
    // rules; only the patterns are kept, and the kinds are ignored.
    std::vector<FileFilterSpec> specs;
    const BorrowedSListPtr filters(gtk_file_chooser_list_filters(chooser));
    for (GSList* item = filters.get(); item != nullptr; item = item->next) {
        GtkFileFilter* filter = GTK_FILE_FILTER(item->data);
        FileFilterSpec read_back{gtk_file_filter_get_name(filter), {}};
        // ref_sink takes over the floating reference, so the unref below frees the variant.
        GVariant* serialised = gtk_file_filter_to_gvariant(filter); // floating
        g_variant_ref_sink(serialised);
        GVariantIter* rules = nullptr;
        const char* name = nullptr;
        // The &s formats borrow strings from the variant, so name and pattern live only until it
        // is unreffed; emplace_back copies each pattern before that.
        g_variant_get(serialised, "(&sa(us))", &name, &rules);
        guint32 kind = 0;
        const char* pattern = nullptr;
        while (g_variant_iter_next(rules, "(u&s)", &kind, &pattern))
            read_back.patterns.emplace_back(pattern);
        g_variant_iter_free(rules);
        g_variant_unref(serialised);
        specs.push_back(std::move(read_back));
    }
    return specs;
}

// Asks the named filter whether it would list file_name, given as both its display name and its
// filename; answers false when no filter has that name.
bool filter_lists(GtkFileChooser* chooser, const char* filter_name, const char* file_name) {
    const BorrowedSListPtr filters(gtk_file_chooser_list_filters(chooser));
    for (GSList* item = filters.get(); item != nullptr; item = item->next) {
        GtkFileFilter* filter = GTK_FILE_FILTER(item->data);
        if (std::string(gtk_file_filter_get_name(filter)) != filter_name)
            continue;
        // info is zero-filled, so the fields not set stay null; contains tells the filter which
        // two fields are filled in.
        GtkFileFilterInfo info{};
        info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME |
                                                        GTK_FILE_FILTER_FILENAME);
        info.display_name = file_name;
        info.filename = file_name;
        return gtk_file_filter_filter(filter, &info);
    }
    return false;
}

// One row per chooser kind: the settings factory and every value expected back from the chooser
// object.
struct SettingsCase {
    const char* name;
    std::function<ChooserSettings()> make;
    const char* title;
    const char* accept;
    GtkFileChooserAction action;
    bool multiple;
    std::vector<FileFilterSpec> filters;
    const char* proposed; // nullptr: none
    bool overwrite;
};

class ChooserSettingsTable : public Choosers, public ::testing::WithParamInterface<SettingsCase> {};

// The chooser is built but not shown, so these checks need no main loop.
TEST_P(ChooserSettingsTable, ReadBackFromTheChooserObject) {
    const auto& c = GetParam();
    auto chooser = make_chooser(c.make());
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser.get());
    EXPECT_STREQ(gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(chooser.get())), c.title);
    EXPECT_STREQ(gtk_file_chooser_native_get_accept_label(chooser.get()), c.accept);
    EXPECT_STREQ(gtk_file_chooser_native_get_cancel_label(chooser.get()), "Cancel");
    // No parent is registered at this point, so transient_for is null; ModalToTheWindow...
    // registers one and clears it again at its end.
    EXPECT_EQ(gtk_native_dialog_get_transient_for(GTK_NATIVE_DIALOG(chooser.get())), nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(as_chooser), c.action);
    EXPECT_EQ(gtk_file_chooser_get_select_multiple(as_chooser), c.multiple);
    EXPECT_EQ(gtk_file_chooser_get_do_overwrite_confirmation(as_chooser), c.overwrite);
    // The filters are compared in order, name and patterns, so a reordered list fails.
    EXPECT_EQ(filters_of(as_chooser), c.filters);
    // Only the save rows propose a name; the open rows leave proposed as nullptr and skip this
    // check.
    if (c.proposed != nullptr) {
        const GCharPtr name(gtk_file_chooser_get_current_name(as_chooser));
        EXPECT_STREQ(name.get(), c.proposed);
    }
}

// The final lambda names each instance after the row's name field, such as SaveJpeg.
INSTANTIATE_TEST_SUITE_P(
    Commands, ChooserSettingsTable,
    ::testing::Values(SettingsCase{"OpenFiles",
                                   &open_files_settings,
                                   "Open File",
                                   "Open",
                                   GTK_FILE_CHOOSER_ACTION_OPEN,
                                   true,
                                   {{"Images",
                                     {"*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]", "*.[pP][nN][gG]",
                                      "*.[wW][eE][bB][pP]"}},
                                    {"All files", {"*"}}},
                                   nullptr,
                                   false},
                      SettingsCase{"OpenFolder",
                                   &open_folder_settings,
                                   "Select Folder",
                                   "Select",
                                   GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                   false,
                                   {},
                                   nullptr,
                                   false},
                      SettingsCase{"SaveJpeg",
                                   [] { return save_file_settings("upscaled_4x.jpg"); },
                                   "Save File",
                                   "Save",
                                   GTK_FILE_CHOOSER_ACTION_SAVE,
                                   false,
                                   {{"JPEG", {"*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]"}},
                                    {"PNG", {"*.[pP][nN][gG]"}}},
                                   "upscaled_4x.jpg",
                                   true},
                      // A PNG name is proposed as it is, and JPEG is still the first filter.
                      SettingsCase{"SavePng",
                                   [] { return save_file_settings("cover.png"); },
                                   "Save File",
                                   "Save",
                                   GTK_FILE_CHOOSER_ACTION_SAVE,
                                   false,
                                   {{"JPEG", {"*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]"}},
                                    {"PNG", {"*.[pP][nN][gG]"}}},
                                   "cover.png",
                                   true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Cameras write IMG_0001.JPG: the filters match extensions in any case,
// and "All files" lists everything.
TEST_F(Choosers, FilterPatternsMatchAnyLetterCase) {
    // Each letter of an extension is bracketed in both cases, so matching needs no
    // case-insensitive setting.
    auto chooser = make_chooser(open_files_settings());
    GtkFileChooser* as_chooser = GTK_FILE_CHOOSER(chooser.get());
    struct Case {
        const char* filter;
        const char* file;
        bool listed;
    };
    // photo.jpg.txt is left out because each pattern must end with the extension; "All files",
    // with its single *, lists everything.
    const Case cases[] = {
        {"Images", "photo.jpg", true},    {"Images", "IMG_0001.JPG", true},
        {"Images", "Scan.JpEg", true},    {"Images", "art.WEBP", true},
        {"Images", "notes.txt", false},   {"Images", "photo.jpg.txt", false},
        {"All files", "notes.txt", true}, {"All files", "IMG_0001.JPG", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(filter_lists(as_chooser, c.filter, c.file), c.listed)
            << c.filter << " " << c.file;
    // Only letters are bracketed: the * and the dot stay as they are, and a pattern with no
    // letters comes back unchanged.
    EXPECT_EQ(case_insensitive_pattern("*.webp"), "*.[wW][eE][bB][pP]");
    EXPECT_EQ(case_insensitive_pattern("*"), "*");
}

TEST_F(Choosers, ShownChooserIsTheDialogWithTheRightButtons) {
    // show returns before any answer; wait_for_dialog turns the main loop until the dialog is
    // visible.
    show(open_files_settings());
    GtkFileChooserDialog* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Open File");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), "Open");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "Cancel");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
    // Cancel puts nullopt inside m_answer, and the dialog is then hidden, so shown_dialog finds
    // none.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return m_answer.has_value(); }));
    EXPECT_FALSE(m_answer->has_value());
    EXPECT_TRUE(spin_until([] { return shown_dialog() == nullptr; }));
}

TEST_F(Choosers, AcceptedSelectionComesBackAsAnAbsolutePath) {
    // Two files, so that selecting one is a real choice; the answer must hold exactly that one
    // path.
    for (const char* name : {"b.png", "a.jpg"})
        test::write_file(m_dir.path() / name, "x");
    show(open_files_settings());
    GtkFileChooserDialog* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Applied once the chooser has loaded the folder.
    gtk_file_chooser_select_filename(chooser, (m_dir / "a.jpg").c_str());
    // The loop turns until exactly one filename is selected, so the accept carries the selection
    // and not an empty list.
    ASSERT_TRUE(spin_until([&] {
        const FilenameListPtr names(gtk_file_chooser_get_filenames(chooser));
        return g_slist_length(names.get()) == 1;
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] { return m_answer.has_value(); }));
    ASSERT_TRUE(m_answer->has_value());
    // The answer is the full path in the temporary folder, not a name relative to it.
    EXPECT_EQ(**m_answer, (std::vector<std::string>{m_dir / "a.jpg"}));
}

TEST_F(Choosers, ClosingTheDialogCancels) {
    show(open_folder_settings());
    GtkFileChooserDialog* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    // Closing the window, rather than pressing a button, must still answer as a cancel (nullopt).
    gtk_window_close(GTK_WINDOW(dialog));
    ASSERT_TRUE(spin_until([&] { return m_answer.has_value(); }));
    EXPECT_FALSE(m_answer->has_value());
}

// A worker asks and blocks; the main loop keeps turning while the chooser is
// open, and the worker gets the answer.
TEST_F(Choosers, SaveFromAWorkerGetsTheTypedPathExactly) {
    // save_file_dialog blocks the worker until the chooser is answered; meanwhile this thread
    // turns the loop in wait_for_dialog.
    auto answer =
        ask_from_worker<std::optional<std::string>>([] { return save_file_dialog("cover.png"); });
    GtkFileChooserDialog* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Save File");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), "Save");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    const GCharPtr proposed(gtk_file_chooser_get_current_name(chooser));
    EXPECT_STREQ(proposed.get(), "cover.png");
    // The JPEG filter is active, but the ".png" name is kept as it is.
    gtk_file_chooser_set_current_folder(chooser, m_dir.str().c_str());
    // The loop turns until the dialog reports the temporary folder as current, so the accepted
    // path lands there.
    ASSERT_TRUE(spin_until([&] {
        const GCharPtr folder(gtk_file_chooser_get_current_folder(chooser));
        return folder && m_dir.str() == folder.get();
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(arrived(answer));
    // The proposed cover.png is kept although JPEG is the first filter, so the path ends in .png.
    EXPECT_EQ(answer.get(), std::optional<std::string>(m_dir / "cover.png"));
}

TEST_F(Choosers, CancelFromAWorkerAnswersAnEmptyList) {
    // open_files_dialog answers a plain vector, so a cancel comes back as an empty list rather
    // than nullopt.
    auto answer = ask_from_worker<std::vector<std::string>>([] { return open_files_dialog(); });
    GtkFileChooserDialog* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(arrived(answer));
    EXPECT_EQ(answer.get(), std::vector<std::string>{});
}

TEST_F(Choosers, ClosingFromAWorkerAnswersNothing) {
    auto answer = ask_from_worker<std::optional<std::string>>([] { return open_folder_dialog(); });
    GtkFileChooserDialog* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Select Folder");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_ACCEPT), "Select");
    // GTK_RESPONSE_DELETE_EVENT is the response a window close gives; for the folder chooser it
    // answers nullopt, like a cancel.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
    ASSERT_TRUE(arrived(answer));
    EXPECT_EQ(answer.get(), std::nullopt);
}

// A second request while a chooser is open answers as cancelled at once and
// opens nothing; the first chooser still answers its own caller.
TEST_F(Choosers, OnlyOneChooserIsOpenAtATime) {
    show(open_folder_settings());
    GtkFileChooserDialog* first = wait_for_dialog();
    ASSERT_NE(first, nullptr);
    std::optional<std::optional<std::vector<std::string>>> second;
    // The local callback is checked right after the call, with no main-loop turn, so the refusal
    // must be answered before show_chooser returns.
    show_chooser(open_files_settings(), [&](auto paths) { second = std::move(paths); });
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->has_value());
    // Visible dialogs are counted here, because shown_dialog stops at the first one.
    int visible = 0;
    const BorrowedListPtr toplevels(gtk_window_list_toplevels());
    for (GList* item = toplevels.get(); item != nullptr; item = item->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data)))
            ++visible;
    }
    EXPECT_EQ(visible, 1);
    gtk_dialog_response(GTK_DIALOG(first), GTK_RESPONSE_CANCEL);
    // m_answers reaching exactly 1 shows the refused request never reached the fixture's callback,
    // and the first chooser answered its own.
    EXPECT_TRUE(spin_until([&] { return m_answers == 1; }));
}

// The choosers are modal to the registered window and start in Pictures; the
// folder chooser starts in the folder chosen last, with Select usable there.
TEST_F(Choosers, ModalToTheWindowAndStartingInPicturesThenTheLastFolder) {
    // This window is never shown; it only serves as the registered parent.
    GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    set_chooser_parent(GTK_WINDOW(parent));
    // g_get_user_special_dir may answer null; pictures is then empty.
    const std::string pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)
                                     ? g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)
                                     : "";
    // Pictures is the expected start only if it names an existing folder; otherwise it is the home
    // folder.
    const std::string expected_start =
        !pictures.empty() && g_file_test(pictures.c_str(), G_FILE_TEST_IS_DIR) ? pictures
                                                                               : g_get_home_dir();

    show(open_files_settings());
    GtkFileChooserDialog* dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent));
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    // The start folder is applied asynchronously, so it is polled rather than read once.
    EXPECT_TRUE(spin_until([&] {
        const GCharPtr folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
        return folder && expected_start == folder.get();
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    ASSERT_TRUE(spin_until([&] { return m_answers == 1; }));

    // Choose an output folder, then ask again: it starts there.
    test::write_file(m_dir.path() / "out" / "keep.txt", "x");
    // Writing keep.txt gave out a real folder to choose.
    show(open_folder_settings());
    dialog = wait_for_dialog();
    ASSERT_NE(dialog, nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), (m_dir / "out").c_str());
    // The loop waits until out is current, so that the accept chooses it.
    ASSERT_TRUE(spin_until([&] {
        const GCharPtr folder(gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog)));
        return folder && (m_dir / "out") == folder.get();
    }));
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    ASSERT_TRUE(spin_until([&] { return m_answers == 2; }));
    // The folder chooser now starts in out, while the open-files chooser still starts in Pictures
    // or home, so the last folder is remembered per chooser kind.
    EXPECT_EQ(chooser_start_folder(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER), m_dir / "out");
    EXPECT_EQ(chooser_start_folder(GTK_FILE_CHOOSER_ACTION_OPEN), expected_start);

    // The parent is cleared before the window is destroyed, so later tests again see choosers with
    // no transient parent.
    set_chooser_parent(nullptr);
    gtk_widget_destroy(parent);
}

} // namespace
} // namespace qm::shell
