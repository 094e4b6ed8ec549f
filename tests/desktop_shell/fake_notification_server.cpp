// The desktop's notification service for the interface's journeys: owns
// org.freedesktop.Notifications on the session bus, prints each posted
// notification as one JSON line, and clicks one when its standard input
// says `click ID` (the "default" action, as a click on the notification).
// Prints `ready` once it owns the name; ends when its input closes.

#include "private_session_bus.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <poll.h>

#include <cstdlib>
#include <iostream>
#include <sstream>

int main()
{
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) {
        std::cerr << "fake_notification_server: no session bus\n";
        return 2;
    }
    try {
        qm::testing::FakeNotificationServer server(address);
        std::cout << "ready" << std::endl;
        std::size_t printed = 0;
        std::string pending_input;
        for (;;) {
            auto posted = server.posted();
            for (; printed < posted.size(); ++printed) {
                const auto& notification = posted[printed];
                boost::json::array actions(notification.actions.begin(), notification.actions.end());
                boost::json::object line{{"id", notification.id},
                                         {"summary", notification.summary},
                                         {"body", notification.body},
                                         {"actions", std::move(actions)},
                                         {"image",
                                          boost::json::array{notification.image_width, notification.image_height}}};
                std::cout << boost::json::serialize(line) << std::endl;
            }
            // Waits briefly for input, then looks for new notifications again.
            pollfd input{0, POLLIN, 0};
            if (::poll(&input, 1, 10) > 0) {
                char buffer[256];
                ssize_t count = ::read(0, buffer, sizeof buffer);
                if (count <= 0)
                    return 0;
                pending_input.append(buffer, static_cast<std::size_t>(count));
                for (auto end = pending_input.find('\n'); end != std::string::npos; end = pending_input.find('\n')) {
                    std::istringstream command(pending_input.substr(0, end));
                    pending_input.erase(0, end + 1);
                    std::string verb;
                    std::uint32_t id = 0;
                    if (command >> verb >> id && verb == "click")
                        server.emit_action(id, "default");
                }
            }
        }
    } catch (const std::exception& error) {
        std::cerr << "fake_notification_server: " << error.what() << "\n";
        return 1;
    }
}
