// The broker over real HTTP on 127.0.0.1: routes, authorization, limits,
// sessions, the state file and the stop.

#include "broker_fixture.h"
#include "browser/broker_state_file.h"
#include "support/app_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <thread>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::BrokerFixture;
using testing::http_request;
using testing::read_file;
using testing::write_file;

// A version 4 UUID, the kind the broker accepts; a version 1 id is refused with 400 further down.
constexpr const char* SESSION = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Builds the JSON by joining text, without escaping. The extra part must bring its own leading
// comma, as in ,"selector":"#a", because it lands directly before the closing brace.
std::string action_body(const std::string& session, const fs::path& root, const std::string& extra = "")
{
    return "{\"action\":\"snapshot\",\"session\":\"" + session + "\",\"root\":\"" + root.string() + "\"" + extra + "}";
}

TEST(BrowserBroker, RoutesAnswerOnlyWithTheBearerToken)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    struct Case {
        std::string method;
        std::string target;
        std::optional<std::string> authorization;
        int status;
    };
    // The scheme matches in any letter case and blanks around the header's parts are allowed, but
    // a second word after the token, a longer token or another scheme gives 401. With a good
    // token, an unknown path, a wrong method, a trailing slash or a query string gives 404. The
    // bare preview path answers 404 even without a token.
    const std::vector<Case> cases = {
        {"GET", "/health", f.bearer(), 200},
        {"GET", "/health", std::nullopt, 401},
        {"GET", "/health", "authorization-less", 401},
        {"GET", "/health", "BEARER " + f.core().token, 200},
        {"GET", "/health", "  bearer\t" + f.core().token + "  ", 200},
        {"GET", "/health", f.bearer() + " extra", 401},
        {"GET", "/health", "Bearer", 401},
        {"GET", "/health", "Bearer " + f.core().token + "0", 401},
        {"GET", "/health", "Basic " + f.core().token, 401},
        {"GET", "/health/", f.bearer(), 404},
        {"HEAD", "/health", f.bearer(), 404},
        {"POST", "/action?x=1", f.bearer(), 404},
        {"GET", "/action", f.bearer(), 404},
        {"GET", "/preview/", std::nullopt, 404},
        {"DELETE", "/anything", f.bearer(), 404},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        // An empty optional sends no header at all, which differs from sending one with a wrong
        // value.
        if (c.authorization)
            headers["authorization"] = *c.authorization;
        auto response = http_request(f.port(), c.method, c.target, headers);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
        if (c.method != "HEAD") {
            EXPECT_EQ(response.headers["content-type"], "application/json; charset=utf-8");
            EXPECT_EQ(response.headers["cache-control"], "no-store");
            EXPECT_EQ(response.headers["x-content-type-options"], "nosniff");
        }
    }
    auto health = http_request(f.port(), "GET", "/health", {{"Authorization", f.bearer()}});
    EXPECT_EQ(health.body, "{\"ok\":true}");
    auto refused = http_request(f.port(), "GET", "/health");
    EXPECT_EQ(refused.body, "{\"error\":\"Browser bridge authorization failed.\"}");
}

