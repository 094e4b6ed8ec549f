/*
 * Runs a real HeadlessShell on its own thread and talks to it from the test thread over HTTP,
 * WebSocket and raw TCP on 127.0.0.1. The fixture starts the shell with an asset table and a
 * command handler that answers by command name, waits for the Ready event, then takes the port and
 * token from bridge.json so that its helpers can sign their calls. Run events and a command count
 * are recorded on the shell's side and read by the tests to see what got through and in which
 * order. Options and hooks have to be set before the start, and a test that checks the exit ends
 * the shell first and then joins it through finish().
 */
#include "platform/shell/headless_shell.h"
#include "platform/shell/test_asset_table.h"
#include "support/app_process.h"
#include "support/temp_dir.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

namespace qm::shell {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Generous: CI machines are small and busy.
constexpr auto DEADLINE = 60s;

// Runs the io_context until `done` or the deadline.
void drive(net::io_context& io, const bool& done)
{
    // An io_context that ran out of work in an earlier call stays stopped, and would run no
    // handler of the next operation without this restart.
    io.restart();
    auto until = std::chrono::steady_clock::now() + DEADLINE;
    // `done` is a plain bool because the handlers that set it run inside run_one_for, on this same
    // thread. Each wait is cut to one second so that the deadline is looked at even when nothing
    // happens on the socket.
    while (!done && std::chrono::steady_clock::now() < until)
        if (io.run_one_for(1s) == 0 && io.stopped())
            io.restart();
}

struct Reply {
    int status = 0;
    std::string body;
    http::fields headers;
    // Parses on each use and throws if the body is not JSON, so it fits the JSON answers but not
    // asset replies.
    boost::json::value json() const { return boost::json::parse(body); }
};

// Makes one request on a connection and io_context of its own, which lets tests call it from
// several threads at once. Connect, write and read are chained handlers that capture the locals by
// reference; the first error or the finished read sets `done` and ends drive(). A transport
// failure is recorded as a test failure and a Reply is still returned, while an HTTP error status
// is an ordinary result for the caller to check.
Reply call(std::uint16_t port, http::verb verb, std::string target,
           std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {})
{
    net::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(DEADLINE);
    http::request<http::string_body> request{verb, target, 11};
    // Sent without a port, a form the shell accepts. Caller headers are set afterwards, so a Host
    // among them would replace this one.
    request.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers)
        request.set(name, value);
    request.body() = std::move(body);
    // Has to follow the body assignment, since it works out Content-Length from the body.
    request.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code failure;
    bool done = false;
    stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
        if (ec) {
            failure = ec, done = true;
            return;
        }
        http::async_write(stream, request, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                failure = ec, done = true;
                return;
            }
            http::async_read(stream, buffer, response,
                             [&](beast::error_code ec, std::size_t) { failure = ec, done = true; });
        });
    });
    drive(io, done);
    EXPECT_TRUE(done && !failure) << target << ": " << failure.message();
    return Reply{static_cast<int>(response.result_int()), response.body(), response.base()};
}

class EventClient {
public:
    // The handshake's HTTP status: 101 when the socket is open.
    int connect(std::uint16_t port, const std::string& target, const std::string& origin = "")
    {
        bool done = false;
        if (!origin.empty())
            ws_.set_option(websocket::stream_base::decorator(
                [origin](websocket::request_type& request) { request.set(http::field::origin, origin); }));
        beast::get_lowest_layer(ws_).expires_after(DEADLINE);
        beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                                   [&](beast::error_code ec) {
                                                       if (ec) {
                                                           done = true;
                                                           return;
                                                       }
                                                       ws_.async_handshake(handshake_,
                                                                           "127.0.0.1:" + std::to_string(port), target,
                                                                           [&](beast::error_code) { done = true; });
                                                   });
        drive(io_, done);
        // The deadline set above covers the connecting only. Left in place, it would also end a
        // later read on a socket that had been open for that long.
        beast::get_lowest_layer(ws_).expires_never();
        return static_cast<int>(handshake_.result_int());
    }

    // Blocks until one message arrives and returns it parsed. On an error or timeout it records a
    // test failure and returns JSON null.
    boost::json::value next()
    {
        bool done = false;
        beast::error_code failure;
        // async_read appends to the buffer, so without this the previous message would stand in
        // front of the new one and the parse would fail.
        buffer_.clear();
        ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) { failure = ec, done = true; });
        drive(io_, done);
        EXPECT_TRUE(done && !failure) << failure.message();
        if (!done || failure)
            return nullptr;
        return boost::json::parse(beast::buffers_to_string(buffer_.data()));
    }

private:
    // Declared before ws_, which is built on it and has to be destroyed first.
    net::io_context io_;
    websocket::stream<beast::tcp_stream> ws_{io_};
    websocket::response_type handshake_;
    beast::flat_buffer buffer_;
};

