// The running application's browser broker: its state file, its answers to
// curl-like clients, and its memory when clients push large bodies without a
// token.

#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::AppProcess;
using testing::http_request;
using testing::TempDir;

// The resident size of a process, in KiB (0 when unknown).
long resident_kib(pid_t pid, const char* field = "VmRSS:")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field))
            return std::atol(line.c_str() + std::string_view(field).size());
    return 0;
}

// Sends a request header announcing `body_bytes`, then pushes the body
// until the peer closes or everything is sent; returns the status answered.
int push_unauthorized_body(int port, std::size_t body_bytes)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 0;
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string header = "POST /action HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body_bytes) + "\r\n\r\n";
    ::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    std::string chunk(64 * 1024, 'x');
    for (std::size_t sent = 0; sent < body_bytes;) {
        ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), body_bytes - sent), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    char answer[256] = {};
    ssize_t got = ::recv(fd, answer, sizeof answer - 1, 0);
    ::close(fd);
    if (got < 12)
        return 0;
    return std::atoi(answer + 9);
}

struct BrokerState {
    int port = 0;
    std::string token;
    std::string preview_token;
};

BrokerState read_state(const fs::path& data)
{
    std::ifstream file(data / "browser-broker.json");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto value = boost::json::parse(text);
    return {static_cast<int>(value.at("port").as_int64()), std::string(value.at("token").as_string()),
            std::string(value.at("previewToken").as_string())};
}

TEST(BrowserBrokerE2e, TheApplicationRunsTheBrokerAndRemovesItsStateFileAtExit)
{
    TempDir data;
    {
        AppProcess app(data.path());
        ASSERT_TRUE(app.started());
        auto state = read_state(data.path());
        EXPECT_EQ(http_request(state.port, "GET", "/health", {{"Authorization", "Bearer " + state.token}}).status, 200);
        EXPECT_EQ(http_request(state.port, "GET", "/health").status, 401);
        EXPECT_EQ(http_request(state.port, "GET", "/nothing").status, 404);
        // Thirty clients push 60 MB bodies without a token at once: each is
        // refused on its header and the application reads none of it (before
        // any browser view brings the web engine into the process).
        std::vector<int> statuses(30);
        std::vector<std::thread> clients;
        long peak = 0;
        std::atomic<bool> pushing{true};
        std::thread sampler([&] {
            while (pushing) {
                peak = std::max(peak, resident_kib(app.pid()));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        for (int i = 0; i < 30; ++i)
            clients.emplace_back([&, i] { statuses[i] = push_unauthorized_body(state.port, 60 * 1000 * 1000); });
        for (auto& client : clients)
            client.join();
        pushing = false;
        sampler.join();
        for (int status : statuses)
            EXPECT_EQ(status, 401);
        EXPECT_GT(peak, 0);
#if !defined(__SANITIZE_ADDRESS__)
        // The instrumented build's memory is not the application's.
        EXPECT_LT(peak, 40 * 1024) << "resident KiB while refusing";
#endif
        // An action makes the session's view (on a private display when Xvfb
        // is there; without one it fails as a view that cannot be made);
        // closing closes it.
        fs::create_directories(data.path() / "worktrees" / "w");
        std::string root = fs::canonical(data.path() / "worktrees" / "w").string();
        auto body = [&](const std::string& action) {
            return R"({"action":")" + action + R"(","session":"7c9e6679-7425-40de-944b-e07fc1f90ae7","root":")" + root +
                   "\"}";
        };
        auto snapshot = http_request(state.port, "POST", "/action", {{"Authorization", "Bearer " + state.token}},
                                     body("snapshot"));
        bool have_xvfb = std::system("command -v Xvfb >/dev/null 2>&1") == 0;
        EXPECT_EQ(snapshot.status, have_xvfb ? 200 : 500) << snapshot.body;
        auto close = http_request(state.port, "POST", "/action", {{"Authorization", "Bearer " + state.token}},
                                  body("close"));
        EXPECT_EQ(close.status, 200);
        EXPECT_EQ(close.body, R"({"message":"Browser session closed."})");

        EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
        EXPECT_TRUE(app.wait_exit(std::chrono::seconds(30)));
    }
    EXPECT_FALSE(fs::exists(data.path() / "browser-broker.json"));
}

}  // namespace
}  // namespace qm
