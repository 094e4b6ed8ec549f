/*
 * Drives the probe client against a fake agent whose answer is a shell snippet, and checks which
 * message a session takes as its response, what ends the reading and what stopping cleans up. The
 * fixture installs the fake, stores the snippet and starts the program; a test then sends a
 * request and looks at the value, where an empty optional means that no usable response came. PATH
 * holds only the fakes' folder, so the snippets use shell builtins and full paths such as
 * /bin/sleep.
 */
#include "agents/agent_probe.h"

#include "agents/catalog_fixture.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

namespace qm {
namespace {

using namespace qm::testing;
using namespace std::chrono_literals;

class ProbeSession : public ::testing::Test {
protected:
    // Starts the fake as "codex app-server" (lines) or "copilot --stdio"
    // (Content-Length), answering its first message with `reply`.
    AgentProbe start(ProbeFraming framing, const std::string& reply, std::chrono::milliseconds deadline = 25s)
    {
        bool framed = framing == ProbeFraming::content_length;
        std::string program = framed ? "copilot" : "codex";
        // Creating the link throws if it already exists, so a test that starts the same program
        // again must first remove it from bin().
        auto path = agents_.install(program);
        agents_.answer(program + ".reply.1", reply);
        ProfileCommand command{path.string(), {framed ? "--stdio" : "app-server"}, {}};
        return start_agent_probe(command, agents_.root(), framing, deadline);
    }

    std::optional<boost::json::value> ask(AgentProbeSession& session)
    {
        return send_probe_request(session, 1, "initialize", boost::json::object{});
    }

