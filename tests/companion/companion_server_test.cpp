/*
 * Runs the companion server on the loopback address and compares what a phone receives over TLS
 * with what the desktop's own calls report. The usual path is a pairing window, its code posted to
 * /api/pair, and the returned token sent as bearer with later requests. Many tests use
 * /api/snapshot as a probe: 401 means the token was refused, while 503 means it was accepted and
 * no snapshot handler is installed. Restarts are played by building a new server over the same
 * keychain, and expiry by moving the window's deadline in the server's state.
 */
#include "companion_server_fixture.h"

#include "common/base64.h"
#include "common/text.h"
#include "companion/companion_router.h"
#include "support/wait.h"

#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace qm::companion::testing {
namespace {

using namespace std::chrono_literals;

// SetUp has built the server but nothing has started it, so the port is empty and the fixture's
// port() must not be called here.
TEST_F(CompanionServerTest, StatusOfAServerNeverStarted)
{
    auto status = companion_status(*server);
    EXPECT_TRUE(status.devices.empty());
    EXPECT_EQ(status.connected_devices, 0u);
    EXPECT_EQ(status.error, std::nullopt);
    EXPECT_EQ(status.pairing_expires_at, std::nullopt);
    EXPECT_EQ(status.pairing_url, std::nullopt);
    EXPECT_TRUE(status.pairing_urls.empty());
    EXPECT_EQ(status.port, std::nullopt);
    EXPECT_EQ(status.state, "stopped");
    // Nothing was touched: no identity was made.
    EXPECT_EQ(store->load_identity().value(), std::nullopt);
}

TEST_F(CompanionServerTest, PairingUrlsCarryTheServedCertificatesFingerprintAndACodeUsedOnce)
{
    auto first = begin_companion_pairing(*server);
    ASSERT_EQ(first.state, "pairing") << first.error.value_or("");
    ASSERT_EQ(first.pairing_urls.size(), 2u);
    // The single URL repeats the first of the list, and the list keeps the order of the address
    // source.
    EXPECT_EQ(first.pairing_url, first.pairing_urls[0]);
    EXPECT_TRUE(first.pairing_urls[0].starts_with("https://192.168.1.20:" + std::to_string(*first.port) + "/#pair="));
    EXPECT_TRUE(first.pairing_urls[1].starts_with("https://10.0.0.7:"));
    // The fraction of a second may be missing or have 3, 6 or 9 digits; the offset has to be
    // written as +00:00.
    EXPECT_TRUE(std::regex_match(*first.pairing_expires_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));

    // A second call while the window is open keeps the listener and its port but replaces the
    // code.
    auto second = begin_companion_pairing(*server);
    EXPECT_EQ(second.port, first.port);
    auto old_code = pairing_token(first);
    auto code = pairing_token(second);
    EXPECT_NE(old_code, code);

    // The fingerprint is the SHA-256 of the certificate the server presents.
    TlsClient client(port());
    ASSERT_TRUE(client.handshake());
    auto der = client.certificate_der();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    auto fingerprint = hex_lower(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    EXPECT_TRUE(second.pairing_url->ends_with("&cert=" + fingerprint));

    // A wrong code during an open window gives 401. Once the window has closed, the answer is 410,
    // as the repeated request further down shows.
    auto rejected = pair_with(old_code);
    EXPECT_EQ(rejected.status, 401);
    EXPECT_EQ(error_of(rejected), "The pairing code was rejected.");
    // The escapes reach the server as JSON, which decodes them to a bell character and a newline.
    // Both are dropped from the name, and the space before the 8 stays, so the result is "Pixel
    // 8".
    auto paired = pair_with(code, R"(,"deviceName":"Pi\u0007xel\n 8")");
    ASSERT_EQ(paired.status, 201) << paired.raw;
    EXPECT_EQ(paired.reason, "Created");
    auto reply = boost::json::parse(paired.body).as_object();
    EXPECT_EQ(reply.at("protocolVersion"), 1);
    EXPECT_EQ(reply.at("deviceToken").as_string().size(), 43u);
    // The successful pairing used up the code and closed the window with it.
    auto again = pair_with(code);
    EXPECT_EQ(again.status, 410);
    EXPECT_EQ(error_of(again), "This pairing code expired. Generate a new QR code on the desktop.");

    auto status = companion_status(*server);
    EXPECT_EQ(status.state, "connected");
    ASSERT_EQ(status.devices.size(), 1u);
    EXPECT_EQ(status.devices[0].name, "Pixel 8");
    // Pairing itself counts as contact: the phone is connected without having sent a request with
    // its token.
    EXPECT_TRUE(status.devices[0].connected);
    EXPECT_EQ(status.connected_devices, 1u);
    EXPECT_EQ(status.devices[0].id, device_id_for_token(std::string(reply.at("deviceToken").as_string())));
    EXPECT_TRUE(status.pairing_urls.empty());
}

TEST_F(CompanionServerTest, WithoutAPrivateAddressNoWindowOpens)
{
    // The second pair of braces is an empty address list, which takes the place of the fixture's
    // two default addresses.
    build({}, {});
    auto status = begin_companion_pairing(*server);
    EXPECT_EQ(status.state, "stopped");
    EXPECT_EQ(status.port, std::nullopt);
    EXPECT_TRUE(status.pairing_urls.empty());
    EXPECT_EQ(status.error, NO_PRIVATE_ADDRESS);
    // Stopping does not wipe the error, so the reason why no window opened can still be read
    // afterwards.
    EXPECT_EQ(stop_companion(*server).error, NO_PRIVATE_ADDRESS);

    // With a paired phone the server keeps listening for it.
    build();
    auto token = pair_phone();
    // The new server finds the phone in the shared keychain. That is why it listens this time,
    // although it again has no address to put into a URL.
    build({}, {});
    status = begin_companion_pairing(*server);
    // The state "connected" goes with a server that listens for a paired phone. The device's own
    // flag is still false below, since the phone has not called this server yet.
    EXPECT_EQ(status.state, "connected");
    EXPECT_TRUE(status.port.has_value());
    EXPECT_EQ(status.error, NO_PRIVATE_ADDRESS);
    EXPECT_EQ(status.devices.size(), 1u);
    EXPECT_FALSE(status.devices[0].connected);
    EXPECT_EQ(get("/api/snapshot", token).status, 503);
}

TEST_F(CompanionServerTest, OnlyAPairedPhonesBearerTokenGetsIn)
{
    auto token = pair_phone();
    struct Case {
        std::map<std::string, std::string> headers;
        int status;
    };
    // Header names and the word Bearer match in either case, and a second space before the token
    // is tolerated, but anything after the token is not. The protocol header is compared as text:
    // "1" passes, while "01" gives 400 even with a valid token.
    const Case cases[] = {
        {{}, 401},
        {{{"Authorization", "Bearer " + token}}, 503},
        {{{"authorization", "bearer  " + token}}, 503},
        {{{"Authorization", "Bearer"}}, 401},
        {{{"Authorization", "Bearer " + token + " extra"}}, 401},
        {{{"Authorization", "Basic " + token}}, 401},
        {{{"Authorization", "Bearer " + token.substr(0, 42) + "x"}}, 401},
        {{{"Authorization", "Bearer " + token}, {"X-QUILLMARROW-PROTOCOL", "1"}}, 503},
        {{{"Authorization", "Bearer " + token}, {"X-Quillmarrow-Protocol", "01"}}, 400},
    };
    for (const auto& c : cases) {
        auto reply = exchange(port(), request_text("GET", "/api/snapshot", c.headers));
        EXPECT_EQ(reply.status, c.status) << reply.raw;
        if (c.status == 401) {
            EXPECT_EQ(error_of(reply), "This phone is not paired with Quillmarrow.");
        }
    }
    // Pairing is open to strangers as POST on exactly /api/pair. Another method or a trailing
    // slash misses that route and falls under the token check.
    EXPECT_EQ(exchange(port(), request_text("GET", "/api/pair")).status, 401);
    EXPECT_EQ(exchange(port(), request_text("POST", "/api/pair/", {}, "{}")).status, 401);
}

TEST_F(CompanionServerTest, CallsWithoutAPairedPhonesTokenNeverTakeThePairedPhonesPlace)
{
    std::mutex mutex;
    std::condition_variable released;
    bool held = true;
    std::atomic<int> entered{0};
    // The handler counts its entry first and then blocks until release() is called. Waiting on the
    // counter therefore tells the test that the dispatcher is occupied.
    build(with_snapshot_handler({}, [&] {
        ++entered;
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return !held; });
        return CompanionReply(boost::json::value(boost::json::object{{"ok", true}}));
    }));
    auto token = pair_phone();
    // The port is read once, so the flooding threads do not take the state's lock through port()
    // for each call.
    auto at = port();
    auto release = [&] {
        std::lock_guard lock(mutex);
        held = false;
        released.notify_all();
    };

