// The harness: builds the window as the application does (a test page or the
// application's own configuration, with the test's scope and data folders),
// logs every invocation on its way to the dispatcher, waits for the load,
// evaluates script, clicks and takes snapshots.
#include "e2e/harness.hpp"

#include <array>
#include <span>
#include <thread>
#include <unistd.h>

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

struct event_deleter {
    void operator()(GdkEvent* event) const { gdk_event_free(event); }
};
using EventPtr = std::unique_ptr<GdkEvent, event_deleter>;

struct surface_deleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, surface_deleter>;

struct SnapshotState {
    bool done = false;
    SurfacePtr surface;
    std::string error;
};

void on_snapshot_finished(GObject* source, GAsyncResult* async_result, gpointer data) {
    auto* state = static_cast<SnapshotState*>(data);
    GError* raw_error = nullptr;
    state->surface.reset(
        webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async_result, &raw_error));
    const shell::GErrorPtr error(raw_error);
    if (error)
        state->error = error->message;
    state->done = true;
}

// Where (x, y) of the view lies in its GDK window and on the screen.
struct PointerTarget {
    GdkWindow* window;
    GdkDevice* pointer;
    double x;
    double y;
    double x_root;
    double y_root;
};

PointerTarget pointer_target(WebKitWebView* view, double x, double y) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDevice* pointer =
        gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(widget)));
    // Coordinates of events are relative to the widget's window, which may
    // be its parent's when the view has none of its own.
    GtkAllocation allocation{};
    gtk_widget_get_allocation(widget, &allocation);
    const double wx = gtk_widget_get_has_window(widget) ? x : x + allocation.x;
    const double wy = gtk_widget_get_has_window(widget) ? y : y + allocation.y;
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(window, &origin_x, &origin_y);
    return {window, pointer, wx, wy, origin_x + wx, origin_y + wy};
}

guint32 event_time() {
    return static_cast<guint32>(g_get_monotonic_time() / 1000);
}

} // namespace

std::size_t InvocationLog::record(std::string command, std::string args_json) {
    const std::lock_guard lock(m_mutex);
    LoggedInvocation entry;
    entry.command = std::move(command);
    entry.args_json = std::move(args_json);
    m_entries.push_back(std::move(entry));
    return m_entries.size() - 1;
}

void InvocationLog::answer(std::size_t index, bool ok, std::string text) {
    const std::lock_guard lock(m_mutex);
    auto& entry = m_entries.at(index);
    entry.answered = true;
    entry.answers += 1;
    entry.ok = ok;
    entry.text = std::move(text);
}

std::vector<LoggedInvocation> InvocationLog::entries() const {
    const std::lock_guard lock(m_mutex);
    return m_entries;
}

std::vector<LoggedInvocation> InvocationLog::of(const std::string& command) const {
    std::vector<LoggedInvocation> found;
    for (auto& entry : entries()) {
        if (entry.command == command)
            found.push_back(std::move(entry));
    }
    return found;
}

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
    if (m_options.config)
        m_options.page = m_options.config->page;
    // The served page may get extra markup after its hashes were taken.
    m_page_html = std::string(m_options.page.html);
    if (!m_options.appended_html.empty()) {
        const auto at = m_page_html.rfind("</body>");
        m_page_html.insert(at == std::string::npos ? m_page_html.size() : at,
                           m_options.appended_html);
    }
    if (m_options.without_policy_meta) {
        const std::string meta =
            "<meta http-equiv=\"Content-Security-Policy\" content=\"__SHELL_CSP__\">";
        const auto at = m_page_html.find(meta);
        if (at != std::string::npos)
            m_page_html.erase(at, meta.size());
    }

    shell::ShellConfig config;
    if (m_options.config) {
        config = *m_options.config;
    } else {
        config.product_name = "Quillmere Upscaler";
        config.identifier = "com.quillmere.upscaler.e2e";
        config.window = {"main", "Quillmere Upscaler test", 900, 700, 720, 560, true, true, true};
        config.policy_directives = {"default-src 'self'", "img-src 'self' data: blob: asset:",
                                    "style-src 'self' 'unsafe-inline'", "connect-src 'self'"};
        config.acceleration = m_options.acceleration;
        config.icon_rgba = test_icon();
        config.icon_size = 32;
        config.scope_folders = m_options.scope_folders;
    }
    config.page = {m_page_html, m_options.page.script_hashes};
    if (m_options.config && !m_options.scope_folders.empty())
        config.scope_folders = m_options.scope_folders;
    if (!m_options.data_folder.empty())
        config.data_folder = m_options.data_folder;
    if (!m_options.cache_folder.empty())
        config.cache_folder = m_options.cache_folder;

    m_dispatcher = std::make_unique<app::Dispatcher>(m_options.bodies);
    auto window = shell::ShellWindow::create(
        std::move(config),
        [dispatcher = m_dispatcher.get(), log = m_log](const platform::AppHandle& app,
                                                       platform::Invocation invocation) {
            // The dispatcher answers a reply that logs the answer on its way
            // to the shell's own reply.
            const std::size_t index = log->record(invocation.command, invocation.args_json);
            auto original = std::make_shared<platform::Reply>(std::move(invocation.reply));
            invocation.reply = platform::Reply([log, index, original](bool ok, std::string text) {
                log->answer(index, ok, text);
                if (ok)
                    original->resolve(std::move(text));
                else
                    original->reject(std::move(text));
            });
            dispatcher->dispatch(app, std::move(invocation));
        },
        app_handle(m_options.executable));
    if (!window)
        throw std::runtime_error("the shell window could not be built: " + window.error());
    m_window = std::move(window).value();
    m_load_handler =
        g_signal_connect(m_window->web_view(), "load-changed",
                         G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event == WEBKIT_LOAD_FINISHED)
                                 static_cast<ShellHarness*>(self)->m_load_finished = true;
                         }),
                         this);
}