TEST(BrowserBroker, ActionsReachTheHandlerWithTheirSessionAndRoot)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    // The root is sent with a trailing dot component and must reach the handler as the plain
    // worktree path, so the comparison below also covers normalization.
    auto response = http_request(f.port(), "POST", "/action", {{"Authorization", f.bearer()}},
                                 action_body(SESSION, f.worktree / ".", ",\"selector\":\"#a\""));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "{\"message\":\"ok\"}");
    auto seen = f.handler->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].root, f.worktree);
    EXPECT_EQ(seen[0].session_id.hyphenated(), SESSION);
    EXPECT_EQ(seen[0].port, f.port());
    EXPECT_EQ(seen[0].preview_token, f.core().preview_token);
    // A session first seen through an HTTP action is unbound; only registration with the flag set
    // makes it bound.
    EXPECT_FALSE(seen[0].bound);
    // Session and root travel in fields of their own, so they are gone from the arguments and only
    // the action with its options is left.
    EXPECT_EQ(boost::json::serialize(seen[0].arguments), "{\"action\":\"snapshot\",\"selector\":\"#a\"}");

    // These three entries lie beside the real worktree: a second folder, a plain file and a link
    // to the worktree. They separate a root refused for what it is from one refused because the
    // session already belongs elsewhere.
    fs::create_directories(f.data / "worktrees" / "other");
    write_file(f.data / "worktrees" / "file.txt", "x");
    fs::create_directory_symlink(f.worktree, f.data / "worktrees" / "alias");
    struct Case {
        std::string body;
        int status;
    };
    // The order of checks shows in the status: a malformed body or session id gives 400, a root
    // that is not allowed gives 403. The first action above tied the session to its worktree, so
    // the other folder is refused although it exists. The data folder is tried with an unused id,
    // so that refusal cannot come from an earlier tie.
    const std::vector<Case> cases = {
        {"[1,2]", 400},
        {"null", 400},
        {"{not json", 400},
        {"{\"root\":\"/tmp\"}", 400},
        {action_body("6ba7b810-9dad-11d1-80b4-00c04fd430c8", f.worktree), 400},  // version 1
        {action_body(SESSION, f.data / "worktrees" / "file.txt"), 403},
        {action_body("16fd2706-8baf-433b-82eb-8c7fada847da", f.data), 403},  // not a managed worktree
        {action_body(SESSION, f.data / "worktrees" / "other"), 403},         // another root for the session
        {action_body(SESSION, f.data / "worktrees" / "alias"), 200},         // the same folder through a link
        {action_body(SESSION, fs::path(f.worktree.string() + "/")), 200},
    };
    for (const auto& c : cases) {
        auto answer = http_request(f.port(), "POST", "/action", {{"Authorization", f.bearer()}}, c.body);
        EXPECT_EQ(answer.status, c.status) << c.body;
    }
    // The reply is swapped only after the table has run, because its last two rows expect a
    // successful action.
    f.handler->set_reply(tl::unexpected(BrowserBrokerError::Internal));
    auto failed = http_request(f.port(), "POST", "/action", {{"Authorization", f.bearer()}},
                               action_body(SESSION, f.worktree));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "{\"error\":\"The browser action failed.\"}");
}