class HeadlessShellTest : public ::testing::Test {
protected:
    // Builds the shell and launches its loop without waiting for it, which is what a test of a
    // failing start needs. max_connections_ and large_body_parse_hook_ go in with the options
    // here, so a test assigns them before calling this.
    void start(WindowShell::SetupHook hook = {})
    {
        shell_ = std::make_unique<HeadlessShell>(
            HeadlessOptions{data_dir(), 0, &announced_, false, max_connections_, large_body_parse_hook_});
        // Without a hook of its own, a test gets a single window labelled "main", the label that
        // the window and event tests rely on.
        shell_->set_setup_hook(hook ? std::move(hook) : [](WindowShell& shell) -> Result<void, std::string> {
            WindowConfig main;
            main.label = "main";
            return shell.create_window(main);
        });
        shell_->set_command_handler([this](CommandInvocation invocation) { return handle(std::move(invocation)); });
        shell_->set_run_event_handler([this](WindowShell&, RunEvent& event) { record(event); });
        // The code 3 differs from the 0 that TearDown asks for, so a test can tell that the
        // action's own code came out of run().
        shell_->register_action("quit", [](WindowShell& shell) { shell.request_exit(3); });

        auto context = generated_context();
        ASSERT_TRUE(context);
        // The table stays owned by the fixture. That holds because the loop is joined, by finish()
        // or TearDown, before the fixture's members are destroyed.
        context->assets = &site_.table();
        // result_ is written on this thread without a lock; readers have to join loop_ first.
        loop_ = std::thread([this, context = std::move(*context)]() mutable {
            result_ = shell_->run(std::move(context));
            signal_ready();  // a start that failed is over too
        });
    }

    // Waits for the Ready event and reads the bridge file.
    void start_ready(WindowShell::SetupHook hook = {})
    {
        start(std::move(hook));
        ASSERT_EQ(ready_future_.wait_for(DEADLINE), std::future_status::ready);
        // The future is also fulfilled when run() returns without having become ready. This check
        // tells the two apart, and stops before a bridge file is read that a failed start may not
        // have written.
        ASSERT_TRUE(has_run_event("ready"));
        auto state = boost::json::parse(qm::testing::read_file(data_dir() / "bridge.json")).as_object();
        port_ = static_cast<std::uint16_t>(state.at("port").as_int64());
        token_ = std::string(state.at("token").as_string());
    }

    // Waits for the loop to end and returns its exit code, or -1 with a recorded failure if the
    // start failed. It does not ask for the exit: something else must already have done so, or the
    // join blocks.
    int finish()
    {
        // The loop goes first because the "later" command adds to workers_ while the loop is
        // running; after this join the list no longer grows and can be walked without a lock.
        loop_.join();
        for (auto& worker : workers_)
            worker.join();
        workers_.clear();
        EXPECT_TRUE(result_.has_value());
        return result_ ? *result_ : -1;
    }

    void TearDown() override
    {
        // Tests that have already joined the loop leave it not joinable, so they are passed over
        // here and the thread is not joined twice.
        if (loop_.joinable()) {
            shell_->request_exit(0);
            finish();
        }
    }

