// The end-to-end harness: the real ShellWindow (web context, private scheme,
// policy, bridge, scope, drops) with the real dispatcher, showing a test page
// or the application's own configuration and page, driven by script evaluated
// in the page (promises awaited) and by pointer clicks delivered to the view
// as GTK delivers them, while the test keeps the main loop turning. Every
// invocation that reaches the dispatcher is logged with its answer. Runs on
// the private Xvfb display the test program starts.
#pragma once

#include "main/dispatcher.hpp"
#include "shell/shell_window.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::e2e {

using namespace std::chrono_literals;

// The test page compiled into the test program (pages/bridge_page.html).
shell::EmbeddedPage bridge_page();

struct HarnessOptions {
    // Start from this configuration (the application's own, with its page,
    // identity and policy) instead of the test window's; `page` is then
    // ignored, while the folders below still replace the configuration's
    // when they are given.
    std::optional<shell::ShellConfig> config;
    shell::EmbeddedPage page = bridge_page();
    // Appended to the served page after its hashes were taken.
    std::string appended_html;
    // Serve the page without its policy meta element: only the response
    // header then carries the policy.
    bool without_policy_meta = false;
    // The test window's scope folders; with `config`, a non-empty list
    // replaces the configuration's scope.
    std::vector<std::optional<std::string>> scope_folders;
    std::string data_folder;
    std::string cache_folder;
    app::CommandBodies bodies = app::engine_bodies();
    shell::HardwareAcceleration acceleration = shell::HardwareAcceleration::never;
    // The executable path the engine sees (the neural program is looked for
    // beside it); absent: this test program's own.
    std::optional<std::string> executable;
};

// One invocation as the dispatcher received it, and how it was answered.
struct LoggedInvocation {
    std::string command;
    std::string args_json;
    bool answered = false;
    int answers = 0; // how often the reply sink was called
    bool ok = false;
    std::string text; // result JSON or error text
};

// Every invocation of one window, in arrival order. Replies are answered on
// worker threads, so it locks.
class InvocationLog {
public:
    std::size_t record(std::string command, std::string args_json);
    void answer(std::size_t index, bool ok, std::string text);
    std::vector<LoggedInvocation> entries() const;
    // The entries for `command` only.
    std::vector<LoggedInvocation> of(const std::string& command) const;

private:
    mutable std::mutex m_mutex;
    std::vector<LoggedInvocation> m_entries;
};

// Turns the main loop until `done` or the time is up; true when done.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
// Turns the main loop for `duration`.
void spin_for(std::chrono::milliseconds duration);

// Runs `body` as the body of an async function in `view` (any web view) and
// answers the JSON of its value (null for undefined), or the error text.
Result<nlohmann::json> eval_in(WebKitWebView* view, const std::string& body,
                               std::chrono::milliseconds limit = 30s);

class ShellHarness {
public:
    explicit ShellHarness(HarnessOptions options);
    ~ShellHarness();

    shell::ShellWindow& window() { return *m_window; }
    WebKitWebView* view() { return m_window->web_view(); }
    // Destroys the window now (as closing it would).
    void close();

    // Waits until the page has finished loading.
    bool wait_loaded(std::chrono::milliseconds limit = 30s);

    // Runs `body` as the body of an async function in the page and answers
    // the JSON of its value (null for undefined), or the script's error text.
    Result<nlohmann::json> eval(const std::string& body, std::chrono::milliseconds limit = 30s);

    // Evaluates `condition` (a script expression) until it is true.
    bool wait_for(const std::string& condition, std::chrono::milliseconds limit = 20s);

    // A left click at view coordinates (CSS pixels), delivered as GTK
    // delivers pointer events to the view: motion, press, release.
    void click_at(double x, double y);
    // Only the motion: the pointer now rests at (x, y), hovering there.
    void move_pointer(double x, double y);
    // Scrolls the first element matching `selector` into view and clicks its
    // centre, then waits until the page has received the release; fails when
    // no such element is shown.
    Result<void> click(const std::string& selector);

    // Writes what the view shows now to a PNG file.
    Result<void> snapshot(const std::string& png_path);

    const InvocationLog& invocations() const { return *m_log; }

private:
    static platform::AppHandle app_handle(const std::optional<std::string>& executable);
    HarnessOptions m_options;
    std::shared_ptr<InvocationLog> m_log = std::make_shared<InvocationLog>();
    std::string m_page_html;
    std::unique_ptr<app::Dispatcher> m_dispatcher;
    std::unique_ptr<shell::ShellWindow> m_window;
    bool m_load_finished = false;
    gulong m_load_handler = 0;
};

} // namespace qm::e2e
