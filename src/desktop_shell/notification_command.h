#pragma once
// Desktop notifications, optionally leading back into the application: a
// click on one that carries a navigation target shows and focuses the main
// window and hands the target to the user interface.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_shell/desktop_services.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>
#include <variant>

namespace qm {

// Absent identifiers are left out of the click event's payload.
struct NotificationNavigation {
    std::string view;
    Omittable<std::string> run_id;
    Omittable<std::string> task_id;
    Omittable<std::string> workspace_id;
    Omittable<std::string> thread_id;
    Omittable<std::string> terminal_id;
};
BOOST_DESCRIBE_STRUCT(NotificationNavigation, (), (view, run_id, task_id, workspace_id, thread_id, terminal_id))

// The array form names the view first; identifiers missing at its end are
// absent.
template <>
struct RecordTraits<NotificationNavigation> : DefaultRecordTraits {
    static constexpr bool has_default(std::string_view member) { return member != "view"; }
};

struct NotificationRequest {
    std::string title;
    std::string body;
    std::optional<NotificationNavigation> navigation;
};
BOOST_DESCRIBE_STRUCT(NotificationRequest, (), (title, body, navigation))

inline constexpr const char* NOTIFICATION_CLICK_EVENT = "quillmarrow://notification-click";

// The checks of the request, in order; the first failure.
Result<void, DesktopShellError> validate_notification_request(const NotificationRequest& request);

// The click event's payload: `view`, then the present identifiers.
boost::json::value serialize_notification_navigation(const NotificationNavigation& navigation);

// Shows and focuses the main window (failures ignored) and emits the click
// event to it.
void open_from_notification(desktop::DesktopPlatform& platform, const NotificationNavigation& navigation);

// Answers once the notification is handed over; a response comes later, by
// callback, and holds no thread while it is awaited.
Result<std::monostate, DesktopShellError> show_notification(DesktopServices& services,
                                                            const NotificationRequest& request);

}  // namespace qm
