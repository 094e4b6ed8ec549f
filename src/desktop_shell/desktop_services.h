#pragma once
// The managed states of the desktop shell commands: the platform they act
// through, the notification poster, and where the directories come from; and
// for the commands that also read the store, the store beside the platform.

#include "platform/desktop/desktop_platform.h"
#include "platform/notifications/notification_poster.h"
#include "platform/xdg/application_directories.h"

#include <functional>
#include <memory>
#include <string_view>

namespace qm {

class Database;
class StoreNotice;

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
// Pushed to the main window with the banner's text when a notice about the
// store is raised after the start.
inline constexpr const char* STORE_NOTICE_EVENT = "store-notice";

struct DesktopServices {
    std::shared_ptr<desktop::DesktopPlatform> platform;
    std::shared_ptr<notifications::NotificationPoster> notifications;
    // Read at every call, as the directories follow the environment.
    std::function<xdg::XdgEnvironment()> environment = &xdg::current_xdg_environment;
    // What the window's banner says about the store, if anything: the
    // page's first read carries it, and a notice raised later is pushed as
    // the store-notice event.
    std::shared_ptr<StoreNotice> store_notice;
};

// The terminal clipboard, a workspace's folder, and the saves where the user
// picks.
struct DesktopFileServices {
    std::shared_ptr<Database> database;
    std::shared_ptr<desktop::DesktopPlatform> platform;
};

}  // namespace qm
