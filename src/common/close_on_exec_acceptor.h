#pragma once
// Listening and accepting with Asio so that no socket can reach a child
// process: Asio opens and accepts without close-on-exec, and a thread that
// starts a program between that and a later fcntl would hand the socket
// over. Here the listening socket is made with SOCK_CLOEXEC and each
// connection is taken with accept4. Included only by the servers' own .cpp
// files (it asks for Asio).

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cerrno>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace qm {

// Opens `acceptor` on `endpoint` (address reused, the longest queue) with a
// close-on-exec socket. The acceptor is non-blocking, as
// async_accept_close_on_exec needs.
inline boost::system::error_code listen_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor,
                                                      const boost::asio::ip::tcp::endpoint& endpoint)
{
    namespace net = boost::asio;
    boost::system::error_code ec;
    int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return boost::system::error_code(errno, boost::system::system_category());
    acceptor.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        return ec;
    }
    acceptor.non_blocking(true, ec);
    if (!ec)
        acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(endpoint, ec);
    if (!ec)
        acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// As acceptor.async_accept: `handler(error_code, tcp::socket)` once a
// connection is taken (as a close-on-exec socket) or accepting failed. A
// connection that went before it was taken is passed over, as Asio does.
template <class Handler>
void async_accept_close_on_exec(boost::asio::ip::tcp::acceptor& acceptor, Handler handler)
{
    using tcp = boost::asio::ip::tcp;
    // A failed wait may come after the acceptor has gone: it is touched only
    // after a wait that succeeded.
    auto executor = acceptor.get_executor();
    acceptor.async_wait(tcp::acceptor::wait_read, [&acceptor, executor,
                                                   handler = std::move(handler)](boost::system::error_code ec) mutable {
        tcp::socket socket(executor);
        if (ec)
            return handler(ec, std::move(socket));
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED)
                return async_accept_close_on_exec(acceptor, std::move(handler));
            return handler(boost::system::error_code(error, boost::system::system_category()), std::move(socket));
        }
        socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
        if (ec)
            ::close(fd);
        handler(ec, std::move(socket));
    });
}

}  // namespace qm
