#include "companion_server_fixture.h"

#include "companion/companion_transport.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qm::companion::testing {
namespace {

using namespace std::chrono_literals;

TEST(CompanionTransport, RequestHeadsAreParsedStrictly)
{
    auto head = [](const std::string& text) { return parse_request_head(text); };
    struct Case {
        std::string text;
        int status;  // 0: accepted
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        {"\r\n\nGET /a?b=1 HTTP/1.0\nHost: x\r\n\r\n", 0},
        {"get /x HTTP/1.1\r\n\r\n", 0},
        {"GET / HTTP/2.0\r\n\r\n", 400},
        {"GET * HTTP/1.1\r\n\r\n", 400},
        {"GET https://example.com/ HTTP/1.1\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},
        {"GET /\xFF HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nexpect: 100-continue\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: +12\r\n\r\n", 0},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nName: a\x01"
         "b\r\n\r\n",
         400},
        {"GET / HTTP/1.1\r\nName: a\tb\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        auto parsed = head(c.text);
        EXPECT_EQ(parsed ? 0 : parsed.error(), c.status) << c.text;
    }
    std::string many = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 64; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_TRUE(head(many + "\r\n"));
    EXPECT_EQ(head(many + "X-64: v\r\n\r\n").error(), 400);

    auto post = head("POST /api/pair HTTP/1.1\r\n\r\n").value();
    EXPECT_EQ(refuse_before_body(post), 411);
    EXPECT_EQ(refuse_before_body(head("GET / HTTP/1.1\r\n\r\n").value()), std::nullopt);
    EXPECT_EQ(refuse_before_body(head("POST / HTTP/1.1\r\nContent-Length: 131072\r\n\r\n").value()), std::nullopt);
    EXPECT_EQ(refuse_before_body(head("POST / HTTP/1.1\r\nContent-Length: 131073\r\n\r\n").value()), 413);
    EXPECT_EQ(transport_error_reply(413).substr(transport_error_reply(413).find("\r\n\r\n") + 4).size(), 46u);
    EXPECT_EQ(transport_error_reply(400).substr(transport_error_reply(400).find("\r\n\r\n") + 4).size(), 82u);
}

class CompanionTlsTest : public CompanionServerTest {
protected:
    void SetUp() override
    {
        CompanionServerTest::SetUp();
        ASSERT_EQ(begin_companion_pairing(*server).state, "pairing");
    }
};

TEST_F(CompanionTlsTest, TransportRefusalsOverRealTls)
{
    std::string head_16384 = "GET /x HTTP/1.1\r\nX-Pad: ";
    head_16384 += std::string(16'384 - head_16384.size() - 4, 'p') + "\r\n\r\n";
    struct Case {
        std::string bytes;
        int status;
        std::string reason;
    };
    const Case cases[] = {
        {"POST /api/pair HTTP/1.1\r\n\r\n", 411, "Error"},
        {"POST /api/pair HTTP/1.1\r\nContent-Length: 131073\r\n\r\n", 413, "Error"},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "Error"},
        {"GET / HTTP/2.0\r\n\r\n", 400, "Error"},
        {head_16384, 404, "Not Found"},
        {head_16384.substr(0, 30) + "q" + head_16384.substr(30), 431, "Error"},
        {"POST /nothing HTTP/1.1\r\nContent-Length: 131072\r\n\r\n" + std::string(131'072, 'b'), 404, "Not Found"},
        {"POST /api/pair HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400, "Bad Request"},
    };
    for (const auto& c : cases) {
        auto reply = exchange(port(), c.bytes);
        EXPECT_EQ(reply.status, c.status) << c.bytes.substr(0, 60);
        EXPECT_EQ(reply.reason, c.reason) << c.bytes.substr(0, 60);
        if (c.status == 413) {
            EXPECT_EQ(reply.body, R"({"error":"Companion request exceeds 128 KiB."})");
        }
        if (c.reason == "Error") {
            EXPECT_EQ(reply.headers["connection"], "close");
            EXPECT_EQ(reply.headers["content-type"], "application/json");
        }
    }
    auto empty = exchange(port(), "POST /api/pair HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(error_of(empty), "The companion request did not contain valid JSON.");
}

TEST_F(CompanionTlsTest, OnlyTls12AndTls13AreSpoken)
{
    TlsClient old(port(), TLS1_1_VERSION);
    EXPECT_FALSE(old.handshake());
    TlsClient tls12(port(), TLS1_2_VERSION);
    EXPECT_TRUE(tls12.handshake());
    TlsClient tls13(port());
    EXPECT_TRUE(tls13.handshake());
}

// No upper bound on the time: on a loaded machine the cut-off may come late,
// what matters is that it comes, and not before its five seconds.
TEST_F(CompanionTlsTest, ASlowClientIsCutOffFiveSecondsAfterItConnected)
{
    auto started = std::chrono::steady_clock::now();
    TlsClient silent(port());
    ASSERT_TRUE(silent.handshake());
    TlsClient no_handshake(port());
    auto reply = parse_reply(silent.read_all());
    EXPECT_EQ(reply.status, 408);
    EXPECT_TRUE(no_handshake.closed_by_server());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
    // A trickling client gets no more time than a silent one: its lines do
    // not extend its time, so it is cut off while it still sends them (a
    // timer that each line restarted would let it trickle for ever). The
    // loop only bounds a failing test.
    TlsClient trickle(port());
    ASSERT_TRUE(trickle.handshake());
    ASSERT_TRUE(trickle.send("GET / HTTP/1.1\r\n"));
    bool cut_off = false;
    for (int i = 0; i < 1'200 && !cut_off; ++i) {
        cut_off = !trickle.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(cut_off);
}

TEST_F(CompanionTlsTest, StoppingAnswersARequestStillBeingRead)
{
    TlsClient client(port());
    ASSERT_TRUE(client.handshake());
    ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n"));
    std::thread stopper([&] { stop_companion(*server); });
    auto reply = parse_reply(client.read_all());
    stopper.join();
    EXPECT_EQ(reply.status, 408);
    EXPECT_EQ(companion_status(*server).state, "stopped");
}

}  // namespace
}  // namespace qm::companion::testing

namespace qm::companion::testing {
namespace {

CompanionCallbacks answering_snapshots()
{
    return with_snapshot_handler({}, [] { return CompanionReply(boost::json::value(boost::json::object{})); });
}

// Any device on the network may connect without a token. Connections that
// stop at any step before their request (no handshake, a handshake and
// nothing more, half a head), more of them than a few, hold only their own
// places: a paired phone's calls are answered while every one of them is
// still open and unanswered, long before their deadline would close them.
TEST_F(CompanionServerTest, SilentClientsWithoutATokenDoNotHoldBackAPairedPhone)
{
    build(answering_snapshots());
    auto token = pair_phone();
    std::vector<std::unique_ptr<TlsClient>> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(std::make_unique<TlsClient>(port()));
        if (i % 3 >= 1) {
            ASSERT_TRUE(silent.back()->handshake()) << i;
        }
        if (i % 3 == 2) {
            ASSERT_TRUE(silent.back()->send("GET /api/snapshot HTTP/1.1\r\n")) << i;
        }
    }
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(get("/api/snapshot", token).status, 200) << call;
    for (std::size_t i = 0; i < silent.size(); ++i)
        EXPECT_TRUE(silent[i]->untouched())
            << "silent connection " << i << " was cut off before the calls were answered";
}

// With every place taken by connections that stopped halfway through their
// head, the one that has waited longest makes room for the phone at once:
// it is closed without the 408 that its deadline would have brought, and
// the others keep their places.
TEST_F(CompanionServerTest, WhenEveryPlaceIsTakenTheLongestSilentConnectionMakesRoom)
{
    build(answering_snapshots(), {"192.168.1.20"}, 0, nullptr, 4);
    auto token = pair_phone();
    std::vector<std::unique_ptr<TlsClient>> silent;
    for (int i = 0; i < 4; ++i) {
        silent.push_back(std::make_unique<TlsClient>(port()));
        ASSERT_TRUE(silent.back()->handshake()) << i;
        ASSERT_TRUE(silent.back()->send("GET /api/snapshot HTTP/1.1\r\n")) << i;
    }
    EXPECT_EQ(get("/api/snapshot", token).status, 200);
    EXPECT_EQ(silent[0]->read_all(), "");
    for (std::size_t i = 1; i < silent.size(); ++i)
        EXPECT_TRUE(silent[i]->untouched()) << i;
}

TEST_F(CompanionServerTest, AFifthWaitingRequestIsDroppedWithoutAReply)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    build(with_snapshot_handler({}, [&]() -> CompanionReply {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return boost::json::value(boost::json::object{});
    }));
    auto token = pair_phone();
    auto request = request_text("GET", "/api/snapshot", {{"Authorization", "Bearer " + token}});
    std::vector<std::unique_ptr<TlsClient>> clients;
    auto send = [&] {
        clients.push_back(std::make_unique<TlsClient>(port()));
        ASSERT_TRUE(clients.back()->handshake());
        ASSERT_TRUE(clients.back()->send(request));
    };
    send();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return entered; }));
    }
    auto queued = [&] {
        auto listener = *server->listener_slot->lock();
        return listener ? listener->requests().size() : 0;
    };
    for (std::size_t n = 1; n <= 4; ++n) {
        send();
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             queued() < n && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(queued(), n);
    }
    send();
    EXPECT_EQ(clients.back()->read_all(), "");
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    for (std::size_t i = 0; i + 1 < clients.size(); ++i)
        EXPECT_EQ(parse_reply(clients[i]->read_all()).status, 200) << i;
}

}  // namespace
}  // namespace qm::companion::testing