    std::filesystem::path data_dir() const { return dir_.path() / "data"; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

    Reply invoke(const std::string& command, std::string body = "{}",
                 std::vector<std::pair<std::string, std::string>> headers = {})
    {
        // Appended last, and call() sets headers by replacing, so the valid token wins over an
        // Authorization the caller passed. Tests of a wrong token therefore use call() directly.
        headers.emplace_back("Authorization", "Bearer " + token_);
        return call(port_, http::verb::post, "/ipc/" + command, std::move(headers), std::move(body));
    }

    bool has_run_event(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        return std::find(run_events_.begin(), run_events_.end(), name) != run_events_.end();
    }

    // Returns a copy, so that the caller can go through it without holding the lock.
    std::vector<std::string> run_events()
    {
        std::lock_guard lock(mutex_);
        return run_events_;
    }

    // Tests may reset this early to watch the shell's destruction, but only after the loop has
    // been joined.
    std::unique_ptr<HeadlessShell> shell_;
    std::optional<std::size_t> max_connections_;
    std::function<void()> large_body_parse_hook_;
    // Counts each entry into handle(), unknown names included. A zero after refused calls shows
    // that they were turned away before the handler.
    std::atomic<int> commands_run_{0};
    std::ostringstream announced_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::thread loop_;
    Result<int, StartError> result_ = 0;
    // Runs on the loop thread inside the exit event, as the shut-down does.
    std::function<void()> on_exit_;

private:
    // Answers by command name. False means the name is unknown, which the client sees as 404; true
    // means the command was taken, even if no answer has been given yet. "drop" uses that: it
    // returns true and lets the responder go unanswered, which the client sees as 500.
    bool handle(CommandInvocation invocation)
    {
        ++commands_run_;
        const auto& name = invocation.command;
        // Null when the payload arrived as bytes. "bytes" answers -1 for JSON and the size
        // otherwise, so four raw bytes give 4 and the JSON body [1] gives -1.
        const auto* json = std::get_if<boost::json::value>(&invocation.payload);
        if (name == "echo")
            invocation.responder.resolve(json ? *json : boost::json::value("bytes"));
        else if (name == "fail")
            invocation.responder.reject(boost::json::object{{"code", "INVALID_ARGUMENT"}, {"message", "Nope."}});
        else if (name == "bytes")
            invocation.responder.resolve(
                json ? -1 : static_cast<std::int64_t>(std::get<std::vector<std::uint8_t>>(invocation.payload).size()));
        else if (name == "repeated")
            invocation.responder.resolve(
                invocation.repeated_key
                    ? boost::json::value(boost::json::array{boost::json::string(invocation.repeated_key->member),
                                                            boost::json::string(invocation.repeated_key->key)})
                    : boost::json::value(nullptr));
        else if (name == "window")
            invocation.responder.resolve(boost::json::string(invocation.window_label));
        else if (name == "form")
            invocation.responder.resolve(invocation.document_form == DocumentForm::page ? "page" : "whole");
        else if (name == "later")
            // Answered from another thread, as the task pool does.
            workers_.emplace_back([responder = invocation.responder] {
                std::this_thread::sleep_for(20ms);
                responder.resolve("later");
            });
        else if (name == "drop")
            return true;
        else
            return false;
        return true;
    }

    // Turns an event into a short text that tests can compare: a requested exit with code 3
    // becomes "exit-requested:3", one without a code "exit-requested:none", and a window event
    // "main:destroyed".
    void record(const RunEvent& event)
    {
        std::string name;
        switch (event.kind) {
        case RunEventKind::Ready: name = "ready"; break;
        case RunEventKind::ExitRequested:
            name = "exit-requested:" + (event.exit_code ? std::to_string(*event.exit_code) : "none");
            break;
        case RunEventKind::Exit: name = "exit"; break;
        case RunEventKind::Reopen: name = "reopen"; break;
        case RunEventKind::WindowEvent: name = event.window_label + ":" + event.window_event; break;
        }
        {
            // Held for the append alone. on_exit_ below may block on another thread, and must not
            // do so while readers of the list are kept out.
            std::lock_guard lock(mutex_);
            run_events_.push_back(name);
        }
        // Comes after the append, so a test woken by the signal finds "ready" already in the list.
        if (event.kind == RunEventKind::Ready)
            signal_ready();
        if (event.kind == RunEventKind::Exit && on_exit_)
            on_exit_();
    }

    // In a normal run this is reached twice, at the Ready event and again when run() returns. A
    // promise throws on a second set_value, so the exchange lets the first caller through alone.
    void signal_ready()
    {
        if (!ready_signalled_.exchange(true))
            ready_.set_value();
    }

    qm::testing::TempDir dir_;
    // The page carries the script token as its nonce and the table a script hash, so that a test
    // can see the first gone from the served body and the second present in the policy header.
    fixtures::TestAssetTable site_{{{"/index.html", "<html><script nonce=\"" + std::string(fixtures::SCRIPT_TOKEN) +
                                                        "\"></script></html>"},
                                    {"/assets/app.js", "run()"}},
                                   {{CspHashKind::Script, "'sha256-app='"}}};
    std::promise<void> ready_;
    // Initialised from ready_, so it has to be declared after it.
    std::future<void> ready_future_ = ready_.get_future();
    std::atomic<bool> ready_signalled_{false};
    std::vector<std::thread> workers_;
    // Guards run_events_, which the loop thread appends to while tests read it.
    std::mutex mutex_;
    std::vector<std::string> run_events_;
};

// A service that sends one more event as it stops, as a sender thread that
// delivers its last queued update does.
struct EmitsWhenStopped {
    ShellHandle* shell = nullptr;
    std::atomic<int>* sent = nullptr;
    // Uses the shell while being destroyed, so the shell must still be able to take an event at
    // that moment. The count goes up after the emit and so proves that the call returned.
    ~EmitsWhenStopped()
    {
        shell->emit_to("main", "stopped", nullptr);
        ++*sent;
    }
};

TEST_F(HeadlessShellTest, ServicesEndWhileTheShellCanStillCarryTheirLastEvent)
{
    start_ready();
    std::atomic<int> sent{0};
    auto service = std::make_shared<EmitsWhenStopped>();
    service->shell = shell_.get();
    service->sent = &sent;
    // Moved in, so that no reference stays behind in the test. A kept copy would hold the service
    // alive past the reset below, and the count would still be 0.
    shell_->states().manage(std::move(service));
    shell_->request_exit(0);
    EXPECT_EQ(finish(), 0);
    // Destroyed here and not with the fixture, because the service's destructor writes to `sent`,
    // a local of this test.
    shell_.reset();
    EXPECT_EQ(sent.load(), 1);
}

TEST_F(HeadlessShellTest, AnnouncesTheAddressAndWritesAPrivateBridgeFile)
{
    start_ready();
    EXPECT_EQ(announced_.str(), "Quillmarrow is running at " + origin() + "/#token=" + token_ + "\n");
    EXPECT_TRUE(std::regex_match(token_, std::regex("[0-9a-f]{64}")));
    struct stat info {};
    ASSERT_EQ(::stat((data_dir() / "bridge.json").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HeadlessShellTest, ServesAssetsWithoutTheToken)
{
    start_ready();
    auto page = call(port_, http::verb::get, "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.headers[http::field::content_type], "text/html");
    EXPECT_EQ(page.headers["Access-Control-Allow-Origin"], origin());
    EXPECT_NE(std::string(page.headers["Content-Security-Policy"]).find("'sha256-app='"), std::string::npos);
    // The placeholder written into the asset must be replaced in the page that is served.
    EXPECT_EQ(page.body.find(fixtures::SCRIPT_TOKEN), std::string::npos);

    auto script = call(port_, http::verb::get, "/assets/app.js");
    EXPECT_EQ(script.body, "run()");
    EXPECT_EQ(script.headers[http::field::content_type], "text/javascript");
    EXPECT_EQ(script.headers.count("Content-Security-Policy"), 0u);
}

TEST_F(HeadlessShellTest, RefusesCallsWithoutTheTokenOrFromAnotherOrigin)
{
    start_ready();
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    const Case cases[] = {
        {{}, 401},
        {{{"Authorization", "Bearer " + std::string(64, '0')}}, 401},
        {{{"Authorization", "Bearer " + token_.substr(1)}}, 401},
        {{{"Authorization", "Basic " + token_}}, 401},
        {{{"Authorization", "Bearer " + token_}, {"Origin", "http://evil.example"}}, 403},
        {{{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost:1"}}, 403},
        {{{"Authorization", "Bearer " + token_}, {"Origin", "https://localhost:" + std::to_string(port_)}}, 403},
        {{{"Authorization", "Bearer " + token_}, {"Origin", "http://localhost.evil.example:" + std::to_string(port_)}},
         403},
    };
    for (const auto& c : cases) {
        auto reply = call(port_, http::verb::post, "/ipc/echo", c.headers, "{}");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_TRUE(reply.json().is_string());
    }
    // Actions need the token as commands do. Had this one run, "quit" would have ended the shell,
    // hence the look for an exit event.
    auto action = call(port_, http::verb::post, "/shell/action/quit");
    EXPECT_EQ(action.status, 401);
    EXPECT_EQ(commands_run_, 0);
    EXPECT_FALSE(has_run_event("exit"));

    // The page loaded under another loopback name the Host check accepts is
    // the same origin.
    for (auto own :
         {origin(), "http://localhost:" + std::to_string(port_), "http://LOCALHOST:" + std::to_string(port_)})
        EXPECT_EQ(invoke("echo", "{}", {{"Origin", own}}).status, 200) << own;
    EventClient events;
    // The WebSocket takes its token from the query string instead of an Authorization header, and
    // its Origin goes by the same loopback names.
    EXPECT_EQ(events.connect(port_, "/events?token=" + token_, "http://localhost:" + std::to_string(port_)), 101);
}

TEST_F(HeadlessShellTest, RefusesOnTheHeaderBeforeReadingABody)
{
    start_ready();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    // 62914560 bytes are 60 MiB, while the 413 row announces 67108865, one byte more than 64 MiB.
    // That row has a valid token and no foreign origin, so only its size can be what refuses it.
    const std::string big = "Content-Type: text/plain\r\nContent-Length: 62914560\r\n";
    struct Case {
        std::string headers;
        int status;
    };
    // The bodies are announced and never sent: each answer comes from the
    // header alone.
    const Case cases[] = {
        {host + big, 401},
        {host + big + "Authorization: Bearer " + std::string(64, '0') + "\r\n", 401},
        {host + big + "Authorization: Bearer " + token_ + "\r\nOrigin: http://evil.example\r\n", 403},
        {host + "Content-Length: 67108865\r\nAuthorization: Bearer " + token_ + "\r\n", 413},
    };
    for (const auto& c : cases) {
        qm::testing::RawConnection connection(port_);
        // Each header string ends in its own line break, so the one added here makes the blank
        // line that closes the header.
        ASSERT_TRUE(connection.send("POST /ipc/echo HTTP/1.1\r\n" + c.headers + "\r\n"));
        EXPECT_EQ(qm::testing::RawConnection::status_of(connection.read_header()), c.status) << c.headers;
    }
    EXPECT_EQ(commands_run_, 0);

    // A client that asks before sending its body is told to go on once the
    // header has passed.
    qm::testing::RawConnection patient(port_);
    // The connection is used for two answers in turn: the interim 100 after the header, then the
    // final 200 once the body is in.
    ASSERT_TRUE(
        patient.send("POST /ipc/echo HTTP/1.1\r\n" + host + "Authorization: Bearer " + token_ +
                     "\r\nContent-Type: application/json\r\nContent-Length: 8\r\nExpect: 100-continue\r\n\r\n"));
    EXPECT_EQ(qm::testing::RawConnection::status_of(patient.read_header()), 100);
    // The object is seven bytes long and the space makes it eight, matching Content-Length.
    // Trailing white space is valid JSON.
    ASSERT_TRUE(patient.send(R"({"a":1})"
                             " "));
    EXPECT_EQ(qm::testing::RawConnection::status_of(patient.read_header()), 200);
    EXPECT_EQ(commands_run_, 1);
}

TEST_F(HeadlessShellTest, OversizedHeadersAndForeignHostsAreRefused)
{
    start_ready();
    const auto port = std::to_string(port_);
    // Opens a fresh connection per request. `headers` holds complete lines, each with its line
    // break; an empty string sends a request with no Host at all.
    auto request = [&](const std::string& target, const std::string& headers) {
        qm::testing::RawConnection connection(port_);
        connection.send("GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
        return qm::testing::RawConnection::status_of(connection.read_header());
    };
    // The Host is a valid one, so the 431 comes from the 100,000 byte filler.
    EXPECT_EQ(request("/assets/app.js",
                      "Host: 127.0.0.1:" + port + "\r\nX-Filler: " + std::string(100'000, 'x') + "\r\n"),
              431);

    struct Case {
        std::string host;
        int status;
    };
    // A page served under another name that resolves to 127.0.0.1 (DNS
    // rebinding) sends that name.
    const Case cases[] = {
        {"Host: 127.0.0.1:" + port + "\r\n", 200},
        {"Host: localhost:" + port + "\r\n", 200},
        {"Host: LOCALHOST:" + port + "\r\n", 200},
        {"Host: 127.0.0.1\r\n", 200},
        {"Host: evil.example:" + port + "\r\n", 400},
        {"Host: 127.0.0.1:1\r\n", 400},
        {"Host: 127.0.0.1.evil.example\r\n", 400},
        {"", 400},
        // Two Host fields are ambiguous, whichever comes first.
        {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 400},
        {"Host: 127.0.0.1:" + port + "\r\nHost: 127.0.0.1:" + port + "\r\n", 400},
    };
    for (const auto& c : cases)
        EXPECT_EQ(request("/assets/app.js", c.host), c.status) << c.host;
}

TEST_F(HeadlessShellTest, ConnectionsThatTrickleTheirHeaderMakeRoomForCalls)
{
    max_connections_ = 8;
    start_ready();
    // Keeps the client ends open for the whole test. If they closed by themselves, room would
    // appear without the shell having to make any.
    std::vector<std::unique_ptr<qm::testing::RawConnection>> trickling;
    for (int i = 0; i < 40; ++i) {
        trickling.push_back(std::make_unique<qm::testing::RawConnection>(port_));
        ASSERT_TRUE(trickling.back()->connected());
        // Stops in the middle of a header name, so the request never becomes complete. Forty of
        // these against a limit of eight fill the shell several times over.
        trickling.back()->send("POST /ipc/echo HTTP/1.1\r\nHo");
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(invoke("echo", R"({"n":1})").status, 200);
    // An events connection is busy, never the one to make room.
    EventClient events;
    ASSERT_EQ(events.connect(port_, "/events?token=" + token_), 101);
    // These send nothing at all. They put the limit under pressure again while the events
    // connection is open, and the event read below shows that it was kept.
    for (int i = 0; i < 20; ++i)
        trickling.push_back(std::make_unique<qm::testing::RawConnection>(port_));
    EXPECT_EQ(invoke("echo", "{}").status, 200);
    shell_->emit("still-open", 1);
    EXPECT_EQ(events.next().at("event"), "still-open");
}

TEST_F(HeadlessShellTest, AnswersResolvedRejectedUnknownAndDroppedCalls)
{
    start_ready();
    // An empty `answer` stands for a body that is not JSON: only the start of the message is
    // compared, as the rest is the parser's wording. The rows also fix that an empty body counts
    // as {}, that names are case-sensitive, and that the path is percent-decoded, "a%20b" being
    // looked up as "a b".
    struct Case {
        std::string command;
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {"echo", R"({"request":{"name":"a"}})", 200, R"({"request":{"name":"a"}})"},
        {"echo", "", 200, "{}"},
        {"fail", "{}", 400, R"({"code":"INVALID_ARGUMENT","message":"Nope."})"},
        {"later", "{}", 200, R"("later")"},
        {"nope", "{}", 404, R"("Command nope not found")"},
        {"Echo", "{}", 404, R"("Command Echo not found")"},
        {"a%20b", "{}", 404, R"("Command a b not found")"},
        {"drop", "{}", 500, R"("Command drop ended without an answer")"},
        {"echo", "{not json", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + c.body);
        auto reply = invoke(c.command, c.body);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers[http::field::content_type], "application/json");
        if (!c.answer.empty())
            EXPECT_EQ(reply.body, c.answer);
        else
            EXPECT_TRUE(std::string(reply.json().as_string()).starts_with("invalid JSON body"));
    }
    auto action = call(port_, http::verb::post, "/shell/action/none", {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(action.status, 404);
    EXPECT_EQ(action.body, R"("Action none not found")");
}

TEST_F(HeadlessShellTest, LargeAndSmallBodiesCarryTheirRepeatedKey)
{
    start_ready();
    // Past LARGE_BODY_BYTES the body is parsed on the parser thread; the
    // answers are the same either way.
    const std::string filler = std::string(200'000, 'x');
    // The answer names the top-level member and the key repeated inside it; a repeated top-level
    // member is given as both. The same key in two different objects is no repeat, so the third
    // row gives null. The last row is cut off inside its string, to show that a parse error from
    // the large path is reported like one from the small path.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    const Case cases[] = {
        {R"({"request":{"relativePath":"a.txt","relativePath":"README.md"}})", 200, R"(["request","relativePath"])"},
        {R"({"request":{"a":1},"request":{"a":2}})", 200, R"(["request","request"])"},
        {R"({"request":{"a":1},"b":{"a":1}})", 200, "null"},
        {R"({"pad":")" + filler + R"(","request":{"k":1,"k":2}})", 200, R"(["request","k"])"},
        {R"({"pad":")" + filler + R"("})", 200, "null"},
        {R"({"pad":")" + filler, 400, ""},
    };
    for (const auto& c : cases) {
        auto reply = invoke("repeated", c.body);
        // Only the first 60 characters are printed, which keeps the filler out of the test log.
        EXPECT_EQ(reply.status, c.status) << c.body.substr(0, 60);
        if (!c.answer.empty())
            EXPECT_EQ(reply.body, c.answer);
        else
            EXPECT_TRUE(std::string(reply.json().as_string()).starts_with("invalid JSON body"));
    }
    auto echoed = invoke("echo", R"({"pad":")" + filler + R"("})");
    EXPECT_EQ(echoed.status, 200);
    // The ten extra bytes are the JSON around the filler, {"pad":""}.
    EXPECT_EQ(echoed.body.size(), filler.size() + 10);

    // A large body of many small values reaches the command whole.
    std::string many = R"({"items":[)";
    // Written without white space, so that the echoed text can match byte for byte. Values start
    // at -7, which brings negative numbers in, and booleans, nulls and nested objects are mixed
    // with them.
    for (int i = 0; i < 20'000; ++i)
        many += (i ? "," : "") + std::string(R"({"n":)") + std::to_string(i - 7) + R"(,"s":"x)" + std::to_string(i) +
                R"(","t":[true,false,null],"o":{"deep":{"k":"v"}}})";
    many += R"(],"request":{"workspaceId":"w"}})";
    // Makes sure that the body really reaches the size this part is about; if the constant grew
    // beyond it, the test would fail here instead of quietly checking a smaller case.
    ASSERT_GE(many.size(), LARGE_PAYLOAD_BYTES);
    auto whole = invoke("echo", many);
    EXPECT_EQ(whole.status, 200);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts, each over a megabyte
    // long, on a mismatch.
    EXPECT_TRUE(whole.body == many);
}

TEST_F(HeadlessShellTest, ASmallCallIsAnsweredWhileALargeBodyIsParsed)
{
    // The large body's parse is held until the small call has its answer:
    // parsed on the loop thread, it would keep the small call unanswered.
    std::promise<void> parse_started;
    std::promise<void> small_answered;
    // Shared because the hook is stored in a std::function, which needs a copyable callable; a
    // plain future cannot be copied.
    std::shared_future<void> release = small_answered.get_future().share();
    std::atomic<bool> released{false};
    // Set before the start, since the shell receives it with its options. The wait has a limit, so
    // a small call that is never answered makes the test fail and not hang; `released` records
    // which of the two happened.
    large_body_parse_hook_ = [&parse_started, &released, release] {
        parse_started.set_value();
        released = release.wait_for(DEADLINE) == std::future_status::ready;
    };
    start_ready();
    const std::string large = R"({"pad":")" + std::string(200'000, 'x') + R"("})";
    // Sent from a second thread because invoke() blocks until its answer, and this answer is held
    // back until the small call is done.
    auto large_call = std::async(std::launch::async, [&] { return invoke("echo", large); });
    // Waiting for the hook to be entered ensures that the small call is made during the parse and
    // not ahead of it.
    ASSERT_EQ(parse_started.get_future().wait_for(DEADLINE), std::future_status::ready);
    auto small = invoke("echo", R"({"n":1})");
    small_answered.set_value();
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, R"({"n":1})");
    auto answered = large_call.get();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body.size(), large.size());
    EXPECT_TRUE(released);
}

TEST_F(HeadlessShellTest, CarriesBytePayloadsAndTheWindowLabel)
{
    start_ready();
    // The length is given because the first byte is zero, and a string built from the literal
    // alone would be empty.
    auto bytes = invoke("bytes", std::string("\x00\x01{x", 4), {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(bytes.status, 200);
    EXPECT_EQ(bytes.body, "4");
    EXPECT_EQ(invoke("bytes", "[1]", {{"Content-Type", "application/json"}}).body, "-1");

    EXPECT_EQ(invoke("window").body, R"("main")");
    EXPECT_EQ(invoke("window", "{}", {{"X-Quillmarrow-Window", "dictation"}}).body, R"("dictation")");
    EXPECT_EQ(invoke("window", "{}", {{"X-Quillmarrow-Window", "a b"}}).status, 400);
}

TEST_F(HeadlessShellTest, TheDocumentFormTravelsWithTheCall)
{
    start_ready();
    // Only the exact value "page" selects the page form. Another letter case, an empty value and
    // no header at all give "whole"; the optional keeps those last two apart.
    struct Case {
        std::optional<std::string> header;
        std::string form;
    };
    const Case cases[] = {
        {"page", "page"}, {std::nullopt, "whole"}, {"whole", "whole"}, {"Page", "whole"}, {"", "whole"}};
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        if (c.header)
            headers.emplace_back("X-Quillmarrow-Document", *c.header);
        auto reply = invoke("form", "{}", headers);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "\"" + c.form + "\"") << c.header.value_or("(none)");
    }
}

TEST_F(HeadlessShellTest, PluginCallsAreCheckedAndNeverReachTheCommandHandler)
{
    start_ready();
    struct Case {
        std::string command;
        std::string window;
        int status;
        std::string answer;
    };
    // The rows depend on their order: the first finds the window not maximized, the second toggles
    // it, and the third sees the change although the call comes from another window.
    const Case cases[] = {
        {"plugin:window|is_maximized", "main", 200, "false"},
        {"plugin:window|toggle_maximize", "main", 200, "null"},
        {"plugin:window|is_maximized", "dictation", 200, "true"},  // acts on the main window
        {"plugin:window|is_maximized", "preview", 400, ""},
        {"plugin:event|emit", "main", 400, ""},
        {"plugin:dialog|message", "main", 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " from " + c.window);
        auto reply = invoke(c.command, R"({"label":"main"})", {{"X-Quillmarrow-Window", c.window}});
        EXPECT_EQ(reply.status, c.status);
        if (!c.answer.empty())
            EXPECT_EQ(reply.body, c.answer);
        else
            EXPECT_NE(std::string(reply.json().as_string()).find("is not allowed"), std::string::npos);
    }
    // The percent-encoded form below must be decoded to the same command. It then fails with 400
    // for the space in the event name, not with 404 for an unknown command.
    EXPECT_EQ(invoke("plugin:event|listen", R"({"event":"quillmarrow://x","handler":1})").body, "1");
    EXPECT_EQ(invoke("plugin%3Aevent%7Clisten", R"({"event":"bad event"})").status, 400);
    EXPECT_EQ(commands_run_, 0);
    EXPECT_TRUE(shell_->window_state("main")->maximized);
}

TEST_F(HeadlessShellTest, DeliversEventsOverTheWebSocket)
{
    start_ready();
    EventClient stranger;
    EXPECT_EQ(stranger.connect(port_, "/events"), 401);

    EventClient main;
    // Without a window parameter the connection receives what is sent to "main".
    ASSERT_EQ(main.connect(port_, "/events?token=" + token_), 101);
    EventClient dictation;
    ASSERT_EQ(dictation.connect(port_, "/events?window=dictation&token=" + token_), 101);

    shell_->emit_to("dictation", "dictation-open", true);
    // Emitted from a thread other than the loop's. The join fixes the order of the two events
    // before either is read, so the first message on `main` also shows that "dictation-open" was
    // not delivered there.
    std::thread([this] { shell_->emit("quillmarrow://workspace-thread-update", {{"threadId", "t1"}}); }).join();
    EXPECT_EQ(boost::json::serialize(main.next()),
              R"({"event":"quillmarrow://workspace-thread-update","payload":{"threadId":"t1"}})");
    EXPECT_EQ(boost::json::serialize(dictation.next()), R"({"event":"dictation-open","payload":true})");
    EXPECT_EQ(dictation.next().at("event"), "quillmarrow://workspace-thread-update");

    // A page's own emit_to goes through the event plugin.
    auto reply = invoke("plugin:event|emit_to", R"({"target":"main","event":"ping","payload":[1]})");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(boost::json::serialize(main.next()), R"({"event":"ping","payload":[1]})");
}

TEST_F(HeadlessShellTest, ActionExitsWithItsCodeAfterTheExitEvents)
{
    start_ready();
    // Gets its 200 even though the action it starts ends the shell.
    auto reply = call(port_, http::verb::post, "/shell/action/quit", {{"Authorization", "Bearer " + token_}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(finish(), 3);
    auto events = run_events();
    ASSERT_GE(events.size(), 2u);
    // Looks from the end of the list, so events recorded earlier do not matter; the size check
    // above keeps the index from going below zero.
    EXPECT_EQ(events[events.size() - 2], "exit-requested:3");
    EXPECT_EQ(events.back(), "exit");
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "bridge.json"));
}

TEST_F(HeadlessShellTest, CloseOfTheLastWindowAsksFirstThenExits)
{
    // Both are atomic because the close handler uses them on the loop thread while the test reads
    // and sets them on its own.
    std::atomic<int> asked{0};
    std::atomic<bool> allow{false};
    start_ready([&](WindowShell& shell) -> Result<void, std::string> {
        shell.set_close_request_handler([&](WindowShell&, std::string_view label) {
            ++asked;
            return label == "main" && allow.load();
        });
        return shell.create_window(WindowConfig{.label = "main"});
    });
    // The handler refuses this first close, so the call still answers 200 but the window stays.
    EXPECT_EQ(invoke("plugin:window|close").status, 200);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(shell_->has_window("main"));

    allow = true;
    EXPECT_EQ(invoke("plugin:window|close").status, 200);
    // No exit was requested by the test: the loop ends because its last window closed. That is
    // also why the request is recorded with "none" as its code, while run() returns 0.
    EXPECT_EQ(finish(), 0);
    auto events = run_events();
    EXPECT_NE(std::find(events.begin(), events.end(), "main:destroyed"), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), "exit-requested:none"), events.end());
}

TEST_F(HeadlessShellTest, TrayItemsAreChosenAsActions)
{
    std::vector<std::string> chosen;  // loop thread only, read after the exit
    start_ready([&chosen](WindowShell& shell) -> Result<void, std::string> {
        TrayConfig tray{"quillmarrow-main", "tip", {{"quillmarrow-open", "Open"}, {"quillmarrow-quit", "Quit"}}};
        auto handler = [&chosen](WindowShell& shell, std::string_view id) {
            chosen.emplace_back(id);
            if (id == "quillmarrow-quit")
                shell.request_exit(0);
        };
        // Success is the expected result here, and failure is the expected one for the second
        // call: a shell takes one tray, and building another makes the setup fail.
        if (auto built = shell.create_tray(tray, handler); !built)
            return built;
        if (shell.create_tray(tray, handler))
            return unexpected(std::string("a second tray was built"));
        return {};
    });
    ASSERT_TRUE(shell_->tray());
    EXPECT_EQ(shell_->tray()->items.size(), 2u);
    std::string auth = "Bearer " + token_;
    // Tray items are reached by their id through the same address as registered actions. The
    // second call ends the loop, so the order of the two matters.
    EXPECT_EQ(call(port_, http::verb::post, "/shell/action/quillmarrow-open", {{"Authorization", auth}}).status, 200);
    EXPECT_EQ(call(port_, http::verb::post, "/shell/action/quillmarrow-quit", {{"Authorization", auth}}).status, 200);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(chosen, (std::vector<std::string>{"quillmarrow-open", "quillmarrow-quit"}));
}

TEST_F(HeadlessShellTest, FailedSetupStopsBeforeAnythingIsServedOrWritten)
{
    // Uses start() because start_ready() would fail the test when no Ready event comes.
    start([](WindowShell&) -> Result<void, std::string> {
        return unexpected(std::string("the main window configuration is missing"));
    });
    // Joined directly, since finish() counts a failed start as a test failure. After this, result_
    // may be read and TearDown has nothing left to join.
    loop_.join();
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error().stage, StartError::Stage::Setup);
    EXPECT_EQ(result_.error().message, "the main window configuration is missing");
    EXPECT_EQ(announced_.str(), "");
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "bridge.json"));
}

TEST_F(HeadlessShellTest, AnExitThatJoinsAWorkerWaitingForTheLoopDoesNotHang)
{
    std::atomic<bool> ran{false};
    // Optional so that a worker that never got an answer, and so never assigned this, is not
    // mistaken for one whose closure ran.
    std::optional<bool> worker_dropped;
    on_exit_ = [&] {
        // The shut-down joins a worker that is itself waiting for this thread.
        std::thread worker([&] {
            // The loop thread is blocked in the join below and cannot run this closure. The call
            // has to come back empty instead of waiting, or the two threads would hold each other
            // for good.
            auto result = call_on_loop(shell_->loop_calls(), [&] {
                ran = true;
                return 1;
            });
            worker_dropped = !result.has_value();
        });
        worker.join();
    };
    start_ready();
    shell_->request_exit(0);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(worker_dropped, std::optional<bool>(true));
    EXPECT_FALSE(ran);

    // Once the loop has ended, a closure is reported dropped at once.
    bool dropped = false;
    // The second closure is called before post() returns, so a plain bool is enough and can be
    // checked on the next line.
    EXPECT_FALSE(shell_->post([&] { ran = true; }, [&] { dropped = true; }));
    EXPECT_TRUE(dropped);
    EXPECT_FALSE(ran);
}

TEST_F(HeadlessShellTest, PostedClosuresRunOnceOnTheLoopInOrder)
{
    start_ready();
    std::vector<int> order;
    std::atomic<bool> on_loop{true};
    for (int i = 0; i < 3; ++i)
        shell_->post([&, i] {
            // Once false it stays false, so a single closure run on another thread fails the test.
            on_loop = on_loop && shell_->is_loop_thread();
            order.push_back(i);
        });
    // Doubles as a barrier: it is posted last and waits for its result, so the three earlier
    // closures have run by the time it returns, and `order` can then be read here without a lock.
    auto last = call_on_loop(shell_->loop_calls(), [&] { return order.size(); });
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 3u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(on_loop);
}

}  // namespace
}  // namespace qm::shell