TEST(BrowserBroker, BodiesAboveTheLimitAreRefused)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    std::string base = action_body(SESSION, f.worktree, ",\"text\":\"\"");
    std::string exact = base;
    // The body ends in a quote and a brace, so two characters before the end is just inside the
    // empty text value. Padding there keeps the JSON valid while the whole body grows to exactly
    // 262,144 bytes, which is 256 KiB.
    exact.insert(exact.size() - 2, std::string(262'144 - base.size(), 'x'));
    ASSERT_EQ(exact.size(), 262'144u);
    EXPECT_EQ(http_request(f.port(), "POST", "/action", {{"Authorization", f.bearer()}}, exact).status, 200);
    std::string over = exact;
    // One more character makes 262,145 bytes. The JSON is still valid, so the size alone explains
    // the 413.
    over.insert(over.size() - 2, "x");
    EXPECT_EQ(http_request(f.port(), "POST", "/action", {{"Authorization", f.bearer()}}, over).status, 413);
}

// Any local process may connect without a token. Connections that never
// finish their head neither shut callers out, even when they fill every
// place, nor keep their place past the head's deadline.
TEST(BrowserBroker, SlowClientsWithoutATokenCannotShutCallersOut)
{
    // With 16 places and 40 silent connections, the callers below arrive when there are more
    // unfinished heads than places.
    BrokerHttpLimits few;
    few.max_connections = 16;
    struct Case {
        const char* what;
        BrokerHttpLimits limits;
        int silent;
    };
    const Case cases[] = {
        {"the usual room", {}, 200},
        {"every place taken", few, 40},
    };
    for (const auto& c : cases) {
        BrokerFixture f(c.limits);
        ASSERT_TRUE(f.broker);
        // Declared after the fixture and therefore destroyed before it. The connections stay open
        // for the whole case, which is what keeps the pressure on the broker.
        std::vector<std::unique_ptr<testing::RawConnection>> silent;
        for (int i = 0; i < c.silent; ++i) {
            silent.push_back(std::make_unique<testing::RawConnection>(f.port()));
            // The line ends the request line only. Without the blank line that closes a head, the
            // broker has to go on waiting.
            ASSERT_TRUE(silent.back()->send("GET /health HTTP/1.1\r\n")) << c.what;
        }
        for (int i = 0; i < 3; ++i) {
            auto health = http_request(f.port(), "GET", "/health", {{"Authorization", f.bearer()}});
            EXPECT_EQ(health.status, 200) << c.what;
        }
    }

    BrokerHttpLimits quick;
    // The header value is never finished, so the broker has to close the connection by its
    // deadline. Shortening that to 200 ms keeps it far below the 30 seconds the test is willing to
    // wait.
    quick.head_deadline = std::chrono::milliseconds(200);
    BrokerFixture f(quick);
    ASSERT_TRUE(f.broker);
    testing::RawConnection trickle(f.port());
    EXPECT_TRUE(trickle.trickle_until_closed("GET /health HTTP/1.1\r\nX-Pad: ", std::chrono::milliseconds(10),
                                             std::chrono::seconds(30)));
}

// A head over 16 KiB is answered 431, and a body that does not come in time
// fails its read: the request is answered 400 rather than dropped.
TEST(BrowserBroker, OversizedHeadsAndMissingBodiesAreAnswered)
{
    BrokerHttpLimits quick;
    quick.body_deadline = std::chrono::milliseconds(200);
    BrokerFixture f(quick);
    ASSERT_TRUE(f.broker);
    // The padding alone is 16,384 bytes; the request line, the header name and the line ends bring
    // the head to 16,417. There is no authorization header, and the expected answer is still 431
    // and not 401.
    std::string big = "GET /health HTTP/1.1\r\nX-Pad: " + std::string(16 * 1024, 'p') + "\r\n\r\n";
    testing::RawConnection oversized(f.port());
    ASSERT_TRUE(oversized.send(big));
    auto refused = oversized.read(std::chrono::seconds(30), false);
    EXPECT_EQ(testing::RawConnection::status_of(refused), 431) << refused.substr(0, 200);
    EXPECT_TRUE(refused.ends_with(R"({"error":"request header fields too large"})")) << refused;

    testing::RawConnection waiting(f.port());
    // Announces 100 bytes but sends 9, then stays silent. The head is complete and authorized, so
    // what runs out is the time for the body.
    ASSERT_TRUE(waiting.send("POST /action HTTP/1.1\r\nAuthorization: " + f.bearer() +
                             "\r\nContent-Length: 100\r\n\r\n{\"action\""));
    auto answer = waiting.read(std::chrono::seconds(30), false);
    EXPECT_EQ(testing::RawConnection::status_of(answer), 400) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"The browser request was invalid."})")) << answer;
    // Neither request may get as far as the handler, since one has no acceptable head and the
    // other no complete body.
    EXPECT_TRUE(f.handler->seen().empty());
}

