// Owning wrappers for the GTK, WebKit, JavaScriptCore and libsoup resources
// of the window shell, beside the GLib ones of the platform layer: one
// unique_ptr alias with a stateless deleter per non-GObject resource. GObjects
// use platform::GObjectRef, made with adopt() or retain() as the C API says.
#pragma once

#include "platform/glib_handles.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <utility>
#include <vector>

namespace qm::shell {

using platform::GCharPtr;
using platform::GErrorPtr;
using platform::GObjectRef;

struct script_message_reply_deleter {
    void operator()(WebKitScriptMessageReply* reply) const {
        webkit_script_message_reply_unref(reply);
    }
};
struct user_script_deleter {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};
struct soup_headers_deleter {
    void operator()(SoupMessageHeaders* headers) const { soup_message_headers_unref(headers); }
};
struct proxy_settings_deleter {
    void operator()(WebKitNetworkProxySettings* settings) const {
        webkit_network_proxy_settings_free(settings);
    }
};
struct memory_pressure_settings_deleter {
    void operator()(WebKitMemoryPressureSettings* settings) const {
        webkit_memory_pressure_settings_free(settings);
    }
};
struct g_slist_free_full_g_free_deleter {
    void operator()(GSList* list) const { g_slist_free_full(list, g_free); }
};
struct g_list_free_deleter {
    void operator()(GList* list) const { g_list_free(list); }
};
struct g_slist_free_deleter {
    void operator()(GSList* list) const { g_slist_free(list); }
};
struct g_uri_deleter {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct g_hash_table_deleter {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

// A reply handle for a script message. WebKit answers the page with
// `undefined` if the last reference goes without an answer.
using ScriptMessageReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, script_message_reply_deleter>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, user_script_deleter>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, soup_headers_deleter>;
using ProxySettingsPtr = std::unique_ptr<WebKitNetworkProxySettings, proxy_settings_deleter>;
using MemoryPressureSettingsPtr =
    std::unique_ptr<WebKitMemoryPressureSettings, memory_pressure_settings_deleter>;
// A list of g_malloc'ed strings (gtk_file_chooser_get_filenames).
using FilenameListPtr = std::unique_ptr<GSList, g_slist_free_full_g_free_deleter>;
// A list whose elements are borrowed (gtk_window_list_toplevels).
using BorrowedListPtr = std::unique_ptr<GList, g_list_free_deleter>;
// A singly linked list whose elements are borrowed (gtk_file_chooser_list_filters).
using BorrowedSListPtr = std::unique_ptr<GSList, g_slist_free_deleter>;
using GUriPtr = std::unique_ptr<GUri, g_uri_deleter>;
using GHashTablePtr = std::unique_ptr<GHashTable, g_hash_table_deleter>;

// The signal handlers an object has connected, as (instance, handler id),
// for it to disconnect when it goes.
using SignalConnections = std::vector<std::pair<gpointer, gulong>>;

template <typename Callback>
gulong connect_signal(SignalConnections& connected, gpointer instance, const char* signal,
                      Callback callback, gpointer data) {
    const gulong id = g_signal_connect(instance, signal, G_CALLBACK(callback), data);
    connected.emplace_back(instance, id);
    return id;
}

} // namespace qm::shell
