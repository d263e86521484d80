// ShellWindow: builds the web context with its private scheme and persistent
// data folders, the content manager with the bridge, the view and the window;
// then hands invocations to the command handler, answers the window's own
// commands, polices navigation and closing, and emits events to the page.
// The scheme's server, the reply channel and the drag signals have files of
// their own.
#include "shell/shell_window.hpp"

#include "shell/bridge_script.hpp"
#include "shell/choosers.hpp"
#include "shell/main_thread.hpp"
#include "shell/reply_channel.hpp"
#include "shell/scheme_handler.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <utility>

namespace qm::shell {
namespace {

// A proxy address of an unknown kind with an empty host: looking it up fails
// at once, on the machine, so a request sent through it never leaves.
constexpr const char* unreachable_proxy = "offline://";

// How the web process looks after its own memory. Each run leaves garbage
// there: the bytes of the result read for display and the pictures decoded
// from them, tens of MiB a run, which WebKit would otherwise keep until its
// default check (every 30 s, against a limit taken from the machine's RAM)
// found it worth freeing. Checked every 2 s against this limit, the process
// drops its caches above a quarter of it and, above half of it, also
// collects garbage and gives freed memory back to the system. It is never
// killed for its size.
struct WebMemoryPressure {
    static constexpr guint limit_mb = 200;
    static constexpr double conservative = 0.25;
    static constexpr double strict = 0.5;
    static constexpr double poll_s = 2.0;
};

MemoryPressureSettingsPtr web_memory_pressure() {
    MemoryPressureSettingsPtr settings(webkit_memory_pressure_settings_new());
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), WebMemoryPressure::limit_mb);
    // The strict threshold first: the conservative one must stay below it.
    webkit_memory_pressure_settings_set_strict_threshold(settings.get(), WebMemoryPressure::strict);
    webkit_memory_pressure_settings_set_conservative_threshold(settings.get(),
                                                               WebMemoryPressure::conservative);
    webkit_memory_pressure_settings_set_kill_threshold(settings.get(), 0);
    webkit_memory_pressure_settings_set_poll_interval(settings.get(), WebMemoryPressure::poll_s);
    return settings;
}

} // namespace

ShellWindow::ShellWindow(ShellConfig config, CommandHandler handler, platform::AppHandle app)
    : m_config(std::move(config)), m_handler(std::move(handler)), m_app(std::move(app)),
      m_alive(std::make_shared<ShellWindow*>(this)),
      m_drops(DropTracker::Handlers{
          [this](const std::vector<std::string>& paths) { emit_event("file-drop-hover", paths); },
          [this](const std::vector<std::string>& paths) { emit_event("file-drop", paths); },
          [this] { emit_event("file-drop-cancelled", nullptr); },
      }),
      m_drag(DragSignals::Handlers{
          [this](const std::vector<std::string>& uris) { drag_hovered(uris); },
          [this] { drag_left(); },
          [this](const std::vector<std::string>& uris) { drag_dropped(uris); },
      }) {}

Result<std::unique_ptr<ShellWindow>> ShellWindow::create(ShellConfig config, CommandHandler handler,
                                                         platform::AppHandle app) {
    std::unique_ptr<ShellWindow> window(
        new ShellWindow(std::move(config), std::move(handler), std::move(app)));
    if (auto built = window->build(); !built)
        return make_error(built.error());
    return window;
}

