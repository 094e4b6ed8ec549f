/*
 * Runs a TLS server on its own thread, so a test can make real HTTPS requests in the same process.
 * The constructor binds a free port and starts the loop; each accepted connection gets one
 * handshake, one request head, one reply and a close. The test thread and the loop share the table
 * of responses and the log of requested paths, both behind locks, so responses may be added or
 * replaced while the server runs. The destructor ends the loop and joins the thread.
 */
#pragma once
// A small HTTPS server on 127.0.0.1 (port 0) that answers GET requests from
// a table of canned responses, one connection at a time.

#include "common/guarded.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

struct CannedResponse {
    int status = 200;
    std::string body;
    // Without a length the body ends when the connection closes.
    bool announce_length = true;
};

class HttpsTestServer {
public:
    HttpsTestServer(const std::string& certificate_pem, const std::string& key_pem)
        : tls_(boost::asio::ssl::context::tls_server),
          acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        tls_.use_certificate_chain(boost::asio::buffer(certificate_pem));
        tls_.use_private_key(boost::asio::buffer(key_pem), boost::asio::ssl::context::pem);
        // Started in the body, once every member is constructed, because the loop uses members
        // declared after the thread.
        thread_ = std::thread([this] { serve(); });
    }

    ~HttpsTestServer()
    {
        // Set before the wake-up connection: otherwise the loop could accept that connection, see
        // no stop and block in accept again, and the join would never return.
        stopping_ = true;
        // Wake the blocked accept with a connection of our own.
        boost::system::error_code ignored;
        boost::asio::ip::tcp::socket wake(io_);
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    void set(const std::string& path, CannedResponse response) { (*routes_.lock())[path] = std::move(response); }

    // Returns a copy taken under the lock, so the caller can inspect it while the loop goes on
    // recording.
    std::vector<std::string> requests() { return *requests_.lock(); }

private:
    void serve()
    {
        while (!stopping_) {
            boost::system::error_code error;
            boost::asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, error);
            // Going back to the loop condition ends the loop when stopping, and after a failed
            // accept merely tries again.
            if (error || stopping_)
                continue;
            boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
            stream.handshake(boost::asio::ssl::stream_base::server, error);
            if (error)
                continue;
            boost::asio::streambuf buffer;
            boost::asio::read_until(stream, buffer, "\r\n\r\n", error);
            if (error)
                continue;
            std::string head(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
            // Skips the four characters of "GET " and reads up to the next space: for "GET /a
            // HTTP/1.1" that space is at 6, so two characters are taken, "/a".
            auto path = head.substr(4, head.find(' ', 4) - 4);
            // Recorded before the lookup, so paths answered with 404 are logged too.
            requests_.lock()->push_back(path);
            CannedResponse response{404, "not found"};
            {
                // The response is copied out so that the lock is not held during the network
                // write.
                auto routes = routes_.lock();
                if (auto found = routes->find(path); found != routes->end())
                    response = found->second;
            }
            std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " Canned\r\nConnection: close\r\n";
            if (response.announce_length)
                reply += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            reply += "\r\n" + response.body;
            boost::asio::write(stream, boost::asio::buffer(reply), error);
            // Tells the client that the TLS stream ended on purpose, which matters when no length
            // was announced. The socket itself closes as the stream goes out of scope.
            stream.shutdown(error);
        }
    }

    // Declared before the acceptor, which is constructed from it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    Guarded<std::map<std::string, CannedResponse>> routes_;
    Guarded<std::vector<std::string>> requests_;
};

}  // namespace qm::testing
