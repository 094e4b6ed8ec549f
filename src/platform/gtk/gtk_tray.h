#pragma once
// The window back end's tray icon: an indicator (libayatana-appindicator)
// whose menu holds the tray's items. Whether a host shows it is tray_host.h's
// question. GTK thread only.

#include "common/result.h"
#include "platform/shell/window_shell.h"

#include <functional>
#include <string>

typedef struct _AppIndicator AppIndicator;

namespace qm::gtk {

class GtkTray {
public:
    GtkTray() = default;
    GtkTray(const GtkTray&) = delete;
    GtkTray& operator=(const GtkTray&) = delete;
    ~GtkTray();

    bool exists() const { return indicator_ != nullptr; }

    // Makes the icon with its menu, once; a person choosing an item calls
    // `choose` with the item's id.
    Result<void, std::string> create(const shell::TrayConfig& config,
                                     std::function<void(const std::string& item_id)> choose);

private:
    AppIndicator* indicator_ = nullptr;
    std::string id_;
};

}  // namespace qm::gtk