Result<void> ShellWindow::build() {
    if (gdk_display_get_default() == nullptr)
        return make_error("no display is open");
    const std::size_t icon_bytes =
        static_cast<std::size_t>(m_config.icon_size) * m_config.icon_size * 4;
    if (!m_config.icon_rgba.empty() && m_config.icon_rgba.size() != icon_bytes)
        return make_error("the window icon is not " + std::to_string(m_config.icon_size) + " × " +
                          std::to_string(m_config.icon_size) + " RGBA pixels");

    m_policy = build_content_policy(m_config.policy_directives, m_config.page.script_hashes);
    m_scope = m_config.scope_folders ? FileScope::from_folders(*m_config.scope_folders)
                                     : FileScope::for_application(m_config.identifier);

    // Web data in folders named by the identifier, not by the binary's name,
    // so local storage survives renames and is found again on every start.
    const std::string data_folder = m_config.data_folder.value_or(
        std::string(g_get_user_data_dir()) + "/" + m_config.identifier);
    const std::string cache_folder = m_config.cache_folder.value_or(
        std::string(g_get_user_cache_dir()) + "/" + m_config.identifier);
    auto manager = GObjectRef<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", data_folder.c_str(),
                                        "base-cache-directory", cache_folder.c_str(), nullptr));
    // The view never needs the network, but the navigation policy alone
    // cannot keep it off: WebKit opens a connection to the server of any
    // http(s) address the view is asked to load (webkit_web_view_load_uri)
    // before the policy is asked. Every request of the network layer goes
    // to a proxy without a host instead, whose name fails to resolve before
    // any socket is opened; it also turns off WebKit's DNS prefetching.
    const ProxySettingsPtr offline(webkit_network_proxy_settings_new(unreachable_proxy, nullptr));
    webkit_website_data_manager_set_network_proxy_settings(
        manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, offline.get());
    const MemoryPressureSettingsPtr pressure = web_memory_pressure();
    m_context = GObjectRef<WebKitWebContext>::adopt(WEBKIT_WEB_CONTEXT(
        g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(),
                     "memory-pressure-settings", pressure.get(), nullptr)));
    if (!m_context)
        return make_error("the web context could not be created");
    // One page, served from memory: no memory cache worth keeping.
    webkit_web_context_set_cache_model(m_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    // Secure and CORS-enabled only. As "local" the page could neither fetch
    // from its own scheme nor show blob: previews.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, private_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, private_scheme);
    webkit_web_context_register_uri_scheme(
        m_context.get(), private_scheme,
        [](WebKitURISchemeRequest* request, gpointer data) {
            const auto window = static_cast<WindowHandle*>(data)->lock();
            if (!window) {
                refuse_scheme_request(request);
                return;
            }
            const ShellWindow& shell = **window;
            serve_scheme_request(request, SchemeSource{shell.m_view, shell.m_config.page.html,
                                                       shell.m_policy, shell.m_scope});
        },
        new WindowHandle(m_alive), [](gpointer data) { delete static_cast<WindowHandle*>(data); });

    m_content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    const std::string signal =
        std::string("script-message-with-reply-received::") + bridge_handler_name;
    connect_signal(
        m_handlers, m_content.get(), signal.c_str(),
        +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
            gpointer self) -> gboolean {
            return static_cast<ShellWindow*>(self)->handle_script_message(value, reply);
        },
        this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            m_content.get(), bridge_handler_name, nullptr))
        return make_error("the script bridge could not be registered");
    const std::string bridge = bridge_script(private_origin, g_get_home_dir());
    const UserScriptPtr script(
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(m_content.get(), script.get());

    auto settings = GObjectRef<WebKitSettings>::adopt(webkit_settings_new());
    if (m_config.acceleration == HardwareAcceleration::never) {
        webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    webkit_settings_set_enable_developer_extras(settings.get(), FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    // The page draws on a 2D canvas and shows pictures; it never plays sound
    // or video, uses WebGL or goes back to an earlier page. Off, the web
    // process keeps no players, audio graph, GL contexts or suspended pages
    // for them.
    webkit_settings_set_enable_webgl(settings.get(), FALSE);
    webkit_settings_set_enable_webaudio(settings.get(), FALSE);
    webkit_settings_set_enable_media(settings.get(), FALSE);
    webkit_settings_set_enable_page_cache(settings.get(), FALSE);

    // The view starts floating; the window's container sinks it.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context.get(),
                                          "user-content-manager", m_content.get(), "settings",
                                          settings.get(), nullptr));
    if (m_view == nullptr)
        return make_error("the web view could not be created");

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    if (m_window == nullptr) {
        g_object_ref_sink(m_view);
        g_object_unref(m_view);
        m_view = nullptr;
        return make_error("the window could not be created");
    }
    gtk_widget_set_name(GTK_WIDGET(m_window), m_config.window.label.c_str());
    gtk_window_set_title(m_window, m_config.window.title.c_str());
    gtk_window_set_default_size(m_window, m_config.window.width, m_config.window.height);
    gtk_window_set_resizable(m_window, m_config.window.resizable);
    gtk_window_set_decorated(m_window, m_config.window.decorated);
    if (m_config.window.centred)
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    // The minimum applies to the inner size: the content cannot be made
    // smaller, so neither can the window around it.
    gtk_widget_set_size_request(GTK_WIDGET(m_view), m_config.window.min_width,
                                m_config.window.min_height);
    if (!m_config.icon_rgba.empty()) {
        const platform::GBytesPtr pixels(
            g_bytes_new_static(m_config.icon_rgba.data(), m_config.icon_rgba.size()));
        auto icon = GObjectRef<GdkPixbuf>::adopt(
            gdk_pixbuf_new_from_bytes(pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, m_config.icon_size,
                                      m_config.icon_size, m_config.icon_size * 4));
        gtk_window_set_icon(m_window, icon.get());
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    paint_page_background();

    connect_signal(
        m_handlers, m_view, "decide-policy",
        +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
            gpointer self) -> gboolean {
            return static_cast<ShellWindow*>(self)->decide_policy(decision, type);
        },
        this);
    connect_signal(
        m_handlers, m_view, "load-changed",
        +[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
            if (event == WEBKIT_LOAD_FINISHED)
                static_cast<ShellWindow*>(self)->page_loaded();
        },
        this);
    m_drag.connect(GTK_WIDGET(m_view), m_handlers);
    connect_signal(
        m_handlers, m_window, "delete-event",
        +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
            return static_cast<ShellWindow*>(self)->close_requested() ? TRUE : FALSE;
        },
        this);
    connect_signal(
        m_handlers, m_window, "destroy",
        +[](GtkWidget*, gpointer self) {
            auto* shell = static_cast<ShellWindow*>(self);
            // The window and the view are gone with their handlers.
            shell->m_window = nullptr;
            shell->m_view = nullptr;
            std::erase_if(shell->m_handlers,
                          [&](const auto& entry) { return entry.first != shell->m_content.get(); });
            if (shell->m_on_closed)
                shell->m_on_closed();
        },
        this);

    set_chooser_parent(m_window);
    webkit_web_view_load_uri(m_view, page_uri);
    gtk_widget_show_all(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
    return {};
}