    // Outlives the sessions, which are locals of the test bodies, so the folder and the
    // environment stay in place until they are gone.
    FakeAgents agents_;
};

// A shell line printing a Content-Length message with the given header name.
std::string framed_reply(const std::string& body, const std::string& header = "Content-Length: ")
{
    // The length covers the body alone: {"id":1,"result":1} gives 19. The body is passed to printf
    // as an argument, so its own percent signs and backslashes are not expanded. It must hold no
    // single quote, which would end the shell's quoting.
    return "printf '" + header + std::to_string(body.size()) + "\\r\\n\\r\\n%s' '" + body + "'\n";
}

TEST_F(ProbeSession, MatchesTheResponseAfterBannersAndOtherIds)
{
    // Four decoys come first: a banner that is no JSON, the id as a string, the id as a
    // floating-point number, and a message with no id. Taking either wrong id would give 0 instead
    // of the object.
    auto session = start(ProbeFraming::lines,
                         R"(printf 'Starting codex...\n{"id":"1","result":0}\n{"id":1.0,"result":0}\n)"
                         R"({"method":"note"}\n{"jsonrpc":"2.0","id":1,"result":{"ok":true}}\n')");
    ASSERT_TRUE(session);
    auto result = ask(*session);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, boost::json::parse(R"({"ok":true})"));
    EXPECT_EQ(read_file(agents_.catalog() / "codex.received"),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
              "\n");
}

TEST_F(ProbeSession, ManyMessagesBeforeTheResponseWaitForRoomInTheChannel)
{
    auto session = start(ProbeFraming::lines, "for i in {1..40}; do printf '{\"method\":\"n\",\"i\":%d}\\n' $i; done\n"
                                              "printf '{\"id\":1,\"result\":\"last\"}\\n'\n");
    ASSERT_TRUE(session);
    EXPECT_EQ(ask(*session), boost::json::value("last"));
}

TEST_F(ProbeSession, AResponseWithoutResultIsNull)
{
    // A matching id is enough to end the wait. The caller gets a JSON null, which is distinct from
    // the empty optional of no response.
    auto session = start(ProbeFraming::lines, R"(printf '{"id":1,"error":{"code":-1}}\n')");
    ASSERT_TRUE(session);
    EXPECT_EQ(ask(*session), boost::json::value(nullptr));
}

TEST_F(ProbeSession, ReadsContentLengthFramesInBothDirections)
{
    // Other headers are skipped, even when a bare line feed ends them, and the length header is
    // accepted in lower case.
    auto session = start(ProbeFraming::content_length,
                         "printf 'X-Other: 1\\n'\n" +
                             framed_reply(R"({"id":1,"result":"framed"})", "content-length: "));
    ASSERT_TRUE(session);
    EXPECT_EQ(ask(*session), boost::json::value("framed"));
}

TEST_F(ProbeSession, AMalformedFrameOrAnOverrunEndsTheReading)
{
    const std::string body = R"({"id":1,"result":1})";
    const std::string pad_line = "printf -v pad '%*s' 1048576 ''\n";
    // The bad headers are a space before the colon, a length one byte over 4 MiB (4194304), a zero
    // length and a header line of over 9000 bytes. In the last case each body has 1048576 + 8 =
    // 1048584 bytes, so three fit and the fourth brings the sum to 4194336. From the second case
    // on a valid response follows, which must not be reached.
    const std::string cases[] = {
        framed_reply(body, "Content-Length : "),
        "printf 'Content-Length: 4194305\r\n\r\n'\n" + framed_reply(body),
        "printf 'Content-Length: 0\\r\\n\\r\\n'\n" + framed_reply(body),
        "printf -v pad '%*s' 9000 ''\nprintf 'X-Pad: %s\\r\\n' \"$pad\"\n" + framed_reply(body),
        // More than 4 MiB in all: the frame that crosses the budget is dropped.
        pad_line + "for i in 1 2 3 4; do printf 'Content-Length: 1048584\\r\\n\\r\\n{\"p\":\"%s\"}' \"$pad\"; done\n" +
            framed_reply(body),
    };
    for (const auto& reply : cases) {
        auto session = start(ProbeFraming::content_length, reply);
        ASSERT_TRUE(session);
        EXPECT_FALSE(ask(*session)) << reply;
        std::filesystem::remove(agents_.bin() / "copilot");
    }
    // The same limit for lines: one line of 4194310 bytes, then four that pass 4 MiB only
    // together.
    const std::string line_cases[] = {
        "printf -v pad '%*s' 4194310 ''\nprintf '%s\\n' \"$pad\"\nprintf '" + body + "\\n'\n",
        pad_line + "for i in 1 2 3 4; do printf '{\"p\":\"%s\"}\\n' \"$pad\"; done\nprintf '" + body + "\\n'\n",
    };
    for (const auto& reply : line_cases) {
        auto session = start(ProbeFraming::lines, reply);
        ASSERT_TRUE(session);
        EXPECT_FALSE(ask(*session));
        std::filesystem::remove(agents_.bin() / "codex");
    }
}

TEST_F(ProbeSession, ControlResponsesMatchTheirRequestIdAndSubtype)
{
    // The first response succeeds for another request and must be passed over. What comes back is
    // the inner response object, without its envelope.
    auto session =
        start(ProbeFraming::lines,
              R"(printf '{"type":"control_response","response":{"request_id":"other","subtype":"success"}}\n)"
              R"({"type":"control_response","response":{"request_id":"models","subtype":"success",)"
              R"("response":{"models":[]}}}\n')");
    ASSERT_TRUE(session);
    ASSERT_TRUE(write_probe_message(*session, boost::json::object{{"type", "control_request"}}));
    auto response = await_probe_response(*session, boost::json::value("models"), ProbeMatch::control);
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, boost::json::parse(R"({"models":[]})"));
    std::filesystem::remove(agents_.bin() / "codex");

    // The request id matches here, so the error subtype alone makes the result empty.
    session = start(ProbeFraming::lines, R"(printf '{"type":"control_response","response":{"request_id":"models",)"
                                         R"("subtype":"error"}}\n')");
    ASSERT_TRUE(write_probe_message(*session, boost::json::object{{"type", "control_request"}}));
    EXPECT_FALSE(await_probe_response(*session, boost::json::value("models"), ProbeMatch::control));
}

