/*
 * Tells whether something on the desktop can show a tray icon now. The session bus is asked first,
 * and its answer has three values: a host, a watcher without a host, or no watcher. Only the last
 * lets the owner of an X selection decide.
 */
#include "platform/gtk/tray_host.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <string>

namespace qm::gtk {

namespace {

constexpr int WATCHER_TIME_LIMIT_MS = 1000;

// An XEmbed system tray owns the selection _NET_SYSTEM_TRAY_S<screen>.
bool xembed_tray_present()
{
    GdkDisplay* display = gdk_display_get_default();
    // GDK_DISPLAY_XDISPLAY below is valid only for an X11 display; on Wayland there is no X
    // selection to ask about.
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return false;
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
    Atom atom = XInternAtom(xdisplay, selection.c_str(), False);
    return XGetSelectionOwner(xdisplay, atom) != None;
}

}  // namespace

std::optional<bool> status_notifier_host_registered()
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return std::nullopt;
    }
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, WATCHER_TIME_LIMIT_MS, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        // No owner of the name: no watcher. Any other failure: a watcher
        // that does not say it has a host.
        bool no_watcher = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        g_clear_error(&error);
        if (no_watcher)
            return std::nullopt;
        return false;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The variant could hold another type, so the type is checked before the boolean is read;
    // another type counts as no host.
    bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return registered;
}

bool tray_host_present()
{
    // Tests whether there is an answer, not what it is: an answer of false is returned as it
    // stands, without a look at XEmbed.
    if (auto registered = status_notifier_host_registered())
        return *registered;
    return xembed_tray_present();
}

}  // namespace qm::gtk