ShellWindow::~ShellWindow() {
    m_alive.reset();
    for (const auto& [instance, id] : m_handlers)
        g_signal_handler_disconnect(instance, id);
    m_handlers.clear();
    if (m_window != nullptr)
        gtk_widget_destroy(GTK_WIDGET(m_window));
}

bool ShellWindow::handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    platform::Reply answer = make_reply(reply, value, m_alive);

    // The message handler is visible to any document the view shows; only the
    // page may invoke commands.
    const char* showing = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    if (showing == nullptr || !is_page_uri(showing)) {
        answer.reject("invoke is only available to the application's own page");
        return true;
    }
    if (!jsc_value_is_object(value)) {
        answer.reject("malformed bridge message");
        return true;
    }
    auto command = string_property(value, "cmd");
    auto args = string_property(value, "args");
    if (!command || !args) {
        answer.reject("malformed bridge message");
        return true;
    }
    if (handle_window_command(*command, *args, answer))
        return true;
    m_handler(m_app, platform::Invocation{std::move(*command), std::move(*args), std::move(answer),
                                          make_event_sink(m_alive)});
    return true;
}

bool ShellWindow::handle_window_command(const std::string& command, const std::string& args,
                                        platform::Reply& answer) {
    if (command == "set_close_guard") {
        const auto parsed = nlohmann::json::parse(args, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("reason") || !parsed["reason"].is_string()) {
            answer.reject("invalid args `reason` for command `set_close_guard`");
            return true;
        }
        m_close_guard = parsed["reason"].get<std::string>();
        m_close_asked_at = 0;
        answer.resolve("null");
        return true;
    }
    if (command == "close_window") {
        answer.resolve("null");
        m_close_guard.clear();
        // After the answer has gone out.
        post([weak = WindowHandle(m_alive)] {
            if (auto alive = weak.lock(); alive && (*alive)->m_window)
                gtk_widget_destroy(GTK_WIDGET((*alive)->m_window));
        });
        return true;
    }
    return false;
}

