/*
 * Shows a path in the desktop's file manager: the path is checked to exist, turned into a file
 * URI, and offered over the session bus with ShowFolders or ShowItems. If the bus or that call
 * fails for any reason, the default application for the folder is launched instead: the path
 * itself for a directory, otherwise its parent. Bus errors are freed without being reported; only
 * a failed launch yields its message.
 */
#include "platform/show_in_folder.hpp"

#include "platform/glib_handles.hpp"

namespace qm::platform {
namespace {

constexpr int bus_timeout_ms = 5000;

std::string uri_of(const std::string& path) {
    // A null result, such as for a relative path, becomes an empty string, which the caller treats
    // as not found.
    const GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri ? uri.get() : std::string();
}

// True when a file manager on the session bus took the request.
bool ask_file_manager(const std::string& uri, bool is_folder) {
    GError* raw_error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error);
    const GErrorPtr bus_error(raw_error);
    if (bus == nullptr)
        return false;
    auto connection = GObjectRef<GDBusConnection>::adopt(bus);
    const char* uris[] = {uri.c_str(), nullptr};
    raw_error = nullptr;
    // The interface name is the same string as the bus name; "(^ass)" sends the one-URI array plus
    // an empty second string.
    GVariant* reply = g_dbus_connection_call_sync(
        connection.get(), file_manager_bus_name, file_manager_object, file_manager_bus_name,
        is_folder ? "ShowFolders" : "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, bus_timeout_ms, nullptr, &raw_error);
    const GErrorPtr call_error(raw_error);
    if (reply == nullptr)
        return false;
    g_variant_unref(reply);
    return true;
}

} // namespace

Result<void> show_in_folder(const std::string& path) {
    if (path.empty() || !g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        return make_error("not found: " + path);
    const bool is_folder = g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
    const std::string uri = uri_of(path);
    if (uri.empty())
        return make_error("not found: " + path);
    if (ask_file_manager(uri, is_folder))
        return {};

    // No file manager on the bus: open the folder itself.
    const GCharPtr folder(is_folder ? g_strdup(path.c_str()) : g_path_get_dirname(path.c_str()));
    const std::string folder_uri = uri_of(folder.get());
    GError* raw_error = nullptr;
    const bool launched =
        g_app_info_launch_default_for_uri(folder_uri.c_str(), nullptr, &raw_error);
    const GErrorPtr error(raw_error);
    if (!launched)
        return make_error(error ? error->message : "no application opens folders");
    return {};
}

} // namespace qm::platform
