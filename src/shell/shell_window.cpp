// ShellWindow: builds the web context with its private scheme and persistent
// data folders, the content manager with the bridge, the view and the window;
// then serves the page and files, carries invocations and replies, polices
// navigation and turns file drags into the three drop events.
#include "shell/shell_window.hpp"

#include "shell/bridge_script.hpp"
#include "shell/choosers.hpp"
#include "shell/main_thread.hpp"
#include "platform/process_runner.hpp"
#include "shell/reply_grants.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace qm::shell {
namespace {

// A proxy address of an unknown kind with an empty host: looking it up fails
// at once, on the machine, so a request sent through it never leaves.
constexpr const char* unreachable_proxy = "offline://";

GdkAtom uri_list_atom() {
    return gdk_atom_intern_static_string("text/uri-list");
}

bool is_file_drag(GdkDragContext* context) {
    const GdkAtom wanted = uri_list_atom();
    for (GList* item = gdk_drag_context_list_targets(context); item != nullptr; item = item->next) {
        if (GDK_POINTER_TO_ATOM(item->data) == wanted)
            return true;
    }
    return false;
}

// Local file paths of a URI list, in order; other URIs are skipped.
std::vector<std::string> paths_of(const std::vector<std::string>& uris) {
    std::vector<std::string> paths;
    for (const auto& uri : uris) {
        GError* raw_error = nullptr;
        const GCharPtr filename(g_filename_from_uri(uri.c_str(), nullptr, &raw_error));
        const GErrorPtr error(raw_error);
        if (filename)
            paths.push_back(platform::valid_utf8(filename.get()));
    }
    return paths;
}

std::vector<std::string> uris_of(GtkSelectionData* data) {
    std::vector<std::string> uris;
    const platform::GStrvPtr list(gtk_selection_data_get_uris(data));
    for (gchar** item = list.get(); item != nullptr && *item != nullptr; ++item)
        uris.emplace_back(*item);
    return uris;
}

// What a reply needs to reach the page later, from any thread: the message's
// reply handle, the script context its value came from, and a weak handle on
// the window. Released on the main thread (see make_reply).
struct ReplyChannel {
    std::string command;
    ScriptMessageReplyPtr reply;
    GObjectRef<JSCContext> context;
    std::weak_ptr<ShellWindow*> window;
};

void deliver(const ReplyChannel& channel, bool ok, const std::string& text) {
    // The window is gone: the page that asked is gone with it.
    const auto window = channel.window.lock();
    if (!window)
        return;
    // The page reads what it was just handed (a picked file, the finished
    // result) as soon as the answer arrives, so the scope widens first.
    if (ok) {
        for (const auto& path : readable_paths_in_answer(channel.command, text))
            (*window)->grant_read(path);
    }
    const std::string envelope = reply_envelope(ok, text);
    const platform::GBytesPtr bytes(g_bytes_new(envelope.data(), envelope.size()));
    auto value = GObjectRef<JSCValue>::adopt(
        jsc_value_new_string_from_bytes(channel.context.get(), bytes.get()));
    webkit_script_message_reply_return_value(channel.reply.get(), value.get());
}

platform::Reply make_reply(std::shared_ptr<ReplyChannel> channel) {
    return platform::Reply([channel = std::move(channel)](bool ok, std::string text) mutable {
        // The channel moves on with the posted callable (a reply is answered
        // once), so its last reference, and the WebKit and JavaScriptCore
        // objects in it, go on the main thread and never on a worker.
        post_urgent([channel = std::move(channel), ok, text = std::move(text)] {
            deliver(*channel, ok, text);
        });
    });
}

std::optional<std::string> string_property(JSCValue* object, const char* name) {
    auto property = GObjectRef<JSCValue>::adopt(jsc_value_object_get_property(object, name));
    if (!property || !jsc_value_is_string(property.get()))
        return std::nullopt;
    const platform::GBytesPtr bytes(jsc_value_to_string_as_bytes(property.get()));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
    return std::string(data ? data : "", size);
}

void finish_with(WebKitURISchemeRequest* request, guint status, const char* content_type,
                 GInputStream* stream, gint64 length,
                 std::initializer_list<std::pair<const char*, std::string>> headers) {
    auto response = GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream, length));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    SoupMessageHeaders* header_list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers)
        soup_message_headers_append(header_list, name, value.c_str());
    // The response takes the header list over.
    webkit_uri_scheme_response_set_http_headers(response.get(), header_list);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_text(WebKitURISchemeRequest* request, guint status, const std::string& text) {
    const platform::GBytesPtr bytes(g_bytes_new(text.data(), text.size()));
    auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_with(request, status, "text/plain", stream.get(), static_cast<gint64>(text.size()),
                {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-store"}});
}

void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The whole content of an opened file (`expected` bytes as it was opened; a
// file that grew or shrank since is read as it is now). Any thread.
Result<platform::GBytesPtr> read_all(GInputStream* stream, std::uint64_t expected) {
    std::string buffer;
    buffer.resize(static_cast<std::size_t>(expected) + 1);
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size())
            buffer.resize(buffer.size() * 2 + 65536);
        GError* raw_error = nullptr;
        const gssize n = g_input_stream_read(stream, buffer.data() + filled, buffer.size() - filled,
                                             nullptr, &raw_error);
        const GErrorPtr error(raw_error);
        if (n < 0)
            return make_error(error ? error->message : "the file could not be read");
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    buffer.resize(filled);
    // GBytes takes the memory of a heap copy made once, here.
    auto* owned = new std::string(std::move(buffer));
    return platform::GBytesPtr(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer data) { delete static_cast<std::string*>(data); },
        owned));
}

