// show_in_folder against a real session bus of its own (GTestDBus) with a
// stand-in file manager that owns org.freedesktop.FileManager1 on a thread of
// its own and records what it was asked.
#include "platform/show_in_folder.hpp"

#include "platform/glib_handles.hpp"

#include <gtest/gtest.h>

#include <glib/gstdio.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::platform {
namespace {

// Both methods take an array of URIs and a startup string, matching the "(as&s)" format the
// handler reads.
constexpr const char* file_manager_xml = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// Owns the file manager's name on the bus and records "Method uri" lines.
class StandInFileManager {
public:
    // Serves on its own thread and spins until serve() has connected and asked for the name, so
    // owns_name() is meaningful right after construction.
    explicit StandInFileManager(std::string address) : m_address(std::move(address)) {
        m_thread = std::thread([this] { serve(); });
        while (!m_ready.load())
            std::this_thread::yield();
    }
    // m_loop is created before m_ready is set, so it is valid here. Quitting the loop lets serve()
    // release the connection and context before the join.
    ~StandInFileManager() {
        g_main_loop_quit(m_loop);
        m_thread.join();
    }
    StandInFileManager(const StandInFileManager&) = delete;
    StandInFileManager& operator=(const StandInFileManager&) = delete;

    bool owns_name() const { return m_owned.load(); }
    // Returns a copy under the lock, since the bus thread appends to the list.
    std::vector<std::string> calls() const {
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void serve() {
        GMainContext* context = g_main_context_new();
        // The private context becomes the thread default before the connection exists, so the bus
        // dispatches method calls on this thread's loop and not on the default context.
        g_main_context_push_thread_default(context);
        m_loop = g_main_loop_new(context, FALSE);
        // MESSAGE_BUS_CONNECTION makes the connection register with the bus, which it must do
        // before it can own a name.
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            m_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(file_manager_xml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
                auto* manager = static_cast<StandInFileManager*>(self);
                GVariantIter* uris = nullptr;
                const gchar* startup = nullptr;
                // "&s" borrows the startup string, while the array comes out as an iterator that
                // must be freed. Each URI in the array becomes its own "Method uri" line.
                g_variant_get(parameters, "(as&s)", &uris, &startup);
                const gchar* uri = nullptr;
                {
                    const std::lock_guard lock(manager->m_mutex);
                    while (g_variant_iter_next(uris, "&s", &uri))
                        manager->m_calls.push_back(std::string(method) + " " + uri);
                }
                g_variant_iter_free(uris);
                // A null value replies with an empty result, since neither method has out
                // arguments.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        if (connection != nullptr && node != nullptr) {
            g_dbus_connection_register_object(connection, file_manager_object, node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            // RequestName with flags 0; an answer of 1 means primary owner, and any other answer
            // leaves m_owned false.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", file_manager_bus_name, 0u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                m_owned = answer == 1; // primary owner
                g_variant_unref(reply);
            }
        }
        // Set even when connecting or registering failed, so the constructor never spins forever;
        // such a failure shows through owns_name().
        m_ready = true;
        g_main_loop_run(m_loop);
        if (node != nullptr)
            g_dbus_node_info_unref(node);
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        // The loop, then the context, are released in reverse of their creation, after the
        // connection is closed.
        g_main_loop_unref(m_loop);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::string m_address;
    std::thread m_thread;
    GMainLoop* m_loop = nullptr;
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_owned{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

std::string uri_of(const std::string& path) {
    const GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    return uri.get();
}

TEST(ShowInFolder, AsksTheFileManagerOnTheSessionBusForFilesAndFolders) {
    GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
    // A private bus for this test, so the system's real file manager is never asked.
    g_test_dbus_up(bus); // sets DBUS_SESSION_BUS_ADDRESS for this process
    {
        StandInFileManager manager(g_test_dbus_get_bus_address(bus));
        ASSERT_TRUE(manager.owns_name());

        const GCharPtr folder(g_dir_make_tmp("qm-show-XXXXXX", nullptr));
        ASSERT_TRUE(folder);
        // The space in the file name makes the expected URI depend on escaping; uri_of uses the
        // same GLib conversion.
        const std::string file = std::string(folder.get()) + "/cover art.jpg";
        ASSERT_TRUE(g_file_set_contents(file.c_str(), "x", 1, nullptr));

        // A file maps to ShowItems and a folder to ShowFolders. A missing path fails with a "not
        // found: " message and records no call, so the expected list holds exactly two lines.
        EXPECT_TRUE(show_in_folder(file).ok());
        EXPECT_TRUE(show_in_folder(folder.get()).ok());
        const auto missing = show_in_folder(std::string(folder.get()) + "/gone.jpg");
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error(), "not found: " + std::string(folder.get()) + "/gone.jpg");
        EXPECT_EQ(manager.calls(),
                  (std::vector<std::string>{"ShowItems " + uri_of(file),
                                            "ShowFolders " + uri_of(folder.get())}));
        g_unlink(file.c_str());
        g_rmdir(folder.get());
    }
    g_test_dbus_down(bus);
    g_object_unref(bus);
}

} // namespace
} // namespace qm::platform
