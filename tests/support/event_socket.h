#pragma once
// The running application's event socket (`/events` with the token), read
// with a receive time limit so that a missing event fails the test instead
// of hanging it.

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <string>

namespace qm::testing {

class EventSocket {
public:
    EventSocket(int port, const std::string& token)
    {
        namespace net = boost::asio;
        net::ip::tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
        boost::beast::get_lowest_layer(ws_).connect(endpoint);
        timeval limit{30, 0};
        ::setsockopt(boost::beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                     sizeof limit);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/events?token=" + token);
    }

    // The payload of the next event named `name`; null when none arrives in
    // time.
    boost::json::value next(const std::string& name)
    {
        for (int i = 0; i < 50; ++i) {
            boost::beast::flat_buffer buffer;
            boost::beast::error_code failure;
            ws_.read(buffer, failure);
            if (failure)
                return nullptr;
            auto event = boost::json::parse(boost::beast::buffers_to_string(buffer.data()));
            if (event.at("event") == name.c_str())
                return event.at("payload");
        }
        return nullptr;
    }

private:
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
};

}  // namespace qm::testing
