// A browser action through the tool server's bridge call to the broker
// (state file read, POST /action, body read by a worker, a no-op handler,
// reply checked and redacted) against the same client's round trip to a bare
// Beast server that answers at once. Both use one new connection per call,
// as the tool server does.

#include "browser/browser_bridge_client.h"
#include "browser/browser_broker.h"
#include "browser/browser_tool_server.h"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class NoOpActions final : public qm::BrowserActionHandler {
public:
    // Answers at once with a fixed object, so the measured time is that of the exchange around the
    // handler and not of a browser.
    qm::Result<boost::json::value, qm::BrowserBrokerError> run_browser_action(const qm::BrowserActionRequest&) override
    {
        return boost::json::value(boost::json::object{{"message", "ok"}});
    }
};

void BM_BrokerActionThroughToolServer(benchmark::State& state)
{
    fs::path data = fs::temp_directory_path() / ("qm-broker-bench-" + std::to_string(::getpid()));
    fs::create_directories(data / "worktrees" / "w");
    // Runs after the folders exist, because canonical throws on a missing path. With symbolic
    // links resolved here, the broker, the environment and the request body all use the same
    // spelling of the root.
    data = fs::canonical(data);
    auto broker = qm::BrowserBroker::start(data, std::make_shared<NoOpActions>());
    if (!broker) {
        state.SkipWithError("the broker did not start");
        return;
    }
    ::setenv("QUILLMARROW_BROWSER_STATE_FILE", (data / "browser-broker.json").c_str(), 1);
    ::setenv("QUILLMARROW_BROWSER_SESSION", "7c9e6679-7425-40de-944b-e07fc1f90ae7", 1);
    ::setenv("QUILLMARROW_BROWSER_ROOT", (data / "worktrees" / "w").c_str(), 1);
    qm::BrowserToolCall call{"browser_close", boost::json::object{{"target", "current"}}};
    std::string body = R"({"action":"close","root":")" + (data / "worktrees" / "w").string() +
                       R"(","session":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
    bool direct = state.range(0) == 1;
    for (auto _ : state) {
        if (direct) {
            // Port and token come straight from the running broker, so this branch needs neither
            // the state file nor the environment set above.
            auto answer = qm::post_broker_action((*broker)->core()->port, (*broker)->core()->token, body);
            benchmark::DoNotOptimize(answer);
            continue;
        }
        auto reply = qm::call_browser_bridge(call);
        // SkipWithError does not leave the loop body by itself; the benchmark loop ends when it
        // next asks for an iteration.
        if (!reply)
            state.SkipWithError(reply.error().c_str());
        benchmark::DoNotOptimize(reply);
    }
    (*broker)->stop();
    fs::remove_all(data);
}
// 0: the tool server's whole bridge call; 1: only its HTTP exchange.
BENCHMARK(BM_BrokerActionThroughToolServer)->Arg(0)->Arg(1)->UseRealTime();

void BM_BareBeastRoundTrip(benchmark::State& state)
{
    net::io_context io;
    // Port 0 lets the system pick a free one, read back on the next line. The acceptor already
    // listens here, so a call made before the thread reaches accept waits in the queue.
    tcp::acceptor acceptor(io, {net::ip::make_address_v4("127.0.0.1"), 0});
    auto port = acceptor.local_endpoint().port();
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done) {
            beast::error_code ec;
            // Made anew in each pass, so its destructor closes the connection before the next
            // accept.
            tcp::socket socket(io);
            acceptor.accept(socket, ec);
            // Tested again after accept, since the connection that ends the run arrives with the
            // flag already set and is dropped unanswered.
            if (ec || done)
                break;
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec)
                continue;
            http::response<http::string_body> response(http::status::ok, 11);
            response.set(http::field::content_type, "application/json; charset=utf-8");
            response.body() = R"({"message":"ok"})";
            response.keep_alive(false);
            // Comes after the body is set, because it derives the Content-Length from it.
            response.prepare_payload();
            http::write(socket, response, ec);
        }
    });
    // The server never looks at the token or the body; they only give the request its content.
    std::string token(64, 'a');
    std::string body = R"({"action":"close","root":"/tmp","session":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})";
    for (auto _ : state) {
        auto answer = qm::post_broker_action(port, token, body);
        benchmark::DoNotOptimize(answer);
    }
    done = true;
    // Wakes the thread blocked in accept. The flag must be set first, or the server would answer
    // this call and block again, and join would never return.
    qm::post_broker_action(port, token, body);
    server.join();
}
// Wall time, because the server's share of the work runs on another thread.
BENCHMARK(BM_BareBeastRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