TEST_F(ProbeSession, GivesUpAtTheDeadlineOrWhenTheProgramEnds)
{
    auto late = start(ProbeFraming::lines, "/bin/sleep 30\nprintf '{\"id\":1,\"result\":1}\\n'\n", 200ms);
    ASSERT_TRUE(late);
    EXPECT_FALSE(ask(*late));
    stop_agent_probe(std::move(late));
    std::filesystem::remove(agents_.bin() / "codex");

    // With the full deadline: only the end of the output can end this wait.
    auto gone = start(ProbeFraming::lines, "exit 0\n");
    ASSERT_TRUE(gone);
    EXPECT_FALSE(ask(*gone));
    EXPECT_FALSE(ask(*gone));
}

TEST_F(ProbeSession, RunsWithoutClaudeCodeMarkerAndKillsItsGroupAtTheEnd)
{
    ::setenv("CLAUDECODE", "1", 1);
    ::setenv("NO_COLOR", "0", 1);
    // The child must see NO_COLOR as 1 although the test sets 0. The form ${CLAUDECODE-unset}
    // prints unset only if the variable is missing; an empty one would print nothing. $! is the
    // process id of the sleep.
    auto session = start(ProbeFraming::lines,
                         "/bin/sleep 60 &\n"
                         R"(printf '{"id":1,"result":{"noColor":"%s","marker":"%s","child":%d}}\n' )"
                         R"("$NO_COLOR" "${CLAUDECODE-unset}" "$!")"
                         "\n");
    ::unsetenv("CLAUDECODE");
    ::unsetenv("NO_COLOR");
    ASSERT_TRUE(session);
    auto result = ask(*session);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("noColor"), "1");
    EXPECT_EQ(result->at("marker"), "unset");
    auto child = static_cast<pid_t>(result->at("child").to_number<std::int64_t>());
    stop_agent_probe(std::move(session));

    // The grandchild shared the group and is gone (or a zombie about to be
    // reaped by its new parent).
    auto alive = [&] {
        // The line reads like 123 (sleep) S 1, and the name may itself hold parentheses, so the
        // state is taken two places after the last closing one. No file means no text, and so not
        // alive.
        std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
        std::string text;
        std::getline(stat, text);
        auto close = text.rfind(')');
        return !text.empty() && close != std::string::npos && text.substr(close + 2, 1) != "Z";
    };
    // Waits up to 500 x 10 ms = 5 s, far less than the 60 s after which the sleep would end by
    // itself.
    for (int i = 0; i < 500 && alive(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive());
}

TEST(ProbeIds, CompareByTypeAndValue)
{
    using boost::json::value;
    EXPECT_TRUE(probe_ids_equal(value(std::uint64_t{1}), value(std::int64_t{1})));
    EXPECT_FALSE(probe_ids_equal(value(std::uint64_t{1}), value(1.0)));
    EXPECT_FALSE(probe_ids_equal(value(std::uint64_t{1}), value("1")));
    // As 64-bit patterns these two are identical, so comparing after a plain cast would call them
    // equal.
    EXPECT_FALSE(probe_ids_equal(value(std::int64_t{-1}), value(std::uint64_t{18446744073709551615ull})));
    EXPECT_TRUE(probe_ids_equal(value("models"), value("models")));
    EXPECT_TRUE(probe_ids_equal(value(nullptr), value(nullptr)));
}

TEST(ProbeStart, AProgramThatCannotStartGivesNoSession)
{
    TempDir temp;
    // The first start names a missing program, the second a real program with a missing working
    // folder.
    EXPECT_FALSE(start_agent_probe({(temp / "missing").string(), {}, {}}, temp.path(), ProbeFraming::lines));
    EXPECT_FALSE(start_agent_probe({"/bin/sh", {}, {}}, temp / "no-such-folder", ProbeFraming::lines));
}

}  // namespace
}  // namespace qm
