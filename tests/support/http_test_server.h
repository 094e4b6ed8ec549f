/*
 * Serves canned answers from one background thread, which the constructors start and the
 * destructor stops. The test's thread fills routes_, and the server thread looks each parsed
 * request up there, notes it in seen_ and writes the reply; both are Guarded because the two
 * threads share them. Replies may be changed while the server runs, but a request that comes
 * before its route is set gets a 404. Plain and TLS connections share the same answer template and
 * differ in how serve opens and closes the stream.
 */
#pragma once
// A small HTTP server on 127.0.0.1 (port 0), plain or with TLS, that answers
// each request from a table of canned responses by method and path and
// records every request it got (method, path, headers, body). One
// connection at a time, one request per connection.

#include "common/guarded.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::testing {

struct HttpReply {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // The connection is closed without any answer.
    bool hang_up = false;
    // Without a length the body ends when the connection closes.
    bool announce_length = true;
};

struct HttpSeen {
    std::string method;
    std::string path;
    // Names lower-cased.
    std::map<std::string, std::string> headers;
    std::string body;
};

class HttpTestServer {
public:
    // Plain HTTP.
    HttpTestServer() : acceptor_(io_, endpoint()) { start(); }
    // HTTPS with the given certificate and key (PEM).
    HttpTestServer(const std::string& certificate_pem, const std::string& key_pem)
        : tls_(std::in_place, boost::asio::ssl::context::tls_server), acceptor_(io_, endpoint())
    {
        tls_->use_certificate_chain(boost::asio::buffer(certificate_pem));
        tls_->use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
        start();
    }

    ~HttpTestServer()
    {
        stopping_ = true;
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(io_);
        // The server thread may be blocked in accept, which doesn't notice stopping_. This
        // throwaway connection makes accept return, and serve then sees the flag and leaves its
        // loop. The flag must be set first, or serve could take the connection for a request and
        // go back to waiting, and the join would hang.
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }

    std::string base() const
    {
        return std::string(tls_ ? "https" : "http") +
               "://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

    // The answer to every request of `method` `path`.
    void set(const std::string& method, const std::string& path, HttpReply reply)
    {
        (*routes_.lock())[{method, path}] = std::deque<HttpReply>{std::move(reply)};
    }
    // Answers used once each, in order; the last stays.
    void queue(const std::string& method, const std::string& path, std::vector<HttpReply> replies)
    {
        (*routes_.lock())[{method, path}] = std::deque<HttpReply>(replies.begin(), replies.end());
    }

    std::vector<HttpSeen> requests() { return *seen_.lock(); }

private:
    // Port 0 lets the system pick a free port, which base() reads back from the acceptor. The
    // acceptor listens once constructed, so a client can connect before the thread reaches accept.
    static boost::asio::ip::tcp::endpoint endpoint() { return {boost::asio::ip::make_address("127.0.0.1"), 0}; }

    void start()
    {
        thread_ = std::thread([this] { serve(); });
    }

    template <class Stream>
    void answer(Stream& stream)
    {
        boost::system::error_code error;
        boost::asio::streambuf buffer;
        auto head_size = boost::asio::read_until(stream, buffer, "\r\n\r\n", error);
        if (error)
            return;
        std::string all(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
        HttpSeen seen;
        std::string head = all.substr(0, head_size);
        // read_until may read past the blank line, so the start of the body can already be in the
        // buffer.
        std::string body = all.substr(head_size);
        auto line_end = head.find("\r\n");
        auto request_line = head.substr(0, line_end);
        auto first_space = request_line.find(' ');
        seen.method = request_line.substr(0, first_space);
        // The path is what stands between the first two spaces. For "GET /a HTTP/1.1" these are at
        // 3 and 6, so 2 characters from position 4 give "/a". A query string stays part of the
        // path, so a route must include it to match.
        seen.path = request_line.substr(first_space + 1, request_line.find(' ', first_space + 1) - first_space - 1);
        std::size_t at = line_end + 2;
        while (at < head.size()) {
            auto end = head.find("\r\n", at);
            auto line = head.substr(at, end - at);
            at = end + 2;
            auto colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            auto value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            seen.headers[name] = value;
        }
        if (auto length = seen.headers.find("content-length"); length != seen.headers.end()) {
            auto wanted = std::stoul(length->second);
            if (body.size() < wanted) {
                // Only the missing part is read: with a length of 10 and 4 bytes already here, 6
                // more.
                std::string rest(wanted - body.size(), '\0');
                boost::asio::read(stream, boost::asio::buffer(rest), error);
                body += rest;
            }
        }
        seen.body = body;
        HttpReply reply{404, "not found", {}, false, true};
        {
            auto routes = routes_.lock();
            if (auto found = routes->find({seen.method, seen.path}); found != routes->end()) {
                reply = found->second.front();
                // The last reply is never removed. After queue with replies A and B, the first
                // request gets A, and the second and all later ones get B.
                if (found->second.size() > 1)
                    found->second.pop_front();
            }
        }
        // Recorded before anything is written, so a client that has its answer will find its
        // request in requests(). Requests that end in a 404 or a hang-up are recorded too.
        seen_.lock()->push_back(std::move(seen));
        if (reply.hang_up)
            return;
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " Canned\r\nConnection: close\r\n";
        for (const auto& [name, value] : reply.headers)
            text += name + ": " + value + "\r\n";
        if (reply.announce_length)
            text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        text += "\r\n" + reply.body;
        boost::asio::write(stream, boost::asio::buffer(text), error);
    }

    void serve()
    {
        while (!stopping_) {
            boost::system::error_code error;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, error);
            if (error || stopping_)
                continue;
            if (!tls_) {
                answer(socket);
                socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, error);
                continue;
            }
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), *tls_);
            stream.handshake(boost::asio::ssl::stream_base::server, error);
            if (error)
                continue;
            answer(stream);
            // Sends the TLS closing message, by which a client can tell a finished body without a
            // length from a cut-off one.
            stream.shutdown(error);
        }
    }

    boost::asio::io_context io_;
    std::optional<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // Started in the constructor body, when the members declared below are already built, and
    // joined in the destructor before any member is destroyed.
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    Guarded<std::map<std::pair<std::string, std::string>, std::deque<HttpReply>>> routes_;
    Guarded<std::vector<HttpSeen>> seen_;
};

}  // namespace qm::testing