bool ShellWindow::close_requested() {
    if (m_close_guard.empty())
        return false;
    const gint64 now = g_get_monotonic_time();
    // A page that does not answer within the grace time cannot hold the
    // window: the next close goes through.
    if (m_close_asked_at != 0 && now - m_close_asked_at > close_grace_us)
        return false;
    if (m_close_asked_at == 0)
        m_close_asked_at = now;
    emit_event("close-requested", nlohmann::json{{"reason", m_close_guard}});
    return true;
}

bool ShellWindow::decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && is_page_uri(uri))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return true;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return true;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE:
    default:
        return false;
    }
}

void ShellWindow::emit_event_json(std::string_view name, std::string_view payload_json) {
    const auto payload = nlohmann::json::parse(payload_json, nullptr, false);
    if (!payload.is_discarded())
        emit_event(name, payload);
}

void ShellWindow::emit_event(std::string_view name, const nlohmann::json& payload) {
    if (m_view == nullptr)
        return;
    const char* showing = webkit_web_view_get_uri(m_view);
    if (showing == nullptr || !is_page_uri(showing))
        return;
    const std::string script = event_script(name, payload);
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
}

void ShellWindow::paint_page_background() {
    // The page is dark; until its first paint the view and the window show
    // this colour instead of the toolkit's light grey. Native pop-ups (the
    // drop-down lists, the choosers) follow the theme's dark variant.
    const WindowBackground& bg = m_config.window.background;
    const GdkRGBA colour{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, 1.0};
    webkit_web_view_set_background_color(m_view, &colour);
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
    auto css = GObjectRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    char rule[96];
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", bg.red,
                  bg.green, bg.blue);
    gtk_css_provider_load_from_data(css.get(), rule, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(m_window)),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void ShellWindow::grant_read(const std::string& path) {
    m_scope.add_dropped(path);
}

void ShellWindow::open_paths(const std::vector<std::string>& paths) {
    if (paths.empty())
        return;
    for (const auto& path : paths)
        grant_read(path);
    m_pending_opens.insert(m_pending_opens.end(), paths.begin(), paths.end());
    if (m_page_ready)
        flush_opens();
}

void ShellWindow::page_loaded() {
    m_page_ready = true;
    flush_opens();
}

void ShellWindow::flush_opens() {
    if (m_pending_opens.empty())
        return;
    const std::vector<std::string> paths = std::move(m_pending_opens);
    m_pending_opens.clear();
    emit_event("open-files", paths);
}

void ShellWindow::drag_hovered(const std::vector<std::string>& uris) {
    m_drops.hovered(paths_of(uris));
}

void ShellWindow::drag_left() {
    m_drops.left();
}

void ShellWindow::drag_dropped(const std::vector<std::string>& uris) {
    const auto paths = paths_of(uris);
    for (const auto& path : paths)
        m_scope.add_dropped(path);
    m_drops.dropped(paths);
}

} // namespace qm::shell