// Path and query of a URI on the private origin; nothing for another host.
struct SchemeTarget {
    std::string path;
    std::optional<std::string> query; // still percent-encoded
};

std::optional<SchemeTarget> scheme_target(const char* uri) {
    if (uri == nullptr)
        return std::nullopt;
    GError* raw_error = nullptr;
    const GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, &raw_error));
    const GErrorPtr error(raw_error);
    if (!parsed)
        return std::nullopt;
    const char* host = g_uri_get_host(parsed.get());
    if (host == nullptr || std::strcmp(host, "app") != 0)
        return std::nullopt;
    SchemeTarget target{g_uri_get_path(parsed.get()), std::nullopt};
    if (const char* query = g_uri_get_query(parsed.get()))
        target.query = query;
    return target;
}

std::optional<std::string> query_parameter(const std::string& query, const char* name) {
    GError* raw_error = nullptr;
    const GHashTablePtr params(
        g_uri_parse_params(query.c_str(), -1, "&", G_URI_PARAMS_NONE, &raw_error));
    const GErrorPtr error(raw_error);
    if (!params)
        return std::nullopt;
    const auto* value = static_cast<const char*>(g_hash_table_lookup(params.get(), name));
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

template <typename Callback>
gulong connect(std::vector<std::pair<gpointer, gulong>>& handlers, gpointer instance,
               const char* signal, Callback callback, gpointer data) {
    const gulong id = g_signal_connect(instance, signal, G_CALLBACK(callback), data);
    handlers.emplace_back(instance, id);
    return id;
}

} // namespace

bool is_page_uri(std::string_view uri) {
    const std::string_view page = page_uri;
    if (uri.substr(0, page.size()) != page)
        return false;
    return uri.size() == page.size() || uri[page.size()] == '#';
}

ShellWindow::ShellWindow(ShellConfig config, CommandHandler handler, platform::AppHandle app)
    : m_config(std::move(config)),
      m_handler(std::move(handler)),
      m_app(std::move(app)),
      m_alive(std::make_shared<ShellWindow*>(this)),
      m_drops(DropTracker::Handlers{
          [this](const std::vector<std::string>& paths) { emit_event("file-drop-hover", paths); },
          [this](const std::vector<std::string>& paths) { emit_event("file-drop", paths); },
          [this] { emit_event("file-drop-cancelled", nullptr); },
      }) {}

