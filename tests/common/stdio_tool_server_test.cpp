// The shared stdio request loop under each server's reading rules.

#include "common/stdio_tool_server.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

// Serves `input` (then end of input) and returns what was written.
std::string serve(const std::string& input, const StdioServerRules& rules)
{
    // Two pipes stand in for standard input and output: in carries requests to the server, out
    // carries replies back, and index 0 is the reading end of each.
    int in[2];
    int out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Writing and reading have threads of their own because a pipe holds a limited amount. With
    // inputs of over a megabyte, a single thread would block in write before the server had
    // started to read.
    std::thread writer([&] {
        std::size_t written = 0;
        while (written < input.size()) {
            // A write may take part of the data, so the loop goes on from the count reached.
            // Closing in[1] afterwards is what gives the server its end of input.
            ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    });
    std::string output;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        // read returns 0 once the last writing end of the pipe is closed, which happens after the
        // server loop has returned.
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<std::size_t>(n));
    });
    // The server loop runs on the calling thread until its input ends or a rule stops it. The
    // handler echoes the id as the result, so a reply shows which request it answers.
    run_stdio_tool_server(in[0], out[1], rules, [](const boost::json::object& request) -> std::optional<StdioReply> {
        if (request.contains("method") && request.at("method") == "silent")
            return std::nullopt;
        // The id is read without a check, so the handler counts on the loop to drop requests that
        // have none; a case below expects no reply to such a line.
        return StdioReply{jsonrpc_result_reply(request.at("id"), request.at("id"))};
    });
    ::close(in[0]);
    ::close(out[1]);
    // The server's ends are closed before the joins: a writer blocked on a full pipe would
    // otherwise wait for ever once the server stopped early, and the reader would never see its
    // end.
    writer.join();
    reader.join();
    ::close(out[0]);
    return output;
}

TEST(StdioToolServer, EachServersReadingRulesHold)
{
    using Rules = StdioServerRules;
    // The three rule sets differ in line limit, in whether a bad line is skipped or ends the
    // server, in trimming, and in what a failed write does. No case here makes a write fail.
    Rules personal{64'000, Rules::LongLine::end_server, Rules::InvalidUtf8::skip, Rules::Trim::none,
                   Rules::WriteFailure::end_server};
    Rules browser{1'048'576, Rules::LongLine::skip, Rules::InvalidUtf8::skip, Rules::Trim::trailing_line_ends,
                  Rules::WriteFailure::ignore};
    Rules youtube{1'048'576, Rules::LongLine::skip, Rules::InvalidUtf8::end_server, Rules::Trim::white_space,
                  Rules::WriteFailure::ignore};
    auto request = [](int id) { return "{\"id\":" + std::to_string(id) + "}"; };
    // The members stand in byte order and one line feed ends each reply, since the comparison is
    // on the exact bytes.
    auto reply = [](int id) {
        return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":" + std::to_string(id) + "}\n";
    };
    // This line is 70,015 bytes: above the 64,000 limit and below 1,048,576, so the same input
    // ends one server and is answered by another.
    std::string long_line = "{\"id\":9,\"x\":\"" + std::string(70'000, 'x') + "\"}";
    // At 1,100,015 bytes this one passes the larger limit as well.
    std::string longer_line = "{\"id\":9,\"x\":\"" + std::string(1'100'000, 'x') + "\"}";
    struct Case {
        std::string name;
        Rules rules;
        std::string input;
        std::string output;
    };
    // A request after the bad line tells skipping from ending: with skip, reply(2) follows, and
    // with end_server the output stops at reply(1). The bytes C3 28 are invalid because a two-byte
    // lead must be followed by a continuation byte.
    const std::vector<Case> cases = {
        {"long line ends the personal-agent server", personal, request(1) + "\n" + long_line + "\n" + request(2),
         reply(1)},
        {"the personal-agent server's long line is fine elsewhere", browser,
         request(1) + "\n" + long_line + "\n" + request(2), reply(1) + reply(9) + reply(2)},
        {"long line is skipped by the browser server", browser, request(1) + "\n" + longer_line + "\n" + request(2),
         reply(1) + reply(2)},
        {"invalid UTF-8 is skipped", browser, "\xc3\x28\n" + request(3), reply(3)},
        {"invalid UTF-8 ends the YouTube server", youtube, request(1) + "\n\xc3\x28\n" + request(2), reply(1)},
        {"white space around a line", youtube, "  " + request(4) + " \t\n", reply(4)},
        {"last line without a line feed", browser, request(5), reply(5)},
        {"no id, not an object, not JSON", browser, "{\"method\":\"x\"}\n[1]\nnope\n" + request(6), reply(6)},
        {"a handler's silence", browser, "{\"id\":1,\"method\":\"silent\"}\n" + request(7), reply(7)},
        {"empty input", browser, "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serve(c.input, c.rules), c.output) << c.name;
}

TEST(StdioToolServer, RepliesListMembersInByteOrder)
{
    EXPECT_EQ(jsonrpc_error_reply("a", -32601, "Unknown method"),
              R"({"error":{"code":-32601,"message":"Unknown method"},"id":"a","jsonrpc":"2.0"})");
    // The object is built with z before a, and the reply must still list a first, so nested
    // members are sorted too.
    EXPECT_EQ(jsonrpc_result_reply(1, boost::json::object{{"z", 1}, {"a", "é"}}),
              "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"a\":\"é\",\"z\":1}}");
    // The version is 65 characters, one over the limit of 64 passed below, so the default comes
    // back. Without an explicit limit the same text is returned whole, and null parameters also
    // give the default.
    boost::json::value params = {{"protocolVersion", std::string(65, 'v')}};
    EXPECT_EQ(mcp_protocol_version(&params, 64), "2024-11-05");
    EXPECT_EQ(mcp_protocol_version(&params), std::string(65, 'v'));
    EXPECT_EQ(mcp_protocol_version(nullptr), "2024-11-05");
}

}  // namespace
}  // namespace qm
