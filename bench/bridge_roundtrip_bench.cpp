// The cost of one command through the headless bridge (a command that
// resolves at once), against a bare HTTP round trip to a minimal server on
// the same loopback: the difference is what the bridge adds per call.

#include "platform/shell/headless_shell.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One keep-alive connection that sends the same request again and again.
class Client {
public:
    Client(std::uint16_t port, http::request<http::string_body> request) : request_(std::move(request))
    {
        socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        request_.set(http::field::host, "127.0.0.1");
        request_.keep_alive(true);
        request_.prepare_payload();
    }

    bool round_trip()
    {
        http::write(socket_, request_);
        http::response<http::string_body> response;
        http::read(socket_, buffer_, response);
        return response.result() == http::status::ok;
    }

private:
    net::io_context io_;
    tcp::socket socket_{io_};
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
};

void run_client(benchmark::State& state, Client& client)
{
    for (auto _ : state)
        if (!client.round_trip()) {
            state.SkipWithError("the server did not answer 200");
            break;
        }
    state.SetItemsProcessed(state.iterations());
}

void BM_BridgeCommandRoundTrip(benchmark::State& state)
{
    char pattern[] = "/tmp/qm-bridge-bench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::filesystem::path dir = pattern;
    std::ostringstream announce;
    qm::shell::HeadlessShell shell({dir, 0, &announce, false});
    shell.set_command_handler([](qm::shell::CommandInvocation invocation) {
        if (invocation.command != "ping")
            return false;
        invocation.responder.resolve("pong");
        return true;
    });
    std::promise<void> ready;
    shell.set_run_event_handler([&](qm::shell::WindowShell&, qm::shell::RunEvent& event) {
        if (event.kind == qm::shell::RunEventKind::Ready)
            ready.set_value();
    });
    auto context = qm::shell::generated_context();
    if (!context) {
        state.SkipWithError(context.error().c_str());
        return;
    }
    std::thread loop([&] { (void)shell.run(std::move(*context)); });
    ready.get_future().wait();

    std::ifstream file(dir / "bridge.json");
    std::stringstream text;
    text << file.rdbuf();
    auto bridge = boost::json::parse(text.str()).as_object();
    auto port = static_cast<std::uint16_t>(bridge.at("port").as_int64());
    std::string token(bridge.at("token").as_string());

    {
        http::request<http::string_body> request{http::verb::post, "/ipc/ping", 11};
        request.set(http::field::authorization, "Bearer " + token);
        request.set(http::field::content_type, "application/json");
        request.body() = R"({"request":{}})";
        Client client(port, std::move(request));
        run_client(state, client);
    }
    shell.request_exit(0);
    loop.join();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BridgeCommandRoundTrip)->UseRealTime();

// A minimal Beast server on its own thread: every request gets 200 "null".
void BM_BareHttpRoundTrip(benchmark::State& state)
{
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        beast::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        beast::flat_buffer buffer;
        while (!ec) {
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec)
                break;
            http::response<http::string_body> response{http::status::ok, request.version()};
            response.set(http::field::content_type, "application/json");
            response.keep_alive(request.keep_alive());
            response.body() = "null";
            response.prepare_payload();
            http::write(socket, response, ec);
        }
    });
    {
        http::request<http::string_body> request{http::verb::post, "/ipc/ping", 11};
        request.set(http::field::content_type, "application/json");
        request.body() = R"({"request":{}})";
        Client client(port, std::move(request));
        run_client(state, client);
    }  // closing the client's socket ends the server's loop
    server.join();
}
BENCHMARK(BM_BareHttpRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
