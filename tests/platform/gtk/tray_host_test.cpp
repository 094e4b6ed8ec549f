// Whether a tray host shows the tray, on the test's own X display and
// private session bus (tests/support/with_display.sh). No desktop panel can
// run here: the test stands in for one, as a StatusNotifierWatcher of its
// own on the bus and as the owner of the XEmbed system-tray selection.

#include "platform/gtk/tray_host.h"

#include "support/missing_tool.h"
#include "support/xembed_tray.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace qm::gtk {
namespace {

constexpr const char* WATCHER_INTERFACE = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)";

// A StatusNotifierWatcher on a connection of its own, answering from a
// thread of its own.
class Watcher {
public:
    explicit Watcher(bool host_registered) : host_registered_(host_registered)
    {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        connection_ = g_dbus_connection_new_for_address_sync(address,
                                                             GDBusConnectionFlags(
                                                                 G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                             nullptr, nullptr, &error);
        g_free(address);
        if (!connection_) {
            g_clear_error(&error);
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(WATCHER_INTERFACE, nullptr);
        static const GDBusInterfaceVTable vtable = {nullptr,
                                                    [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                       const gchar*, GError**, gpointer data) -> GVariant* {
                                                        return g_variant_new_boolean(
                                                            static_cast<Watcher*>(data)->host_registered_);
                                                    },
                                                    nullptr,
                                                    {}};
        // The calls are answered on the context that is the thread's default
        // while the object is registered: the watcher's own.
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", node_->interfaces[0],
                                                    &vtable, this, nullptr, nullptr);
        g_main_context_pop_thread_default(context_);
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                      nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1;
            g_variant_unref(reply);
        }
        loop_ = g_main_loop_new(context_, FALSE);
        thread_ = std::thread([loop = loop_] { g_main_loop_run(loop); });
    }

    ~Watcher()
    {
        if (!connection_)
            return;
        // Released before the next check asks the bus for the name.
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "ReleaseName",
                                                      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply)
            g_variant_unref(reply);
        g_main_loop_quit(loop_);
        thread_.join();
        g_dbus_connection_unregister_object(connection_, object_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        g_dbus_node_info_unref(node_);
    }

    bool owned() const { return owned_; }

private:
    bool host_registered_;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    guint object_ = 0;
    bool owned_ = false;
    std::thread thread_;
};

TEST(TrayHost, IsTheWatchersHostOrWithoutAWatcherAnXembedTray)
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display || !gtk_init_check(nullptr, nullptr))
        QM_SKIP_FOR_MISSING_TOOL() << "no display: CTest runs this test under with_display.sh";

    struct Case {
        const char* name;
        std::optional<bool> watcher;  // none: no watcher; else whether it has a host
        bool xembed_tray;
        bool present;
    };
    const Case cases[] = {
        {"no host at all", std::nullopt, false, false},
        {"an XEmbed tray without a watcher", std::nullopt, true, true},
        {"a watcher with a host", true, false, true},
        // The indicator does not fall back to XEmbed while a watcher runs.
        {"a watcher without a host", false, true, false},
    };
    for (const auto& c : cases) {
        std::optional<Watcher> watcher;
        if (c.watcher) {
            watcher.emplace(*c.watcher);
            ASSERT_TRUE(watcher->owned()) << c.name;
        }
        std::optional<testing::XembedTray> tray;
        if (c.xembed_tray) {
            tray.emplace();
            ASSERT_TRUE(tray->owned()) << c.name;
        }
        EXPECT_EQ(status_notifier_host_registered(), c.watcher) << c.name;
        EXPECT_EQ(tray_host_present(), c.present) << c.name;
    }
}

}  // namespace
}  // namespace qm::gtk