platform::AppHandle ShellHarness::app_handle(const std::optional<std::string>& executable) {
    if (!executable)
        return platform::AppHandle::from_current_process();
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry)
        variables.emplace_back(*entry);
    return platform::AppHandle::for_executable(*executable, std::move(variables));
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

Result<nlohmann::json> eval_in(WebKitWebView* view, const std::string& body,
                               std::chrono::milliseconds limit) {
    EvalState state;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        &on_eval_finished, &state);
    if (!spin_until([&] { return state.done; }, limit)) {
        // The callback still points at `state`: wait it out rather than let
        // it write into a dead frame.
        spin_until([&] { return state.done; }, 60s);
        return make_error("the script did not finish in time");
    }
    return state.result;
}

Result<nlohmann::json> ShellHarness::eval(const std::string& body,
                                          std::chrono::milliseconds limit) {
    return eval_in(view(), body, limit);
}

bool ShellHarness::wait_for(const std::string& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::string body = "return Boolean(" + condition + ");";
    for (;;) {
        auto value = eval(body, limit);
        if (value && *value == true)
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        spin_for(20ms);
    }
}

void ShellHarness::move_pointer(double x, double y) {
    const PointerTarget target = pointer_target(view(), x, y);
    EventPtr motion(gdk_event_new(GDK_MOTION_NOTIFY));
    motion->motion.window = GDK_WINDOW(g_object_ref(target.window));
    motion->motion.send_event = TRUE;
    motion->motion.time = event_time();
    motion->motion.x = target.x;
    motion->motion.y = target.y;
    motion->motion.x_root = target.x_root;
    motion->motion.y_root = target.y_root;
    gdk_event_set_device(motion.get(), target.pointer);
    gtk_main_do_event(motion.get());
}

void ShellHarness::click_at(double x, double y) {
    move_pointer(x, y);
    const PointerTarget target = pointer_target(view(), x, y);
    const guint32 time = event_time();
    for (const GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        EventPtr event(gdk_event_new(type));
        event->button.window = GDK_WINDOW(g_object_ref(target.window));
        event->button.send_event = TRUE;
        event->button.time = time + (type == GDK_BUTTON_RELEASE ? 1 : 0);
        event->button.x = target.x;
        event->button.y = target.y;
        event->button.x_root = target.x_root;
        event->button.y_root = target.y_root;
        event->button.button = 1;
        event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
        gdk_event_set_device(event.get(), target.pointer);
        gtk_main_do_event(event.get());
    }
}

Result<void> ShellHarness::click(const std::string& selector) {
    // Counts the pointer releases the page receives, so the click is known to
    // have arrived (pointer events travel to the web process on their own
    // channel and could be overtaken by the next script).
    auto where = eval("const e = document.querySelector(" + nlohmann::json(selector).dump() + R"();
      if (!e || e.getClientRects().length === 0) return null;
      if (window.__harnessReleases === undefined) {
        window.__harnessReleases = 0;
        window.addEventListener('mouseup', () => { window.__harnessReleases += 1; }, true);
      }
      e.scrollIntoView({block: 'nearest', inline: 'nearest'});
      const r = e.getBoundingClientRect();
      return {x: r.left + r.width / 2, y: r.top + r.height / 2, releases: window.__harnessReleases};)");
    if (!where)
        return make_error(where.error());
    if (!where->is_object())
        return make_error("nothing shown matches " + selector);
    click_at((*where)["x"].get<double>(), (*where)["y"].get<double>());
    const int before = (*where)["releases"].get<int>();
    if (!wait_for("window.__harnessReleases > " + std::to_string(before), 5s))
        return make_error("the click on " + selector + " did not arrive");
    return {};
}

Result<void> ShellHarness::snapshot(const std::string& png_path) {
    SnapshotState state;
    webkit_web_view_get_snapshot(view(), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                                 WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, &on_snapshot_finished,
                                 &state);
    if (!spin_until([&] { return state.done; }, 30s)) {
        spin_until([&] { return state.done; }, 60s);
        return make_error("the snapshot did not finish in time");
    }
    if (!state.surface)
        return make_error(state.error.empty() ? "no snapshot" : state.error);
    if (cairo_surface_write_to_png(state.surface.get(), png_path.c_str()) != CAIRO_STATUS_SUCCESS)
        return make_error("cannot write " + png_path);
    return {};
}

} // namespace qm::e2e
