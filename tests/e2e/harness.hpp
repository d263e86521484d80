// The end-to-end harness: the real ShellWindow (web context, private scheme,
// policy, bridge, scope, drops) with the real dispatcher, showing a test page,
// driven by script evaluated in the page (promises awaited) while the test
// keeps the main loop turning. Runs on the private Xvfb display the test
// program starts.
#pragma once

#include "main/dispatcher.hpp"
#include "shell/shell_window.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::e2e {

using namespace std::chrono_literals;

// The test page compiled into the test program (pages/bridge_page.html).
shell::EmbeddedPage bridge_page();

struct HarnessOptions {
    shell::EmbeddedPage page = bridge_page();
    // Appended to the served page after its hashes were taken.
    std::string appended_html;
    // Serve the page without its policy meta element: only the response
    // header then carries the policy.
    bool without_policy_meta = false;
    std::vector<std::optional<std::string>> scope_folders;
    std::string data_folder;
    std::string cache_folder;
    app::CommandBodies bodies = app::engine_bodies();
    shell::HardwareAcceleration acceleration = shell::HardwareAcceleration::never;
};

// Turns the main loop until `done` or the time is up; true when done.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);
// Turns the main loop for `duration`.
void spin_for(std::chrono::milliseconds duration);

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

private:
    HarnessOptions m_options;
    std::string m_page_html;
    std::unique_ptr<app::Dispatcher> m_dispatcher;
    std::unique_ptr<shell::ShellWindow> m_window;
    bool m_load_finished = false;
    gulong m_load_handler = 0;
};

} // namespace qm::e2e