TEST(BrowserBroker, CurlSeesContinueAndTheBusyQueue)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    testing::TempDir out;
    write_file(out / "body.json", action_body(SESSION, f.worktree));
    auto curl = [&](const std::string& extra) {
        // Only the status code is printed, as the body goes to /dev/null. The Expect header makes
        // curl hold back the body until the broker sends an interim 100 answer or a short wait
        // ends, and the code printed is that of the final answer.
        std::string command = "curl -s -o /dev/null -w '%{http_code}' -H 'Authorization: " + f.bearer() +
                              "' -H 'Expect: 100-continue' --data-binary @" + (out / "body.json").string() + " " +
                              extra + " http://127.0.0.1:" + std::to_string(f.port()) + "/action";
        std::string code;
        FILE* pipe = ::popen(command.c_str(), "r");
        char buffer[64];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            code.append(buffer, n);
        ::pclose(pipe);
        return code;
    };
    EXPECT_EQ(curl(""), "200");

    // Four actions run and eight wait; of nine more requests exactly one
    // finds the queue full and is refused at once.
    f.handler->hold();
    // The length is taken from the same body that follows it. A mismatch would leave the broker
    // waiting for bytes or with some left over.
    std::string request = "POST /action HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: " + f.bearer() +
                          "\r\nContent-Length: " + std::to_string(action_body(SESSION, f.worktree).size()) +
                          "\r\n\r\n" + action_body(SESSION, f.worktree);
    std::vector<std::unique_ptr<testing::RawConnection>> running;
    for (int i = 0; i < 4; ++i) {
        running.push_back(std::make_unique<testing::RawConnection>(f.port()));
        ASSERT_TRUE(running.back()->send(request));
    }
    // The next requests may only go out once four actions are inside the handler. Otherwise one of
    // the first four could still hold a queue place, and the number refused would depend on
    // timing.
    ASSERT_TRUE(f.handler->wait_running(4));
    std::vector<std::unique_ptr<testing::RawConnection>> waiting;
    for (int i = 0; i < 9; ++i) {
        waiting.push_back(std::make_unique<testing::RawConnection>(f.port()));
        ASSERT_TRUE(waiting.back()->send(request));
    }
    int refused = 0;
    for (auto& connection : waiting) {
        // A queued request has nothing to read while the hold lasts, so each read is limited in
        // time and a connection without an answer simply does not count.
        auto answer = connection->read(std::chrono::milliseconds(300), true);
        if (testing::RawConnection::status_of(answer) == 429)
            ++refused;
    }
    // A refusal may still be on its way while the others wait.
    for (int attempt = 0; refused == 0 && attempt < 100; ++attempt)
        for (auto& connection : waiting)
            if (testing::RawConnection::status_of(connection->read(std::chrono::milliseconds(100), true)) == 429)
                ++refused;
    EXPECT_EQ(refused, 1);
    f.handler->release();
    int answered = 0;
    for (auto* group : {&running, &waiting})
        for (auto& connection : *group)
            if (testing::RawConnection::status_of(connection->read_header()) == 200)
                ++answered;
    // Four running and eight queued requests make 12. The thirteenth was answered 429 and is left
    // out of the count by the status check.
    EXPECT_EQ(answered, 12);
}

TEST(BrowserBroker, SessionsRegisterOnceAndCloseRunsTheCloseAction)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    auto id = *parse_uuid(SESSION);
    EXPECT_TRUE(register_browser_session(f.core(), id, f.worktree, true));
    // Registering again with the same root and flag succeeds, and a trailing slash still names the
    // same root. Changing either the flag or the root is refused.
    EXPECT_TRUE(register_browser_session(f.core(), id, fs::path(f.worktree.string() + "/"), true));
    EXPECT_EQ(register_browser_session(f.core(), id, f.worktree, false).error(), BrowserBrokerError::NotAllowed);
    EXPECT_EQ(register_browser_session(f.core(), id, f.data, true).error(), BrowserBrokerError::NotAllowed);

    // A bound session stays after a close action; an unbound one goes.
    auto close = action_body(SESSION, f.worktree);
    // Swaps the 8 letters of the action name in the finished body; the first match is the action
    // because that field comes first.
    close.replace(close.find("snapshot"), 8, "close");
    EXPECT_EQ(http_request(f.port(), "POST", "/action", {{"Authorization", f.bearer()}}, close).status, 200);
    EXPECT_EQ(f.core().sessions.lock()->size(), 1u);
    // Closing from inside the program removes even a bound session and runs a close action through
    // the handler. Together with the HTTP request above that makes two recorded actions.
    close_browser_session(f.core(), id);
    EXPECT_EQ(f.core().sessions.lock()->size(), 0u);
    auto seen = f.handler->seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(boost::json::serialize(seen[1].arguments), "{\"action\":\"close\"}");
    EXPECT_TRUE(seen[1].bound);

    // The id is unknown again by now, so this request creates an unbound session, which its own
    // close action then removes. The count ends at 0 where the bound session stayed at 1.
    EXPECT_EQ(http_request(f.port(), "POST", "/action", {{"Authorization", f.bearer()}}, close).status, 200);
    EXPECT_EQ(f.core().sessions.lock()->size(), 0u);

    // Fills the table with 512 fresh ids. The next registration is Busy, and an HTTP action for an
    // id not in the table gets 429 for the same reason. All ids share one worktree, so a root may
    // serve many sessions.
    for (int i = 0; i < 512; ++i)
        ASSERT_TRUE(register_browser_session(f.core(), *new_uuid_v4(), f.worktree, false));
    EXPECT_EQ(register_browser_session(f.core(), *new_uuid_v4(), f.worktree, false).error(), BrowserBrokerError::Busy);
    EXPECT_EQ(http_request(f.port(), "POST", "/action", {{"Authorization", f.bearer()}},
                           action_body(SESSION, f.worktree))
                  .status,
              429);
}

