// The loopback redirect: a real listener on 127.0.0.1, driven by raw
// sockets (to send what a browser may send, favicon and preconnects
// included) and by curl as the browser.
#include "oauth/loopback_callback.h"

#include "process/process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <future>
#include <thread>

namespace qm::testing {
namespace {

// Tests the local listener that receives an OAuth redirect: start_loopback_server opens it, and
// await_oauth_callback answers requests until one with the expected state decides the flow or the
// deadline passes. The wait blocks, so where a test needs the answer it runs the wait through
// std::async, plays the browser on its own thread and then collects the result with get(). The
// pages and messages given by rules() are all different, so an outcome can be told by its text.
constexpr const char* STATE = "s-ok";
const std::string OK_PAGE = "<!doctype html><title>Plugin connected</title><p>ok</p>";
const std::string BAD_PAGE = "<!doctype html><title>Plugin connection failed</title><p>no</p>";

// Accepts 1 to 16 bytes, so the 17-character 0123456789abcdefX used below is one too long.
bool code_ok(std::string_view code) { return !code.empty() && code.size() <= 16; }

OAuthCallbackRules rules(std::chrono::milliseconds deadline = std::chrono::seconds(60))
{
    OAuthCallbackRules r;
    r.accepted_page = OK_PAGE;
    r.rejected_page = BAD_PAGE;
    r.timed_out = "timed out";
    r.unreadable = "unreadable";
    r.not_finished = "not finished";
    r.rejected = "rejected";
    r.address_invalid = "address invalid";
    r.code_acceptable = &code_ok;
    r.deadline = deadline;
    return r;
}

// The text after the colon still ends in a slash; stoi stops there, so "8123/" gives 8123.
int port_of(const OAuthLoopback& loopback)
{
    auto uri = loopback.redirect_uri().value();
    return std::stoi(uri.substr(std::string("http://127.0.0.1:").size()));
}

UniqueFd connect_to(int port)
{
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // EXPECT rather than ASSERT, because a failing ASSERT does a plain return, which a function
    // with a return value cannot contain.
    EXPECT_EQ(::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return socket;
}

// Sends the text and reads the whole answer.
std::string exchange(int port, const std::string& request)
{
    auto socket = connect_to(port);
    ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    // recv gives 0 once the other side closes, so the loop ends when the server closes the
    // connection after its answer; one left open would block here.
    for (ssize_t got; (got = ::recv(socket.get(), buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(got));
    return answer;
}

// The target goes out as written, so a test can send broken escapes or repeated slashes that a
// client might tidy up; the blank line ends the request.
std::string get(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

TEST(OAuthLoopbackTest, RedirectUrisNameTheSystemsPort)
{
    auto first = start_loopback_server();
    auto second = start_loopback_server();
    ASSERT_TRUE(first && second);
    auto a = first->redirect_uri().value();
    auto b = second->redirect_uri().value();
    EXPECT_TRUE(a.starts_with("http://127.0.0.1:") && a.ends_with("/")) << a;
    EXPECT_NE(a, b);
    EXPECT_GT(port_of(*first), 0);
}

struct Case {
    const char* target;
    bool accepted;
};

// Compared as a text prefix, so the order and spelling of the headers count. It stops before the
// value of Content-Length, as that depends on the page.
const std::string PAGE_HEADERS = "content-type: text/html; charset=utf-8\r\n"
                                 "cache-control: no-store\r\n"
                                 "referrer-policy: no-referrer\r\n"
                                 "x-content-type-options: nosniff\r\n"
                                 "content-security-policy: default-src 'none'; style-src 'unsafe-inline'; "
                                 "frame-ancestors 'none'; base-uri 'none'\r\n"
                                 "Content-Length: ";

bool is_rejected_page(const std::string& answer)
{
    return answer.starts_with("HTTP/1.1 400 Bad Request\r\n" + PAGE_HEADERS) && answer.ends_with("\r\n\r\n" + BAD_PAGE);
}

TEST(OAuthLoopbackTest, TheFirstRequestWithTheStateDecidesByPathAndCode)
{
    const Case cases[] = {
        {"/?code=abc&state=s-ok", true},
        {"/cb?state=s-ok&code=abc", false},  // only the redirect URI's own path
        {"/elsewhere/path?state=s-ok&code=abc", false},
        {"//?state=s-ok&code=abc", false},
        {"/%2F?state=s-ok&code=abc", false},
        {"/?state=s-ok&state=wrong&code=abc", true},              // the first state counts
        {"/?state=s-ok&code=0123456789abcdefX&code=abc", false},  // the first code counts
        {"/?state=s-ok&code=abc&code=0123456789abcdefX", true},
        {"/?state=s-ok", false},                         // no code
        {"/?state=s-ok&error=access_denied", false},     // the user refused
        {"/?state=s-ok&code=0123456789abcdefX", false},  // the code rule
        {"/?state=s%2Dok&code=a+b", true},               // form decoding
    };
    for (const auto& c : cases) {
        // A deciding request ends the wait, so every case gets its own listener.
        auto loopback = start_loopback_server();
        ASSERT_TRUE(loopback);
        // launch::async is needed: a deferred task would start only at get(), after exchange,
        // which would wait for an answer nobody sends. The lambda uses loopback by reference, so
        // the result is collected before loopback goes out of scope.
        auto waited = std::async(std::launch::async, [&] { return await_oauth_callback(*loopback, STATE, rules()); });
        auto answer = exchange(port_of(*loopback), get(c.target));
        auto result = waited.get();
        EXPECT_EQ(result.has_value(), c.accepted) << c.target;
        if (c.accepted) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n" + PAGE_HEADERS)) << answer;
            EXPECT_TRUE(answer.ends_with("\r\n\r\n" + OK_PAGE));
            // The last target shows the decoding: s%2Dok matches s-ok and a+b arrives as "a b".
            // The std::string makes this compare contents instead of pointers.
            EXPECT_EQ(result->code, c.target == std::string("/?state=s%2Dok&code=a+b") ? "a b" : "abc");
            EXPECT_EQ(result->redirect_uri, loopback->redirect_uri());
        } else {
            // Even a wrong path ends the flow here, because the state was right.
            EXPECT_EQ(result.error(), "rejected") << c.target;
            EXPECT_TRUE(is_rejected_page(answer)) << answer;
        }
    }
}

// Anyone on this machine can reach the listener: requests without the
// flow's state are answered and the wait goes on to the real redirect.
TEST(OAuthLoopbackTest, RequestsWithoutTheStateAreAnsweredAndDecideNothing)
{
    const char* foreign[] = {
        "/?code=x&state=wrong",
        "/?state=wrong&state=s-ok&code=abc",  // the first state counts
        "/?state=s-oK&code=abc",              // last character differs
        "/?state=s-okk&code=abc",             // one character more
        "/?code=abc",                         // no state
        "/favicon.ico",
    };
    auto loopback = start_loopback_server();
    ASSERT_TRUE(loopback);
    auto waited = std::async(std::launch::async, [&] { return await_oauth_callback(*loopback, STATE, rules()); });
    for (const char* target : foreign)
        EXPECT_TRUE(is_rejected_page(exchange(port_of(*loopback), get(target)))) << target;
    // %zz is not a valid escape, so although the state is right the request gets an empty 500 and
    // the wait goes on, as the check of the future shows.
    auto unreadable = exchange(port_of(*loopback), get("/%zz?state=s-ok&code=abc"));
    EXPECT_TRUE(unreadable.starts_with("HTTP/1.1 500 ")) << unreadable;
    EXPECT_TRUE(unreadable.ends_with("Content-Length: 0\r\nConnection: close\r\n\r\n")) << unreadable;
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    auto answer = exchange(port_of(*loopback), get("/?state=s-ok&code=abc"));
    auto result = waited.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->code, "abc");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

// A browser that is gone before the page is sent: the flow fails with its
// message, or goes on when its rules ignore a page that could not be sent.
TEST(OAuthLoopbackTest, APageThatCannotBeSentFailsOnlyWhereTheRulesSaySo)
{
    for (bool ignored : {false, true}) {
        auto loopback = start_loopback_server();
        ASSERT_TRUE(loopback);
        auto with = rules();
        if (ignored)
            with.not_finished = std::nullopt;
        // A reset connection: the request arrives, the answer cannot be sent.
        auto socket = connect_to(port_of(*loopback));
        auto request = get("/?state=s-ok&code=abc");
        // Lingering on with a time of 0 makes close drop the connection with a reset instead of an
        // orderly end.
        linger reset{1, 0};
        ::setsockopt(socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::send(socket.get(), request.data(), request.size(), MSG_NOSIGNAL);
        // Closing comes after the send and before the wait, so the client is already gone when the
        // answer is due; with nothing to read, the wait can run on this thread.
        socket.reset();
        auto result = await_oauth_callback(*loopback, STATE, with);
        if (ignored) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_EQ(result->code, "abc");
        } else {
            EXPECT_EQ(result.error(), "not finished");
        }
    }
}

TEST(OAuthLoopbackTest, ABrowserFollowsTheRedirectAndTheListenerIsGoneAfterwards)
{
    TempDir temp;
    std::string uri;
    {
        auto loopback = start_loopback_server();
        ASSERT_TRUE(loopback);
        uri = loopback->redirect_uri().value();
        // An idle preconnect that never sends a request does not decide.
        auto idle = connect_to(port_of(*loopback));
        // The idle connection is opened before curl runs, so the listener has to get past it to
        // reach the real request.
        auto waited = std::async(std::launch::async, [&] { return await_oauth_callback(*loopback, STATE, rules()); });
        auto curl = run_process("curl", {"-sS", "-o", "-", "-w", "\n%{http_code}", uri + "?state=s-ok&code=c0de"},
                                process_request_new(temp.path()), new_cancel_flag());
        auto result = waited.get();
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->code, "c0de");
        ASSERT_TRUE(curl);
        EXPECT_EQ(curl->stdout_text, OK_PAGE + "\n200");
    }
    // curl exits with 0 for any HTTP answer, even an error status, unless told otherwise, so this
    // check turns on whether anything answers at all.
    auto again = run_process("curl", {"-sS", "-o", "/dev/null", uri}, process_request_new(temp.path()),
                             new_cancel_flag());
    EXPECT_FALSE(again && again->exit_code == 0);  // connection refused: no listener any more
}

TEST(OAuthLoopbackTest, NothingBeforeTheDeadlineTimesOut)
{
    auto loopback = start_loopback_server();
    ASSERT_TRUE(loopback);
    // No one connects, so the wait runs on this thread and returns by itself after 700
    // milliseconds.
    auto result = await_oauth_callback(*loopback, STATE, rules(std::chrono::milliseconds(700)));
    EXPECT_EQ(result.error(), "timed out");
}

}  // namespace
}  // namespace qm::testing
