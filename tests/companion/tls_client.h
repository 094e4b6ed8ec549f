#pragma once
// A TLS client for the companion tests: connects to 127.0.0.1 only, sends
// raw bytes and reads the whole answer until the server closes.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::companion::testing {

struct Reply {
    int status = 0;  // 0 when nothing arrived
    std::string reason;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string raw;
};

inline Reply parse_reply(const std::string& raw)
{
    Reply reply;
    reply.raw = raw;
    auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos)
        return reply;
    reply.status = std::stoi(raw.substr(9, 3));
    auto first = raw.find("\r\n");
    reply.reason = raw.substr(13, first - 13);
    std::size_t pos = first + 2;
    while (pos < end) {
        auto line_end = raw.find("\r\n", pos);
        auto line = raw.substr(pos, line_end - pos);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
        pos = line_end + 2;
    }
    reply.body = raw.substr(end + 4);
    return reply;
}

class TlsClient {
public:
    // Connects to 127.0.0.1:port; with `handshake` false the TLS handshake
    // is left to the first send.
    explicit TlsClient(std::uint16_t port, int max_version = 0)
    {
        // A server that closes first must not end the test with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        context_ = SSL_CTX_new(TLS_client_method());
        if (max_version)
            SSL_CTX_set_max_proto_version(context_, max_version);
        SSL_CTX_set_security_level(context_, 0);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        timeval timeout{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        connected_ = true;
    }
    ~TlsClient()
    {
        if (ssl_)
            SSL_free(ssl_);
        if (fd_ >= 0)
            ::close(fd_);
        SSL_CTX_free(context_);
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    bool handshake()
    {
        if (!connected_)
            return false;
        bool ok = SSL_connect(ssl_) == 1;
        ERR_clear_error();
        return ok;
    }

    // The peer certificate's DER bytes.
    std::string certificate_der() const
    {
        X509* certificate = SSL_get1_peer_certificate(ssl_);
        if (!certificate)
            return {};
        unsigned char* der = nullptr;
        int length = i2d_X509(certificate, &der);
        std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
        OPENSSL_free(der);
        X509_free(certificate);
        return bytes;
    }

    bool send(const std::string& bytes)
    {
        if (!connected_)
            return false;
        std::size_t written = 0;
        bool ok = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
        ERR_clear_error();
        return ok;
    }

    // Everything until the server closes (or 30 s pass).
    std::string read_all()
    {
        std::string out;
        char buffer[4096];
        for (;;) {
            std::size_t got = 0;
            if (SSL_read_ex(ssl_, buffer, sizeof buffer, &got) != 1)
                break;
            out.append(buffer, got);
        }
        ERR_clear_error();
        return out;
    }

    // Whether the server has neither sent a byte nor closed the connection
    // yet (looked at without waiting).
    bool untouched() const
    {
        char byte;
        auto got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return connected_ && got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Whether the raw socket has ended (read gives 0 or an error).
    bool closed_by_server()
    {
        char byte;
        return ::recv(fd_, &byte, 1, 0) <= 0;
    }

private:
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    int fd_ = -1;
    bool connected_ = false;
};

// One request: the bytes as given, the parsed reply.
inline Reply exchange(std::uint16_t port, const std::string& bytes)
{
    TlsClient client(port);
    if (!client.handshake() || !client.send(bytes))
        return {};
    return parse_reply(client.read_all());
}

inline std::string request_text(const std::string& method, const std::string& path,
                                const std::map<std::string, std::string>& headers = {},
                                const std::optional<std::string>& body = std::nullopt)
{
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    if (body)
        text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    text += "\r\n";
    if (body)
        text += *body;
    return text;
}

}  // namespace qm::companion::testing