TEST(BrowserBroker, StateFileIsPrivateAndRemovedOnlyWhileItHoldsOurToken)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    fs::path state = f.data / "browser-broker.json";
    struct stat status {};
    ASSERT_EQ(::stat(state.c_str(), &status), 0);
    // The mask keeps the permission bits and drops the file type. Only the owner may read or
    // write, as the file holds both tokens.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    auto parsed = parse_broker_state(read_file(state));
    ASSERT_TRUE(parsed);
    // The whole text is compared, so the key order and the absence of blanks are fixed here as
    // well.
    EXPECT_EQ(read_file(state), "{\"previewToken\":\"" + f.core().preview_token + "\",\"port\":" +
                                    std::to_string(f.port()) + ",\"token\":\"" + f.core().token + "\"}");
    EXPECT_NE(f.core().token, f.core().preview_token);
    f.broker->stop();
    EXPECT_FALSE(fs::exists(state));
    // A second stop must do no harm; the fixture's destructor calls it once more.
    f.broker->stop();

    // A second broker's state file is left alone by the first one's stop.
    testing::BrokerFixture g;
    ASSERT_TRUE(g.broker);
    fs::path other = g.data / "browser-broker.json";
    std::string replaced = "{\"previewToken\":\"" + std::string(64, 'b') + "\",\"port\":1,\"token\":\"" +
                           std::string(64, 'c') + "\"}";
    // The new content has the same keys but other tokens, so the stop has to read the file and
    // compare before it removes anything.
    write_file(other, replaced);
    g.broker->stop();
    EXPECT_EQ(read_file(other), replaced);
}

TEST(BrowserBroker, UnsafeStateTargetsFailTheStart)
{
    testing::TempDir dir;
    fs::path data = fs::canonical(dir.path());
    auto handler = std::make_shared<testing::RecordingHandler>();
    write_file(data / "target.json", "{}");
    fs::create_symlink(data / "target.json", data / "browser-broker.json");
    EXPECT_EQ(BrowserBroker::start(data, handler).error(), BrowserBrokerError::StateFileFailed);
    // Removes the link and not its target. If it stayed, the next write would go through it and
    // the case would still be about a link.
    fs::remove(data / "browser-broker.json");
    write_file(data / "browser-broker.json", "{}");
    // Mode 0622 lets group and others write to the file, which is enough for the start to refuse
    // it although it is a regular file.
    fs::permissions(data / "browser-broker.json", fs::perms(0622));
    EXPECT_EQ(BrowserBroker::start(data, handler).error(), BrowserBrokerError::StateFileFailed);
    EXPECT_EQ(BrowserBroker::start(data / "missing", handler).error(), BrowserBrokerError::InvalidConfiguration);
}

}  // namespace
}  // namespace qm