Result<std::unique_ptr<ShellWindow>> ShellWindow::create(ShellConfig config,
                                                        CommandHandler handler,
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
    auto manager = GObjectRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", data_folder.c_str(), "base-cache-directory", cache_folder.c_str(),
        nullptr));
    // The view never needs the network, but the navigation policy alone
    // cannot keep it off: WebKit opens a connection to the server of any
    // http(s) address the view is asked to load (webkit_web_view_load_uri)
    // before the policy is asked. Every request of the network layer goes
    // to a proxy without a host instead, whose name fails to resolve before
    // any socket is opened; it also turns off WebKit's DNS prefetching.
    const ProxySettingsPtr offline(webkit_network_proxy_settings_new(unreachable_proxy, nullptr));
    webkit_website_data_manager_set_network_proxy_settings(
        manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, offline.get());
    m_context = GObjectRef<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(manager.get()));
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
            const auto window = static_cast<Weak*>(data)->lock();
            if (!window) {
                finish_not_found(request);
                return;
            }
            (*window)->handle_scheme_request(request);
        },
        new Weak(m_alive), [](gpointer data) { delete static_cast<Weak*>(data); });

    m_content = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    const std::string signal = std::string("script-message-with-reply-received::") + bridge_handler_name;
    connect(m_handlers, m_content.get(), signal.c_str(),
            +[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                gpointer self) -> gboolean {
                return static_cast<ShellWindow*>(self)->handle_script_message(value, reply);
            },
            this);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(
            m_content.get(), bridge_handler_name, nullptr))
        return make_error("the script bridge could not be registered");
    const std::string bridge = bridge_script(private_origin, g_get_home_dir());
    const UserScriptPtr script(webkit_user_script_new(
        bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
        auto icon = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
            pixels.get(), GDK_COLORSPACE_RGB, TRUE, 8, m_config.icon_size, m_config.icon_size,
            m_config.icon_size * 4));
        gtk_window_set_icon(m_window, icon.get());
    }
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    paint_page_background();

    connect(m_handlers, m_view, "decide-policy",
            +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                gpointer self) -> gboolean {
                return static_cast<ShellWindow*>(self)->decide_policy(decision, type);
            },
            this);
    connect(m_handlers, m_view, "load-changed",
            +[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                if (event == WEBKIT_LOAD_FINISHED)
                    static_cast<ShellWindow*>(self)->page_loaded();
            },
            this);
    connect(m_handlers, m_view, "drag-motion", &ShellWindow::on_drag_motion, this);
    connect(m_handlers, m_view, "drag-leave", &ShellWindow::on_drag_leave, this);
    connect(m_handlers, m_view, "drag-drop", &ShellWindow::on_drag_drop, this);
    connect(m_handlers, m_view, "drag-data-received", &ShellWindow::on_drag_data_received, this);
    connect(m_handlers, m_window, "delete-event",
            +[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                return static_cast<ShellWindow*>(self)->close_requested() ? TRUE : FALSE;
            },
            this);
    connect(m_handlers, m_window, "destroy",
            +[](GtkWidget*, gpointer self) {
                auto* shell = static_cast<ShellWindow*>(self);
                // The window and the view are gone with their handlers.
                shell->m_window = nullptr;
                shell->m_view = nullptr;
                std::erase_if(shell->m_handlers, [&](const auto& entry) {
                    return entry.first != shell->m_content.get();
                });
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

void ShellWindow::handle_scheme_request(WebKitURISchemeRequest* request) {
    // Only this window's view is served.
    if (webkit_uri_scheme_request_get_web_view(request) != m_view || m_view == nullptr) {
        finish_not_found(request);
        return;
    }
    const auto target = scheme_target(webkit_uri_scheme_request_get_uri(request));
    if (!target) {
        finish_not_found(request);
        return;
    }
    if (target->path == "/index.html")
        serve_page(request);
    else if (target->path == file_endpoint_path)
        serve_file(request);
    else
        finish_not_found(request);
}

void ShellWindow::serve_page(WebKitURISchemeRequest* request) {
    const std::string page = render_page(m_config.page.html, m_policy, make_style_nonce());
    const platform::GBytesPtr bytes(g_bytes_new(page.data(), page.size()));
    auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_with(request, 200, "text/html", stream.get(), static_cast<gint64>(page.size()),
                {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", m_policy}});
}

void ShellWindow::serve_file(WebKitURISchemeRequest* request) {
    // Files go only to the page itself, never to whatever else might have
    // been put in front of the view.
    const char* showing = webkit_web_view_get_uri(m_view);
    if (showing == nullptr || !is_page_uri(showing)) {
        finish_not_found(request);
        return;
    }
    const auto target = scheme_target(webkit_uri_scheme_request_get_uri(request));
    const auto path = target && target->query ? query_parameter(*target->query, "path")
                                              : std::nullopt;
    if (!path) {
        finish_with_text(request, 400, "no readable path in the request");
        return;
    }
    auto opened = m_scope.open_for_reading(*path);
    if (!opened) {
        finish_with_text(request, 403, opened.error());
        return;
    }
    // The bytes are read on a worker thread and handed to WebKit from memory:
    // a memory stream answers WebKit's many small reads at once, where a file
    // stream would send each of them through a thread (50 MiB took seconds),
    // and the main thread never waits for the disk.
    auto* task = g_task_new(nullptr, nullptr, &ShellWindow::on_file_read, g_object_ref(request));
    g_task_set_task_data(task, new OpenedFile(std::move(opened).value()),
                         [](gpointer data) { delete static_cast<OpenedFile*>(data); });
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer data, GCancellable*) {
        auto* file = static_cast<OpenedFile*>(data);
        // No exception may leave a GLib thread: memory running out for a huge
        // file becomes an error text.
        Result<platform::GBytesPtr> bytes = make_error("not enough memory to read the file");
        try {
            bytes = read_all(file->stream.get(), file->size);
        } catch (const std::bad_alloc&) {
        }
        if (bytes)
            g_task_return_pointer(running, bytes.value().release(), reinterpret_cast<GDestroyNotify>(g_bytes_unref));
        else
            g_task_return_new_error(running, G_IO_ERROR, G_IO_ERROR_FAILED, "%s", bytes.error().c_str());
    });
    g_object_unref(task);
}

void ShellWindow::on_file_read(GObject*, GAsyncResult* result, gpointer data) {
    // The request was referenced for the read; WebKit copes with a request
    // whose view has gone in the meantime.
    auto request = GObjectRef<WebKitURISchemeRequest>::adopt(static_cast<WebKitURISchemeRequest*>(data));
    GError* raw_error = nullptr;
    const platform::GBytesPtr bytes(static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), &raw_error)));
    const GErrorPtr error(raw_error);
    if (!bytes) {
        finish_with_text(request.get(), 500, error ? error->message : "the file could not be read");
        return;
    }
    auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_with(request.get(), 200, "application/octet-stream", stream.get(),
                static_cast<gint64>(g_bytes_get_size(bytes.get())), {{"Cache-Control", "no-store"}});
}

