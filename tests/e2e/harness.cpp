// The harness: builds the window as the application does (its own test page,
// scope folders and data folder), waits for the load and evaluates script.
#include "e2e/harness.hpp"

#include <array>
#include <span>
#include <thread>

namespace qm::e2e {
namespace {

// A plain 32 × 32 square for the window's icon.
std::span<const std::uint8_t> test_icon() {
    static const auto pixels = [] {
        std::array<std::uint8_t, 32 * 32 * 4> rgba{};
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            rgba[i] = 200;
            rgba[i + 1] = 80;
            rgba[i + 2] = 20;
            rgba[i + 3] = 255;
        }
        return rgba;
    }();
    return pixels;
}

struct EvalState {
    bool done = false;
    Result<nlohmann::json> result = make_error("not finished");
};

void on_eval_finished(GObject* source, GAsyncResult* async_result, gpointer data) {
    auto* state = static_cast<EvalState*>(data);
    GError* raw_error = nullptr;
    JSCValue* raw_value = webkit_web_view_call_async_javascript_function_finish(
        WEBKIT_WEB_VIEW(source), async_result, &raw_error);
    const shell::GErrorPtr error(raw_error);
    auto value = shell::GObjectRef<JSCValue>::adopt(raw_value);
    state->done = true;
    if (error) {
        state->result = make_error(error->message);
        return;
    }
    if (!value || jsc_value_is_undefined(value.get())) {
        state->result = nlohmann::json(nullptr);
        return;
    }
    const shell::GCharPtr json(jsc_value_to_json(value.get(), 0));
    if (!json) {
        state->result = make_error("the value has no JSON form");
        return;
    }
    state->result = nlohmann::json::parse(json.get(), nullptr, false);
}

} // namespace

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            std::this_thread::sleep_for(1ms);
    }
    return true;
}

void spin_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    spin_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

ShellHarness::ShellHarness(HarnessOptions options) : m_options(std::move(options)) {
    // The served page may get extra markup after its hashes were taken.
    m_page_html = std::string(m_options.page.html);
    if (!m_options.appended_html.empty()) {
        const auto at = m_page_html.rfind("</body>");
        m_page_html.insert(at == std::string::npos ? m_page_html.size() : at, m_options.appended_html);
    }
    if (m_options.without_policy_meta) {
        const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"__SHELL_CSP__\">";
        const auto at = m_page_html.find(meta);
        if (at != std::string::npos)
            m_page_html.erase(at, meta.size());
    }

    shell::ShellConfig config;
    config.product_name = "Quillmere Upscaler";
    config.identifier = "com.quillmere.upscaler.e2e";
    config.window = {"main", "Quillmere Upscaler test", 900, 700, 720, 560, true, true, true};
    config.page = {m_page_html, m_options.page.script_hashes};
    config.policy_directives = {"default-src 'self'", "img-src 'self' data: blob: asset:",
                                "style-src 'self' 'unsafe-inline'", "connect-src 'self'"};
    config.acceleration = m_options.acceleration;
    config.icon_rgba = test_icon();
    config.icon_size = 32;
    config.scope_folders = m_options.scope_folders;
    if (!m_options.data_folder.empty())
        config.data_folder = m_options.data_folder;
    if (!m_options.cache_folder.empty())
        config.cache_folder = m_options.cache_folder;

    m_dispatcher = std::make_unique<app::Dispatcher>(m_options.bodies);
    auto window = shell::ShellWindow::create(
        std::move(config),
        [dispatcher = m_dispatcher.get()](const platform::AppHandle& app, platform::Invocation invocation) {
            dispatcher->dispatch(app, std::move(invocation));
        },
        platform::AppHandle::from_current_process());
    if (!window)
        throw std::runtime_error("the shell window could not be built: " + window.error());
    m_window = std::move(window).value();
    m_load_handler = g_signal_connect(
        m_window->web_view(), "load-changed",
        G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            if (event == WEBKIT_LOAD_FINISHED)
                static_cast<ShellHarness*>(self)->m_load_finished = true;
        }),
        this);
}

ShellHarness::~ShellHarness() {
    close();
}

void ShellHarness::close() {
    if (!m_window)
        return;
    if (m_window->web_view() != nullptr && m_load_handler != 0)
        g_signal_handler_disconnect(m_window->web_view(), m_load_handler);
    m_load_handler = 0;
    m_window.reset();
    // Let WebKit finish tearing down before the next test builds a window.
    spin_for(50ms);
}

bool ShellHarness::wait_loaded(std::chrono::milliseconds limit) {
    return spin_until([this] { return m_load_finished; }, limit);
}

Result<nlohmann::json> ShellHarness::eval(const std::string& body, std::chrono::milliseconds limit) {
    EvalState state;
    webkit_web_view_call_async_javascript_function(view(), body.c_str(),
                                                   static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, &on_eval_finished, &state);
    if (!spin_until([&] { return state.done; }, limit)) {
        // The callback still points at `state`: wait it out rather than let
        // it write into a dead frame.
        spin_until([&] { return state.done; }, 60s);
        return make_error("the script did not finish in time");
    }
    return state.result;
}

} // namespace qm::e2e
