#pragma once
// The notification poster: hands notifications to the desktop's
// notification service and reports the user's response to those that ask
// for one.
//
// A response is reported by callback, never by a blocked thread: a
// notification the user never answers costs one small table entry, not a
// worker, so any number of them can be pending.

#include "common/result.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::notifications {

struct NotificationAction {
    std::string identifier;
    std::string label;
};

struct Notification {
    std::string title;
    std::string message;
    std::vector<NotificationAction> actions;
};

enum class ResponseKind {
    // The notification itself, or one of its actions, was chosen; the
    // identifier is the action's ("default" for the notification itself).
    action,
    // The user closed it.
    closed,
    // It went away without the user (expired, withdrawn).
    none,
};

struct NotificationResponse {
    ResponseKind kind = ResponseKind::none;
    std::string action_identifier;
};

// Runs at most once, on the poster's own thread; keep it short.
using ResponseHandler = std::function<void(const NotificationResponse&)>;

struct NotificationError {
    std::string detail;
};

class NotificationPoster {
public:
    virtual ~NotificationPoster() = default;

    // Makes a notification; fails when there is no notification service to
    // hand it to.
    virtual Result<Notification, NotificationError> make(std::string title, std::string message,
                                                         std::vector<NotificationAction> actions) = 0;
    // Hands the notification over and forgets it; a failure to post is not
    // reported.
    virtual void post(Notification notification) = 0;
    // Hands the notification over and returns at once; `on_response` runs
    // when the user responds. It never runs when posting fails or when the
    // service goes away first.
    virtual void post_for_response(Notification notification, ResponseHandler on_response) = 0;
};

}  // namespace qm::notifications
