/*
 * Checks a notification request, posts it, and brings the user to the right place when its action
 * is chosen. A request without navigation is posted with no action and no response handler. One
 * with navigation carries a single action, and the handler raises the main window and sends it the
 * navigation as an event. Validation runs before anything is built or posted, so the handler only
 * ever holds navigation that passed it.
 */
#include "desktop_shell/notification_command.h"

#include "common/text.h"
#include "desktop_shell/shell_errors.h"

namespace qm {

namespace {

// Sent with the notification and compared again when the response arrives; both uses must keep the
// same value or choosing the action does nothing.
constexpr const char* OPEN_ACTION = "default";
constexpr const char* OPEN_ACTION_LABEL = "Open Quillmarrow";

bool is_valid_body(std::string_view body)
{
    // The size is in bytes, not characters: 300 two-byte UTF-8 letters make 600 and are refused.
    if (body.empty() || body.size() > 500)
        return false;
    // Tab and line feed are the body's only allowed control characters.
    std::size_t start = 0;
    // Splits the body at tabs and line feeds and checks the pieces between them. The index runs
    // one past the end so the last piece is checked too: for "a\nb", i = 1 checks "a" and i = 3
    // checks "b".
    for (std::size_t i = 0; i <= body.size(); ++i) {
        if (i == body.size() || body[i] == '\t' || body[i] == '\n') {
            if (!has_no_control_characters(body.substr(start, i - start)))
                return false;
            start = i + 1;
        }
    }
    return true;
}

// An omitted identifier is valid, but one that is present and empty is not.
bool is_valid_identifier(const Omittable<std::string>& identifier)
{
    if (!identifier)
        return true;
    if (identifier->empty() || identifier->size() > 128)
        return false;
    for (char c : *identifier)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            return false;
    return true;
}

}  // namespace

Result<void, DesktopShellError> validate_notification_request(const NotificationRequest& request)
{
    if (request.title.empty() || request.title.size() > 120 || !has_no_control_characters(request.title))
        return unexpected(invalid_argument("Notification title is empty, unsafe, or too long."));
    if (!is_valid_body(request.body))
        return unexpected(invalid_argument("Notification body is empty, unsafe, or too long."));
    if (!request.navigation)
        return {};
    const auto& navigation = *request.navigation;
    // The view is checked before the identifiers, so a request wrong in both gets the
    // unsupported-navigation error.
    if (navigation.view != "mission-control" && navigation.view != "workspace")
        return unexpected(
            new_desktop_shell_error(desktop_shell_codes::UNSUPPORTED_NAVIGATION,
                                    "Notifications may only navigate to Mission Control or a workspace."));
    for (const auto* identifier : {&navigation.run_id, &navigation.task_id, &navigation.workspace_id,
                                   &navigation.thread_id, &navigation.terminal_id})
        if (!is_valid_identifier(*identifier))
            return unexpected(invalid_argument("Notification navigation identifiers are invalid."));
    return {};
}

boost::json::value serialize_notification_navigation(const NotificationNavigation& navigation)
{
    return record::write(navigation);
}

void open_from_notification(desktop::DesktopPlatform& platform, const NotificationNavigation& navigation)
{
    // Without a main window the showing and focusing are skipped, but the event is still emitted.
    // Failures to show or focus are ignored for the same reason: they must not keep the navigation
    // from being sent.
    if (platform.has_window(MAIN_WINDOW_LABEL)) {
        (void)platform.show_window(MAIN_WINDOW_LABEL);
        (void)platform.focus_window(MAIN_WINDOW_LABEL);
    }
    platform.emit_to(MAIN_WINDOW_LABEL, NOTIFICATION_CLICK_EVENT, serialize_notification_navigation(navigation));
}

Result<std::monostate, DesktopShellError> show_notification(DesktopServices& services,
                                                            const NotificationRequest& request)
{
    TRY(validate_notification_request(request));
    if (!services.notifications)
        return unexpected(os_operation_failed());
    std::vector<notifications::NotificationAction> actions;
    if (request.navigation)
        actions.push_back({OPEN_ACTION, OPEN_ACTION_LABEL});
    auto notification = services.notifications->make(request.title, request.body, std::move(actions));
    if (!notification)
        return unexpected(os_operation_failed());
    if (!request.navigation) {
        services.notifications->post(std::move(*notification));
        return std::monostate{};
    }
    // The response can come after this call has returned, when the request reference may no longer
    // be valid. The handler therefore owns a copy of the navigation and a share of the platform.
    services.notifications->post_for_response(std::move(*notification),
                                              [platform = services.platform, navigation = *request.navigation](
                                                  const notifications::NotificationResponse& response) {
                                                  // Other kinds of response, and actions with another
                                                  // identifier, leave the window alone.
                                                  if (response.kind == notifications::ResponseKind::action &&
                                                      response.action_identifier == OPEN_ACTION)
                                                      open_from_notification(*platform, navigation);
                                              });
    return std::monostate{};
}

}  // namespace qm