    // The dispatcher is held inside the phone's first call, with a second
    // one queued: whatever the flood gets, it gets without the dispatcher.
    Reply first_call, second_call;
    std::thread first([&] { first_call = get("/api/snapshot", token); });
    // The second call starts only after the first is inside the handler, which makes sure that it
    // is the one left waiting.
    ASSERT_TRUE(qm::testing::wait_until([&] { return entered == 1; })) << "the phone's call never arrived";
    std::thread second([&] { second_call = get("/api/snapshot", token); });
    constexpr int FLOODERS = 4;
    constexpr int CALLS = 20;
    std::atomic<int> refused{0};
    std::atomic<int> unanswered{0};
    // Calls alternate between no Authorization header and a well-formed but unknown token, to
    // cover both ways of being refused. A null flag means the full number of calls; otherwise the
    // loop ends as soon as the flag is set.
    auto flood = [&](int calls, const std::atomic<bool>* until) {
        for (int n = 0; n < calls && !(until && until->load()); ++n) {
            std::map<std::string, std::string> headers;
            if (n % 2 == 1)
                headers["Authorization"] = "Bearer " + std::string(43, 'x');
            auto reply = testing::exchange(at, request_text("GET", "/api/snapshot", headers));
            // The conditional picks which counter to raise. A reply that is not the expected
            // refusal counts as unanswered, so the two always add up to the calls made.
            ++(reply.status == 401 && reply.body.find("This phone is not paired") != std::string::npos ? refused
                                                                                                       : unanswered);
        }
    };
    std::vector<std::thread> flooders;
    for (int i = 0; i < FLOODERS; ++i)
        flooders.emplace_back(flood, CALLS, nullptr);
    // This has to be measured while the handler is still blocked. All 4 * 20 = 80 refusals must
    // arrive within 20 seconds, although the dispatcher can serve nothing.
    bool all_answered = qm::testing::wait_until([&] { return refused + unanswered == FLOODERS * CALLS; },
                                                std::chrono::seconds(20));
    // Release comes before the joins, because the phone's two threads cannot finish while the
    // handler is held. The result of the wait is checked only after joining, so a failure leaves
    // no thread running.
    release();
    for (auto& flooder : flooders)
        flooder.join();
    first.join();
    second.join();
    EXPECT_TRUE(all_answered) << "calls without a token waited for the dispatcher";
    EXPECT_EQ(refused, FLOODERS * CALLS);
    EXPECT_EQ(first_call.status, 200) << first_call.raw;
    EXPECT_EQ(second_call.status, 200) << second_call.raw;

