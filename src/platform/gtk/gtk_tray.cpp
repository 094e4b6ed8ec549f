/*
 * Builds a tray indicator from a configuration: a GTK menu with one entry per item, an icon saved
 * as a PNG file or a stock icon name, and an indicator that takes both. The members are set once
 * the indicator is complete, so a failed attempt leaves the object empty and `create` can be
 * called again. A chosen entry reaches the caller through a heap record owned by that entry's
 * signal connection.
 */
#include "platform/gtk/gtk_tray.h"

#include "platform/gtk/gtk_pixbuf.h"
#include "platform/gtk/gtk_signals.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <optional>

namespace qm::gtk {

namespace {

// Each menu entry has its own copy of the callback and id, so the handlers do not need the
// caller's function or config to stay alive.
struct TrayItemSignal {
    std::function<void(const std::string&)> choose;
    std::string id;
};

// The tray's icon as a PNG in a private folder: indicators name their icon
// by a theme folder and a name.
std::optional<std::filesystem::path> write_tray_icon(const shell::RgbaImage& image, std::string_view id)
{
    GdkPixbuf* full = pixbuf_of(image);
    if (!full)
        return std::nullopt;
    const char* runtime = g_get_user_runtime_dir();
    std::filesystem::path folder = std::filesystem::path(runtime) / "quillmarrow-tray";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        g_object_unref(full);
        return std::nullopt;
    }
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 64, 64, GDK_INTERP_BILINEAR);
    // The file's name without `.png` has to equal the icon name `create` gives the indicator: the
    // id `main` is saved as `main.png` and looked up as `main`.
    auto path = folder / (std::string(id) + ".png");
    gboolean saved = gdk_pixbuf_save(small, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(small);
    g_object_unref(full);
    if (!saved)
        return std::nullopt;
    return path;
}

}  // namespace

GtkTray::~GtkTray()
{
    if (indicator_)
        g_object_unref(indicator_);
}

Result<void, std::string> GtkTray::create(const shell::TrayConfig& config,
                                          std::function<void(const std::string& item_id)> choose)
{
    if (indicator_)
        return tl::unexpected("a tray with the id `" + id_ + "` already exists");
    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : config.items) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
        gtk_widget_set_sensitive(entry, item.enabled);
        // The last function deletes the record when the connection ends, which includes the
        // entry's destruction.
        g_signal_connect_data(
            entry, "activate", to_callback([](GtkMenuItem*, gpointer data) {
                auto* signal = static_cast<TrayItemSignal*>(data);
                signal->choose(signal->id);
            }),
            new TrayItemSignal{choose, item.id},
            [](gpointer data, GClosure*) { delete static_cast<TrayItemSignal*>(data); }, GConnectFlags(0));
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
    }
    gtk_widget_show_all(menu);

    std::string icon_name = "application-x-executable";
    std::optional<std::filesystem::path> icon;
    if (config.icon)
        icon = write_tray_icon(*config.icon, config.id);
    AppIndicator* indicator = app_indicator_new(config.id.c_str(), icon ? config.id.c_str() : icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!indicator) {
        // No indicator took the menu, so it is destroyed here with its entries and their records.
        gtk_widget_destroy(menu);
        return tl::unexpected(std::string("the tray icon cannot be made"));
    }
    if (icon)
        app_indicator_set_icon_theme_path(indicator, icon->parent_path().c_str());
    app_indicator_set_title(indicator, config.tooltip.c_str());
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // A new indicator is passive, which hosts hide, so it becomes active last, with title, menu
    // and icon in place.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    indicator_ = indicator;
    id_ = config.id;
    return {};
}

}  // namespace qm::gtk