bool ShellWindow::handle_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto channel = std::make_shared<ReplyChannel>();
    channel->reply.reset(webkit_script_message_reply_ref(reply));
    channel->context = GObjectRef<JSCContext>::retain(jsc_value_get_context(value));
    channel->window = m_alive;
    if (jsc_value_is_object(value)) {
        if (auto name = string_property(value, "cmd"))
            channel->command = *name;
    }
    platform::Reply answer = make_reply(std::move(channel));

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
                                          event_sink()});
    return true;
}

platform::EventSink ShellWindow::event_sink() {
    // Events travel like replies (same priority, in order), so a run's last
    // progress event reaches the page before its answer.
    return [weak = Weak(m_alive)](std::string name, std::string payload_json) {
        post_urgent([weak, name = std::move(name), payload_json = std::move(payload_json)] {
            if (auto alive = weak.lock())
                (*alive)->emit_event_json(name, payload_json);
        });
    };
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
        post([weak = Weak(m_alive)] {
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
    std::snprintf(rule, sizeof rule, "window { background-color: #%02x%02x%02x; }", bg.red, bg.green,
                  bg.blue);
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

gboolean ShellWindow::on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                     guint time, gpointer data) {
    if (!is_file_drag(context))
        return FALSE;
    auto* self = static_cast<ShellWindow*>(data);
    // WebKit's own handling would let the view open the dropped file.
    g_signal_stop_emission_by_name(widget, "drag-motion");
    const GdkDragAction offered = gdk_drag_context_get_actions(context);
    gdk_drag_status(context,
                    (offered & GDK_ACTION_COPY) ? GDK_ACTION_COPY
                                                : gdk_drag_context_get_suggested_action(context),
                    time);
    if (!self->m_drag_data_requested) {
        self->m_drag_data_requested = true;
        gtk_drag_get_data(widget, context, uri_list_atom(), time);
    }
    return TRUE;
}

void ShellWindow::on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    if (!is_file_drag(context))
        return;
    auto* self = static_cast<ShellWindow*>(data);
    g_signal_stop_emission_by_name(widget, "drag-leave");
    self->m_drag_data_requested = false;
    self->drag_left();
}

gboolean ShellWindow::on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                   guint time, gpointer data) {
    if (!is_file_drag(context))
        return FALSE;
    auto* self = static_cast<ShellWindow*>(data);
    g_signal_stop_emission_by_name(widget, "drag-drop");
    self->m_dropping = true;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void ShellWindow::on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                                        GtkSelectionData* selection, guint, guint time,
                                        gpointer data) {
    if (gtk_selection_data_get_target(selection) != uri_list_atom())
        return;
    auto* self = static_cast<ShellWindow*>(data);
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const auto uris = uris_of(selection);
    if (self->m_dropping) {
        self->m_dropping = false;
        self->m_drag_data_requested = false;
        self->drag_dropped(uris);
        gtk_drag_finish(context, TRUE, FALSE, time);
    } else {
        self->drag_hovered(uris);
    }
}

} // namespace qm::shell