    // A flood that lasts as long as the phone's calls: every call has its reply.
    std::atomic<bool> phone_done{false};
    flooders.clear();
    // The thousand calls are just an upper bound; the flag normally ends the flood when the
    // phone's last call is done. The handler no longer blocks, since held stays false.
    for (int i = 0; i < FLOODERS; ++i)
        flooders.emplace_back(flood, 1'000, &phone_done);
    int served = 0;
    for (int n = 0; n < 30; ++n)
        served += get("/api/snapshot", token).status == 200 ? 1 : 0;
    phone_done = true;
    for (auto& flooder : flooders)
        flooder.join();
    EXPECT_EQ(served, 30);
    // The counter runs on from the first flood, so this covers both. The number of refusals
    // depends on timing here and is not checked.
    EXPECT_EQ(unanswered, 0);
}

TEST_F(CompanionServerTest, PlaceholderPageAndFixedHeaders)
{
    // Opening the window is needed to get a listener at all; the page itself is then served
    // without a token.
    begin_companion_pairing(*server);
    // The query does not take part in choosing the route, so "/?x=1" still gives the page.
    auto page = exchange(port(), request_text("GET", "/?x=1"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.size(), 146u);
    EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(page.headers["x-frame-options"], "DENY");
    EXPECT_EQ(page.headers["cache-control"], "no-store");
    EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(page.headers["content-security-policy"],
              "default-src 'self'; connect-src 'self'; img-src 'self' data:; script-src 'self'; style-src "
              "'unsafe-inline'");
    auto script = exchange(port(), request_text("GET", "/companion.js"));
    EXPECT_EQ(script.body, "(() => {})();");
    EXPECT_EQ(script.headers["content-type"], "text/javascript; charset=utf-8");
    // Paths are matched exactly: the page has no second name, and HEAD is not treated as a GET.
    EXPECT_EQ(exchange(port(), request_text("GET", "/index.html")).status, 404);
    EXPECT_EQ(exchange(port(), request_text("HEAD", "/")).status, 404);
    // The protocol check also covers pages that need no token, and its error tells the client
    // which version the server speaks.
    auto protocol = exchange(port(), request_text("GET", "/", {{"x-quillmarrow-protocol", "2"}}));
    EXPECT_EQ(protocol.status, 400);
    EXPECT_EQ(protocol.body, R"({"error":"Unsupported companion protocol. Update both apps.","protocolVersion":1})");
}

TEST_F(CompanionServerTest, RoutesCallTheirHandlersAndFilterWhatTheySend)
{
    // The handlers write here while a request is being served, and the test reads it only after
    // the reply has come back.
    std::vector<std::string> calls;
    // A version 4 UUID, as the 4 at the start of the third group shows. One case below uses the
    // same text with a 1 there and is refused.
    const std::string agent = "0b5f3a1e-7c2d-4e8f-9a6b-1c2d3e4f5a6b";
    // Tasks, threads and team runs are named by UUIDs.
    const std::string item = "1c6f3a1e-7c2d-4e8f-9a6b-1c2d3e4f5a6b";
    const std::string gone = "2d7f3a1e-7c2d-4e8f-9a6b-1c2d3e4f5a6b";
    const std::string broken = "3e8f3a1e-7c2d-4e8f-9a6b-1c2d3e4f5a6b";
    CompanionCallbacks callbacks;
    callbacks = with_agents_handler(
        std::move(callbacks),
        [&](const std::string& operation, const std::string& id, const boost::json::object& body) -> CompanionReply {
            calls.push_back(operation + " " + id + " " + boost::json::serialize(body));
            if (operation == "list") {
                boost::json::array agents;
                // Five agents more than the 1,000 that get through, each with a path that must not
                // reach the phone.
                for (int i = 0; i < 1'005; ++i)
                    agents.push_back(boost::json::object{{"id", i}, {"path", "/secret"}});
                return boost::json::value(boost::json::object{{"agents", agents}, {"other", 1}});
            }
            // The error text is longer than the 1,000 characters a phone receives, so that its
            // shortening can be seen below.
            if (operation == "agent-stop")
                return tl::unexpected(std::string(1'200, 'e'));
            return boost::json::value(boost::json::object{{"ok", true}, {"Token", "t"}, {"URL", "u"}});
        });
    callbacks = with_task_handler(std::move(callbacks), [&](const std::string& id) -> CompanionReply {
        calls.push_back("task " + id);
        // Null and an error are different answers: null means there is no such task and becomes
        // 404, while an error becomes 500.
        if (id == gone)
            return boost::json::value(nullptr);
        if (id == broken)
            return tl::unexpected(std::string("The task could not be read."));
        // Each value goes beyond one bound of the reply filter: 70,000 characters against 65,536
        // and 300 items against 250. The 7 among the file hints is there to be dropped, as it is
        // not a string.
        return boost::json::value(
            boost::json::object{{"fileHints",
                                 boost::json::array{"C:\\a\\b\\c.txt", 7, "/Users/me/app/README.md", "src\\lib.ts"}},
                                {"text", std::string(70'000, 'x')},
                                {"items", boost::json::array(300, 1)}});
    });
    callbacks = with_terminal_input_handler(std::move(callbacks),
                                            [&](const std::string& id, const std::string& input) -> CompanionReply {
                                                // The brackets make leading spaces and the added
                                                // carriage return visible in the recorded call.
                                                calls.push_back("input " + id + " [" + input + "]");
                                                // Null: the terminal is gone.
                                                if (id == "gone")
                                                    return boost::json::value(nullptr);
                                                return boost::json::value(boost::json::object{{"accepted", true}});
                                            });
    callbacks = with_thread_message_handler(std::move(callbacks),
                                            [&](const std::string& id, const std::string& message) -> CompanionReply {
                                                calls.push_back("thread " + id + " [" + message + "]");
                                                if (id == gone)
                                                    return boost::json::value(nullptr);
                                                return boost::json::value(boost::json::object{{"thread", id}});
                                            });
    callbacks = with_plan_revision_handler(std::move(callbacks),
                                           [&](const std::string& id, const std::string&) -> CompanionReply {
                                               // This handler does not record its call. The case
                                               // that reaches it therefore expects 409 together
                                               // with an empty call.
                                               return tl::unexpected(std::string("The plan is not awaiting review."));
                                           });
    build(std::move(callbacks));
    auto token = pair_phone();

    // An empty call normally means that the request was turned away before a handler ran. Routes
    // without a handler, such as reading a terminal or a thread here, answer 503; ids and bodies
    // of the wrong form answer 400 first.
    struct Case {
        std::string method;
        std::string path;
        std::optional<std::string> body;
        int status;
        std::string call;  // the handler call it makes, if any
    };
    // Input is passed on in different ways. Terminal text keeps its leading spaces and gets a
    // carriage return unless submit is false; the string "no" is not false, so it still submits. A
    // thread message is trimmed, so "  hi \n" arrives as "hi". In a path, %41 is decoded to A
    // while a plus stays a plus, which turns "a+b%41" into "a+bA". A group id may stand in braces
    // and is handed over with them. Failures differ by route: 409 for stopping an agent or
    // revising a plan, 500 for reading a task.
    const Case cases[] = {
        {"GET", "/api/agents", std::nullopt, 200, "list  {}"},
        {"GET", "/api/agents/" + agent, std::nullopt, 200, "agent-detail " + agent + " {}"},
        {"GET", "/api/agents/not-a-uuid", std::nullopt, 400, ""},
        {"GET", "/api/agents/0b5f3a1e-7c2d-1e8f-9a6b-1c2d3e4f5a6b", std::nullopt, 400, ""},
        {"POST", "/api/agent-groups/{" + agent + "}/message", R"({"message":"hi"})", 200,
         "group-send {" + agent + R"(} {"message":"hi"})"},
        {"POST", "/api/agents/" + agent + "/message", R"({"message":"   "})", 400, ""},
        {"POST", "/api/agents/" + agent + "/message", R"({"message":")" + std::string(8'001, 'm') + "\"}", 400, ""},
        {"POST", "/api/agents/" + agent + "/message", "[]", 400, ""},
        {"POST", "/api/agents/" + agent + "/stop", "{}", 409, "agent-stop " + agent + " {}"},
        {"POST", "/api/agents/message", "{}", 404, ""},
        {"GET", "/api/tasks/t%2F1", std::nullopt, 404, ""},
        {"GET", "/api/tasks/t%zz", std::nullopt, 404, ""},
        {"GET", "/api/tasks/" + item, std::nullopt, 200, "task " + item},
        {"GET", "/api/tasks/" + gone, std::nullopt, 404, "task " + gone},
        {"GET", "/api/tasks/" + broken, std::nullopt, 500, "task " + broken},
        {"GET", "/api/tasks/gone", std::nullopt, 400, ""},
        {"GET", "/api/terminals/t1", std::nullopt, 503, ""},
        {"POST", "/api/terminals/t1/input", R"({"text":"  ls","submit":false})", 202, "input t1 [  ls]"},
        {"POST", "/api/terminals/t1/input", R"({"text":"ls","submit":"no"})", 202, "input t1 [ls\r]"},
        {"POST", "/api/terminals/gone/input", R"({"text":"ls"})", 404, "input gone [ls\r]"},
        {"POST", "/api/terminals/a+b%41/input", R"({"text":"ls"})", 202, "input a+bA [ls\r]"},
        {"POST", "/api/terminals/t1/input", R"({"text":"  "})", 400, ""},
        {"POST", "/api/terminals/t1/input", "", 400, ""},
        {"POST", "/api/terminals/t1/input", "[1]", 400, ""},
        {"POST", "/api/threads/" + item + "/message", R"({"message":"  hi \n"})", 202, "thread " + item + " [hi]"},
        {"POST", "/api/threads/" + gone + "/message", R"({"message":"hi"})", 404, "thread " + gone + " [hi]"},
        {"POST", "/api/threads/th/message", R"({"message":"hi"})", 400, ""},
        {"POST", "/api/threads/" + item + "/message", "nope", 400, ""},
        {"GET", "/api/threads/" + item, std::nullopt, 503, ""},
        {"POST", "/api/swarm/runs/" + item + "/approve", "", 503, ""},
        {"POST", "/api/swarm/runs/" + item + "/revise", R"({"message":" fix it "})", 409, ""},
        {"POST", "/api/swarm/runs/" + item + "/revise", R"({"message":" "})", 400, ""},
        {"POST", "/api/swarm/runs/" + item + "/revise", "{", 400, ""},
        {"DELETE", "/api/tasks/x", std::nullopt, 404, ""},
        {"get", "/api/snapshot", std::nullopt, 404, ""},
    };
    for (const auto& c : cases) {
        // Without clearing, front() would still show the call of an earlier case.
        calls.clear();
        auto reply = exchange(port(), request_text(c.method, c.path, {{"Authorization", "Bearer " + token}}, c.body));
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << ": " << reply.raw.substr(0, 300);
        EXPECT_EQ(calls.empty() ? "" : calls.front(), c.call) << c.method << " " << c.path;
        auto value = boost::json::parse(reply.body);
        // Errors carry the version as well, so this holds whatever the status is.
        EXPECT_EQ(value.at("protocolVersion"), 1);
    }

    auto list = boost::json::parse(get("/api/agents", token).body).as_object();
    // The two members are agents and the added protocolVersion; the handler's "other" is not
    // passed on.
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at("agents").as_array().size(), 1'000u);
    EXPECT_FALSE(list.at("agents").as_array()[0].as_object().contains("path"));
    auto stopped = post("/api/agents/" + agent + "/stop", token, "{}");
    EXPECT_EQ(stopped.reason, "Response");
    EXPECT_EQ(error_of(stopped).size(), 1'000u);
    auto detail = boost::json::parse(get("/api/agents/" + agent, token).body).as_object();
    // The handler spelled these keys with capitals, so the filter has to recognise them regardless
    // of case.
    EXPECT_FALSE(detail.contains("Token"));
    EXPECT_FALSE(detail.contains("URL"));
    auto task = boost::json::parse(get("/api/tasks/" + item, token).body).as_object();
    // The absolute paths are cut to their last two parts, the number is gone, and the relative
    // path keeps even its backslash.
    EXPECT_EQ(task.at("fileHints"), (boost::json::array{"b/c.txt", "app/README.md", "src\\lib.ts"}));
    EXPECT_EQ(task.at("text").as_string().size(), 65'536u);
    EXPECT_EQ(task.at("items").as_array().size(), 250u);
    auto input = post("/api/terminals/t1/input", token, R"({"text":"ls"})");
    EXPECT_EQ(input.body, R"({"accepted":true,"protocolVersion":1})");
}

TEST(CompanionReplyFilter, ShortensFileHints)
{
    // An absolute path, Windows or Unix, keeps its last two parts, joined by a slash. Folders
    // above them, such as a user's home, do not reach the phone.
    EXPECT_EQ(shorten_file_hint("C:\\work\\app\\src\\main.ts"), "src/main.ts");
    EXPECT_EQ(shorten_file_hint("/Users/me/app/README.md"), "app/README.md");
    EXPECT_EQ(shorten_file_hint("src\\lib.ts"), "src\\lib.ts");
    EXPECT_EQ(shorten_file_hint("/only"), "only");
    // A path of nothing but separators has no parts to keep, so the hint becomes empty.
    EXPECT_EQ(shorten_file_hint("//"), "");
    // Nothing stands between prefix and suffix, and an empty id is no match.
    EXPECT_EQ(match_companion_route("/api/agents//x", "/api/agents/", "/x"), std::nullopt);
    // Prefix and suffix both fit this path, but only by sharing its last characters. Together they
    // need 6 + 2 = 8 characters and the path has 6, so it has to be refused before an id is cut
    // out.
    EXPECT_EQ(match_companion_route("/api/x", "/api/x", "/x"), std::nullopt);
    // The three escapes decode to one UTF-8 character. The next two lines cover a character cut
    // off after its first byte and an escape with a single digit; neither matches.
    EXPECT_EQ(match_companion_route("/api/agents/%E2%82%AC", "/api/agents/", ""), "\xE2\x82\xAC");
    EXPECT_EQ(match_companion_route("/api/agents/%E2", "/api/agents/", ""), std::nullopt);
    EXPECT_EQ(match_companion_route("/api/agents/a%4", "/api/agents/", ""), std::nullopt);
}

TEST_F(CompanionServerTest, RevokedPhonesAreRefusedAndTheLastOneStopsTheServer)
{
    auto first = pair_phone("first");
    auto second = pair_phone("second");
    auto status = companion_status(*server);
    ASSERT_EQ(status.devices.size(), 2u);
    // Devices are listed by id, which is derived from the token, so their order says nothing about
    // which phone was paired first.
    EXPECT_LT(status.devices[0].id, status.devices[1].id);

    EXPECT_FALSE(revoke_companion_device(*server, "made-up"));
    EXPECT_EQ(companion_status(*server).devices.size(), 2u);

    status = revoke_companion_device(*server, device_id_for_token(first)).value();
    EXPECT_EQ(status.state, "connected");
    // The first token is refused at once while the second still gets past the check, so revoking
    // one phone does not disturb the other.
    EXPECT_EQ(get("/api/snapshot", first).status, 401);
    EXPECT_EQ(get("/api/snapshot", second).status, 503);
    // Revoking the same phone again is an error, just like the made-up id above.
    EXPECT_FALSE(revoke_companion_device(*server, device_id_for_token(first)));
    EXPECT_EQ(store->load_devices().value().size(), 1u);

    status = revoke_companion_device(*server, device_id_for_token(second)).value();
    // Neither a phone nor a pairing window is left to listen for. The port is empty from here on,
    // so no further request can be sent.
    EXPECT_EQ(status.state, "stopped");
    EXPECT_EQ(status.port, std::nullopt);
    EXPECT_TRUE(store->load_devices().value().empty());
}

TEST_F(CompanionServerTest, PhonesPairedInAnEarlierRunStayPaired)
{
    auto first = pair_phone("first");
    // A restart: a new server over the same keychain.
    build();
    auto status = companion_status(*server);
    ASSERT_EQ(status.devices.size(), 1u);
    EXPECT_EQ(status.devices[0].name, "first");
    // The phone is known from the keychain, but knowing it does not start the listener; pairing
    // the second phone below does.
    EXPECT_EQ(status.state, "stopped");
    auto second = pair_phone("second");
    EXPECT_EQ(store->load_devices().value().size(), 2u);
    // The first phone's token works again without a new pairing, since saving the second phone
    // kept the first entry.
    EXPECT_EQ(get("/api/snapshot", first).status, 503);

    build();
    // This server has not been asked for anything yet, so it must read the stored list before
    // removing from it. Saving from an empty list in memory would lose the first phone.
    revoke_companion_device(*server, device_id_for_token(second)).value();
    auto kept = store->load_devices().value();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(parse_paired_device(kept[0])->token, first);

    // The stop command forgets every phone, also in the keychain.
    EXPECT_TRUE(stop_companion(*server).devices.empty());
    // A fresh server has no memory of the phones, so an empty list here proves that the keychain
    // was emptied too.
    build();
    EXPECT_TRUE(companion_status(*server).devices.empty());
}

TEST_F(CompanionServerTest, AStoredListThatCannotBeReadIsNeverOverwritten)
{
    const std::string garbage = R"({"not":"a list"})";
    // Planted before the server first needs the list. Overwriting it would destroy entries that
    // might still be recovered, so pairing and revoking both have to fail without saving.
    ASSERT_EQ(write_keychain_item(keychain, COMPANION_DEVICES_ACCOUNT, garbage), KEYCHAIN_SUCCESS);
    auto status = begin_companion_pairing(*server);
    // The window opens in spite of the unreadable list, and the status carries the error next to
    // the URL.
    EXPECT_EQ(status.state, "pairing");
    EXPECT_EQ(status.error, "The saved companion credentials are invalid.");
    auto reply = pair_with(pairing_token(status));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(error_of(reply), "The saved companion credentials are invalid.");
    EXPECT_FALSE(revoke_companion_device(*server, "any"));
    auto item = read_keychain_item(keychain, COMPANION_DEVICES_ACCOUNT, COMPANION_DEVICES_LIMIT);
    // Two things are checked: the read succeeded, and it found an item.
    ASSERT_TRUE(item && *item);
    EXPECT_EQ(std::string((*item)->begin(), (*item)->end()), garbage);
    // The window stays open for a pairing once the list is readable again.
    ASSERT_EQ(write_keychain_item(keychain, COMPANION_DEVICES_ACCOUNT, "[]"), KEYCHAIN_SUCCESS);
    // The code is the one from the first status. The failed attempt did not use it up, and the
    // list is read afresh without a restart.
    EXPECT_EQ(pair_with(pairing_token(status)).status, 201);
}

// A store whose device saves fail, over the real one.
class FailingSaves final : public CompanionSecretStore {
public:
    // The real store is shared with the fixture, so a test can still look at it directly.
    explicit FailingSaves(std::shared_ptr<CompanionSecretStore> real) : real_(std::move(real)) {}
    Result<std::optional<std::string>, std::string> load_identity() override { return real_->load_identity(); }
    Result<void, std::string> save_identity(std::string_view identity) override
    {
        return real_->save_identity(identity);
    }
    Result<std::vector<std::string>, std::string> load_devices() override { return real_->load_devices(); }
    // The one method that does not forward: it fails before the real store is touched, so what was
    // saved earlier remains.
    Result<void, std::string> save_devices(const std::vector<std::string>&) override
    {
        return tl::unexpected(std::string("macOS Keychain could not save companion credentials."));
    }
    Result<void, std::string> clear_devices() override { return real_->clear_devices(); }

private:
    std::shared_ptr<CompanionSecretStore> real_;
};

TEST_F(CompanionServerTest, APairingWhoseSaveFailsAddsNoPhoneAndKeepsTheWindow)
{
    build({}, {"192.168.1.20"}, 0, std::make_shared<FailingSaves>(store));
    auto status = begin_companion_pairing(*server);
    auto reply = pair_with(pairing_token(status));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(error_of(reply), "macOS Keychain could not save companion credentials.");
    status = companion_status(*server);
    // A phone kept in memory after the failed save would work until the next restart and then be
    // forgotten, so it must not show up at all.
    EXPECT_TRUE(status.devices.empty());
    EXPECT_EQ(status.state, "pairing");
}

TEST_F(CompanionServerTest, TheSixtyFifthPhoneIsRefused)
{
    std::vector<std::string> entries;
    // The list is filled straight through the store, which spares 64 pairings; the server reads it
    // when it first needs it. The number in each token keeps the entries distinct, so none is
    // dropped as a repeat.
    for (int i = 0; i < 64; ++i)
        entries.push_back(
            paired_device_entry(PairedDevice{"phone-" + std::to_string(100 + i) + std::string(32, 'p'), "p"}));
    ASSERT_TRUE(store->save_devices(entries));
    auto status = begin_companion_pairing(*server);
    auto reply = pair_with(pairing_token(status));
    // The limit is reported as a conflict, and the window stays open, so the user can revoke a
    // phone and try again.
    EXPECT_EQ(reply.status, 409);
    EXPECT_EQ(error_of(reply), "Too many paired phones. Revoke an old phone first.");
    EXPECT_EQ(companion_status(*server).state, "pairing");
}

TEST_F(CompanionServerTest, AnExpiredWindowClosesAndAnIdleServerStops)
{
    auto status = begin_companion_pairing(*server);
    auto code = pairing_token(status);
    // Moving the deadline into the past stands in for waiting. It goes through the state's lock
    // and needs an open window, since pairing is dereferenced.
    server->state->lock()->pairing->expires_at = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(pair_with(code).status, 410);
    status = companion_status(*server);
    EXPECT_EQ(status.state, "stopped");
    EXPECT_EQ(status.port, std::nullopt);
    EXPECT_EQ(status.pairing_expires_at, std::nullopt);

    // With a phone paired the server stays for it.
    pair_phone();
    begin_companion_pairing(*server);
    server->state->lock()->pairing->expires_at = std::chrono::steady_clock::now() - 1s;
    status = companion_status(*server);
    EXPECT_EQ(status.state, "connected");
    EXPECT_TRUE(status.port.has_value());
}

TEST_F(CompanionServerTest, APortInUseFailsTheStartAfterItsRetries)
{
    // A plain socket takes a port first. The address starts zeroed, so bind is asked for port 0
    // and the system picks one, which getsockname then reads back into address.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    // The port in address is in network byte order, while build() expects the host's.
    build({}, {"192.168.1.20"}, ntohs(address.sin_port));
    auto started = std::chrono::steady_clock::now();
    auto status = begin_companion_pairing(*server);
    // The start blocks while it retries, so failing at once would also fail the test. The bound of
    // 1.9 seconds leaves room below the full waiting time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
    EXPECT_EQ(status.error, "Address already in use");
    EXPECT_EQ(status.state, "stopped");
    ::close(holder);
    // With the port free again the same server can start: a failed start leaves nothing behind
    // that prevents the next one.
    EXPECT_EQ(begin_companion_pairing(*server).state, "pairing");
}

// The summary's handler leaves bounding to the router: one pass of its
// filter covers the whole reply.
TEST_F(CompanionServerTest, TheSummaryIsBoundedByTheRoutersFilter)
{
    // The long title and the path sit inside an object within an array, so the filter has to
    // descend into the reply and not just look at its top level.
    build(with_snapshot_handler({}, [] {
        return CompanionReply(boost::json::value(boost::json::object{
            {"tasks", boost::json::array{boost::json::object{{"title", std::string(70'000, 't')},
                                                             {"worktreePath", "/home/me/.worktrees/run"}}}},
            {"threads", boost::json::array(300, 1)}}));
    }));
    auto token = pair_phone();
    auto reply = get("/api/snapshot", token);
    ASSERT_EQ(reply.status, 200) << reply.raw.substr(0, 300);
    auto summary = boost::json::parse(reply.body).as_object();
    const auto& task = summary.at("tasks").at(0).as_object();
    EXPECT_EQ(task.at("title").as_string().size(), 65'536u);
    EXPECT_FALSE(task.contains("worktreePath"));
    EXPECT_EQ(summary.at("threads").as_array().size(), 250u);
}

TEST_F(CompanionServerTest, RepliesThatTheClientTakesSlowlyStillArriveWhole)
{
    boost::json::array big;
    // The reply is about 200 * 60,000 = 12 million characters, meant to be more than the socket
    // buffers take. The strings stay under 65,536 characters and the list under 250 items, so the
    // filter does not shorten anything.
    for (int i = 0; i < 200; ++i)
        big.emplace_back(std::string(60'000, 'a' + i % 26));
    build(with_snapshot_handler({}, [big] { return CompanionReply(boost::json::value(big)); }));
    auto token = pair_phone();
    // The client is driven by hand because the pause has to fall between sending the request and
    // reading the reply.
    TlsClient client(port());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send(request_text("GET", "/api/snapshot", {{"Authorization", "Bearer " + token}})));
    // Far longer than one 250 ms send time-out of the server's socket.
    std::this_thread::sleep_for(1500ms);
    auto reply = parse_reply(client.read_all());
    ASSERT_EQ(reply.status, 200);
    // Parsing is part of the check: a reply cut off anywhere would not be complete JSON and parse
    // would throw.
    EXPECT_EQ(boost::json::parse(reply.body).as_array().size(), 200u);
}

}  // namespace
}  // namespace qm::companion::testing
