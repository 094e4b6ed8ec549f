#pragma once
// What the loopback HTTP servers do about a request body they have not read
// yet: a client that waits for "100 Continue" before sending it, and the
// unread rest drained for a moment after an early answer, so that closing
// does not reset the connection before the client has read that answer.
// Included only by the servers' own .cpp files (it asks for Asio).

#include "common/ascii.h"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace qm {

inline constexpr std::string_view HTTP_CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
// How much of an unread body is drained after an early answer, and for how
// long at most (the caller's own deadline ends the drain).
inline constexpr std::size_t HTTP_LINGER_BYTES = 1024 * 1024;
inline constexpr auto HTTP_LINGER_TIME = std::chrono::seconds(2);

// The client sends its body only after "100 Continue".
inline bool expects_continue(std::optional<std::string_view> expect)
{
    return expect && equal_ignoring_ascii_case(*expect, "100-continue");
}

// Reads and drops what `socket` still receives, into `scratch`, until
// HTTP_LINGER_BYTES have come, the peer closes or the read fails; then
// calls `done`. `owner` keeps the socket and the scratch space alive.
template <class Socket, class Owner, class Done>
void drain_unread_body(Socket& socket, std::shared_ptr<Owner> owner, std::span<char> scratch, Done done,
                       std::size_t drained = 0)
{
    socket.async_read_some(boost::asio::buffer(scratch.data(), scratch.size()),
                           [&socket, owner = std::move(owner), scratch, done = std::move(done),
                            drained](boost::system::error_code ec, std::size_t n) mutable {
                               drained += n;
                               if (ec || drained >= HTTP_LINGER_BYTES)
                                   return done();
                               drain_unread_body(socket, std::move(owner), scratch, std::move(done), drained);
                           });
}

}  // namespace qm
