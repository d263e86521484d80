// The application's one window: a GTK window holding a WebKit web view that
// shows the embedded page from the private scheme, with the script bridge,
// the file-read scope and the file-drop events.
//
// The private origin is "quillmere://app"; the page is "/index.html" on it and
// files are served from "/fs" (see bridge_script.hpp). The scheme is
// registered as secure and CORS-enabled, which lets the page fetch from its
// own origin and show blob: previews. The view may show nothing but the page:
// every navigation elsewhere and every new window is refused, and only
// messages and file requests while the view shows the page are served, so a
// foreign document can never reach the commands or the files.
//
// Web data (local storage) persists in the application's data folder, named
// by its identifier; caches in its cache folder.
//
// Main thread only, for everything. Replies answered on worker threads are
// posted back here; one that arrives after the window is gone is dropped.
#pragma once

#include "common/result.hpp"
#include "shell/drag_signals.hpp"
#include "shell/drop_tracker.hpp"
#include "shell/file_scope.hpp"
#include "shell/gtk_handles.hpp"
#include "shell/page_address.hpp"
#include "shell/shell_config.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

class ShellWindow {
public:
    // Builds the web context, the view and the window, and starts loading the
    // page. The window is shown at once. Fails with a text when the window
    // or the web view cannot be made (the display must already be open).
    static Result<std::unique_ptr<ShellWindow>> create(ShellConfig config, CommandHandler handler,
                                                       platform::AppHandle app);
    // Disconnects every handler, then destroys the window if it still exists.
    ~ShellWindow();
    ShellWindow(const ShellWindow&) = delete;
    ShellWindow& operator=(const ShellWindow&) = delete;

    GtkWindow* window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }
    // True once the user has closed the window (it is destroyed then).
    bool closed() const { return m_window == nullptr; }
    // Runs once when the window has been destroyed.
    void set_closed_handler(std::function<void()> handler) { m_on_closed = std::move(handler); }

    const FileScope& scope() const { return m_scope; }
    const std::string& content_policy() const { return m_policy; }

    // Delivers an event to the page's onEvent handlers.
    void emit_event(std::string_view name, const nlohmann::json& payload);
    void emit_event_json(std::string_view name, std::string_view payload_json);

    // Closing the window while the page has set a guard ("running", "unsaved";
    // command set_close_guard) does not close it: the page gets
    // "close-requested" {"reason"} and closes it itself (command
    // close_window) once the user agrees. A page that has not answered a
    // close for 5 s cannot hold the window any longer. True when the close
    // is held.
    bool close_requested();
    const std::string& close_guard() const { return m_close_guard; }

    // The shell's drop handling, as the drag signals drive it: the dragged or
    // dropped file URIs ("file:///...") of a drag over the view. A drop widens
    // the scope first, then emits file-drop.
    void drag_hovered(const std::vector<std::string>& uris);
    void drag_left();
    void drag_dropped(const std::vector<std::string>& uris);

    // Makes `path` readable by the page, as a drop does.
    void grant_read(const std::string& path);
    // Files handed to the application (its command line, "Open with"):
    // readable by the page and announced as the event "open-files" with the
    // list of paths, once the page has loaded.
    void open_paths(const std::vector<std::string>& paths);

private:
    ShellWindow(ShellConfig config, CommandHandler handler, platform::AppHandle app);
    Result<void> build();
    void paint_page_background();
    void page_loaded();
    void flush_opens();

    bool handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply);
    // The commands about the window itself; false for every other command.
    bool handle_window_command(const std::string& command, const std::string& args,
                               platform::Reply& answer);
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);

    // The strong side of the weak handles (WindowHandle) that callbacks which
    // may outlive this window hold.
    using Alive = std::shared_ptr<ShellWindow*>;

    ShellConfig m_config;
    CommandHandler m_handler;
    platform::AppHandle m_app;
    Alive m_alive;
    std::string m_policy;
    FileScope m_scope;
    DropTracker m_drops;
    DragSignals m_drag;
    bool m_page_ready = false;
    std::vector<std::string> m_pending_opens;

    GObjectRef<WebKitWebContext> m_context;
    GObjectRef<WebKitUserContentManager> m_content;
    GtkWindow* m_window = nullptr;   // owned by GTK's toplevel list until destroyed
    WebKitWebView* m_view = nullptr; // owned by the window
    SignalConnections m_handlers;
    std::function<void()> m_on_closed;
    static constexpr gint64 close_grace_us = 5'000'000;
    std::string m_close_guard;   // "" when closing needs no question
    gint64 m_close_asked_at = 0; // monotonic µs of the unanswered close request
};

} // namespace qm::shell
