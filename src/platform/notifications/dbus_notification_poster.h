#pragma once
// The freedesktop notification service (org.freedesktop.Notifications) over
// the D-Bus session bus.
//
// One connection and one thread serve every notification: posts are queued
// to the thread, which sends them without waiting, and the service's
// ActionInvoked and NotificationClosed signals answer the pending ones. A
// signal counts only when it comes from the connection that issued the
// notification's identifier.

#include "platform/notifications/notification_poster.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qm::notifications {

// Pixels as RGBA rows, 8 bits a sample, with no padding between rows.
struct NotificationIcon {
    const std::uint8_t* rgba = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

class DbusNotificationPoster : public NotificationPoster {
public:
    struct Options {
        // The bus to use; none means the session bus of this login.
        std::optional<std::string> bus_address;
        // Reported to the service as the notifying application.
        std::string application_name = "Quillmarrow";
        // The application's icon, sent with every notification; none sends
        // no image. Static data: the poster keeps the pointer.
        std::optional<NotificationIcon> icon;
    };

    DbusNotificationPoster();
    explicit DbusNotificationPoster(Options options);
    // Sends what is queued, then closes the connection and joins the thread.
    ~DbusNotificationPoster() override;
    DbusNotificationPoster(const DbusNotificationPoster&) = delete;
    DbusNotificationPoster& operator=(const DbusNotificationPoster&) = delete;

    // Connects on first use (and again after the bus went away); fails when
    // no bus can be reached.
    Result<Notification, NotificationError> make(std::string title, std::string message,
                                                 std::vector<NotificationAction> actions) override;
    void post(Notification notification) override;
    void post_for_response(Notification notification, ResponseHandler on_response) override;

    // Notifications waiting for a response, including those whose posting
    // has not been answered yet.
    std::size_t pending_count() const;

private:
    struct Connection;
    void enqueue(Notification notification, ResponseHandler on_response);

    Options options_;
    std::shared_ptr<Connection> connection_;
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

}  // namespace qm::notifications
