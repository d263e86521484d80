// The private scheme's server: request routing, the page, and scope files
// read on a worker thread.
#include "shell/scheme_handler.hpp"

#include "shell/bridge_script.hpp"
#include "shell/content_policy.hpp"
#include "shell/page_address.hpp"

#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <utility>

namespace qm::shell {
namespace {

void finish_with(WebKitURISchemeRequest* request, guint status, const char* content_type,
                 GInputStream* stream, gint64 length,
                 std::initializer_list<std::pair<const char*, std::string>> headers) {
    auto response =
        GObjectRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream, length));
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
    auto stream =
        GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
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

void on_file_read(GObject*, GAsyncResult* result, gpointer data) {
    // The request was referenced for the read; WebKit copes with a request
    // whose view has gone in the meantime.
    auto request =
        GObjectRef<WebKitURISchemeRequest>::adopt(static_cast<WebKitURISchemeRequest*>(data));
    GError* raw_error = nullptr;
    const platform::GBytesPtr bytes(
        static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), &raw_error)));
    const GErrorPtr error(raw_error);
    if (!bytes) {
        finish_with_text(request.get(), 500, error ? error->message : "the file could not be read");
        return;
    }
    auto stream =
        GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_with(request.get(), 200, "application/octet-stream", stream.get(),
                static_cast<gint64>(g_bytes_get_size(bytes.get())),
                {{"Cache-Control", "no-store"}});
}

void serve_page(WebKitURISchemeRequest* request, const SchemeSource& source) {
    const std::string page = render_page(source.page_html, source.policy, make_style_nonce());
    const platform::GBytesPtr bytes(g_bytes_new(page.data(), page.size()));
    auto stream =
        GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    finish_with(request, 200, "text/html", stream.get(), static_cast<gint64>(page.size()),
                {{"Content-Type", "text/html; charset=utf-8"},
                 {"Content-Security-Policy", std::string(source.policy)}});
}

void serve_file(WebKitURISchemeRequest* request, const SchemeSource& source) {
    // Files go only to the page itself, never to whatever else might have
    // been put in front of the view.
    const char* showing = webkit_web_view_get_uri(source.view);
    if (showing == nullptr || !is_page_uri(showing)) {
        finish_not_found(request);
        return;
    }
    const auto target = scheme_target(webkit_uri_scheme_request_get_uri(request));
    const auto path =
        target && target->query ? query_parameter(*target->query, "path") : std::nullopt;
    if (!path) {
        finish_with_text(request, 400, "no readable path in the request");
        return;
    }
    auto opened = source.scope.open_for_reading(*path);
    if (!opened) {
        finish_with_text(request, 403, opened.error());
        return;
    }
    // The bytes are read on a worker thread and handed to WebKit from memory:
    // a memory stream answers WebKit's many small reads at once, where a file
    // stream would send each of them through a thread (50 MiB took seconds),
    // and the main thread never waits for the disk.
    auto* task = g_task_new(nullptr, nullptr, &on_file_read, g_object_ref(request));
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
            g_task_return_pointer(running, bytes.value().release(),
                                  reinterpret_cast<GDestroyNotify>(g_bytes_unref));
        else
            g_task_return_new_error(running, G_IO_ERROR, G_IO_ERROR_FAILED, "%s",
                                    bytes.error().c_str());
    });
    g_object_unref(task);
}

} // namespace

void serve_scheme_request(WebKitURISchemeRequest* request, const SchemeSource& source) {
    // Only this window's view is served.
    if (webkit_uri_scheme_request_get_web_view(request) != source.view || source.view == nullptr) {
        finish_not_found(request);
        return;
    }
    const auto target = scheme_target(webkit_uri_scheme_request_get_uri(request));
    if (!target) {
        finish_not_found(request);
        return;
    }
    if (target->path == "/index.html")
        serve_page(request, source);
    else if (target->path == file_endpoint_path)
        serve_file(request, source);
    else
        finish_not_found(request);
}

void refuse_scheme_request(WebKitURISchemeRequest* request) {
    finish_not_found(request);
}

} // namespace qm::shell
