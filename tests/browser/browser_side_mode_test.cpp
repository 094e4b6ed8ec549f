// The real executable in its browser tool-server side mode: raw lines piped
// in, and the official MCP SDK client over stdio.

#include "broker_fixture.h"
#include "support/app_process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::AppProcess;
using testing::BrokerFixture;

constexpr const char* SIDE_MODE_SESSION = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Runs the side mode with `input` on standard input (then closed) and
// returns what it wrote to standard output.
std::string run_side_mode(const std::string& input, const std::vector<std::string>& extra_arguments = {})
{
    int in[2];
    int out[2];
    // Close-on-exec drops the child's spare pipe ends when the program starts, while the copies
    // made by dup2 stay open. Without it the child would hold the writing end of its own input and
    // never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    std::string exe = AppProcess::executable().string();
    std::vector<std::string> arguments = {exe, "--quillmarrow-browser-mcp"};
    arguments.insert(arguments.end(), extra_arguments.begin(), extra_arguments.end());
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        // The argument list for execv must end in a null pointer. The other pointers refer to the
        // strings above, which stay unchanged until the call.
        argv.push_back(nullptr);
        ::execv(exe.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Writing runs beside the reading below. A pipe holds far less than the 2 MiB some tests send,
    // so if the parent wrote everything first, both processes could block on full pipes. Closing
    // the pipe afterwards tells the child that its input has ended.
    std::thread writer([&] {
        std::size_t written = 0;
        while (written < input.size()) {
            ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
            if (n <= 0)
                break;
            written += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    });
    std::string output;
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        // The read returns 0 once the last writing end is closed. The parent has already closed
        // its own copy, so that happens when the child ends.
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    // The thread uses the input and the pipe by reference, so it has to finish before this
    // function returns.
    writer.join();
    ::close(out[0]);
    // The wait collects the ended child. Its exit status is not part of the result, which is the
    // output alone.
    int status = 0;
    ::waitpid(child, &status, 0);
    return output;
}

std::string ping(const std::string& id) { return "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"method\":\"ping\"}"; }
// Replies carry their keys in this order and end in a line feed, whereas a ping has none, so each
// test chooses its own line ending.
std::string pong(const std::string& id) { return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n"; }

TEST(BrowserSideMode, AnswersInitializeOverPipedStandardInput)
{
    auto output = run_side_mode(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"codex","version":"0.171"}}})"
        "\n");
    ASSERT_FALSE(output.empty());
    ASSERT_EQ(output.back(), '\n');
    // Parsing accepts one JSON value followed by blanks, so a second reply in the output would
    // fail here.
    auto reply = boost::json::parse(output);
    EXPECT_EQ(reply.at("id"), 0);
    EXPECT_EQ(reply.at("result").at("protocolVersion"), "2025-06-18");
    EXPECT_EQ(reply.at("result").at("serverInfo").at("name"), "quillmarrow-browser");
    EXPECT_EQ(reply.at("result").at("capabilities"), boost::json::parse(R"({"tools":{"listChanged":false}})"));
}

TEST(BrowserSideMode, LinesAreReadByTheBrowserServersRules)
{
    // One line of exactly 1 MiB with its line feed is handled; a longer one
    // is skipped and the next line is handled as usual.
    std::string exact = ping("1");
    // The added text takes 20 bytes around the padding and the line feed takes 1, which gives the
    // 21. A ping of 40 bytes therefore gets 1,048,515 letters, and the line comes to 1,048,576
    // bytes.
    exact.insert(exact.size() - 1, ",\"params\":{\"pad\":\"" + std::string(1'048'576 - exact.size() - 21, 'p') + "\"}");
    ASSERT_EQ(exact.size() + 1, 1'048'576u);
    std::string over = exact;
    // Three characters before the end is just inside the padding's closing quote, so the longer
    // line is still valid JSON and only its length differs.
    over.insert(over.size() - 3, "p");
    // Replies are due for the ping of exact size, the one ending in a carriage return and the last
    // one, which has no line feed at all. The notification, the bytes that are not UTF-8, the text
    // that is not JSON and the array get no answer and do not stop the reading.
    std::string input = exact + "\n" + over + "\n" + ping("2") + "\r\n" +
                        R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" + "\xff\xfe not utf-8\n" +
                        "not json\n" + "[1]\n" + ping("3");
    EXPECT_EQ(run_side_mode(input), pong("1") + pong("2") + pong("3"));
}

TEST(BrowserSideMode, FurtherArgumentsEndTheProcessWithoutReading)
{
    // The ping is valid and would normally be answered, so the empty output comes from the
    // additional argument.
    EXPECT_EQ(run_side_mode(ping("1") + "\n", {"--other"}), "");
}

TEST(BrowserSideMode, TheMcpSdkClientListsAndCallsToolsThroughTheBroker)
{
    const char* home = std::getenv("HOME");
    const char* configured = std::getenv("QUILLMARROW_NPM_CACHE");
    // A configured cache folder wins over the one below home. A missing SDK fails the test instead
    // of skipping it.
    fs::path sdk = (configured ? fs::path(configured) : fs::path(home ? home : "/") / ".cache" / "quillmarrow-npm") /
                   "mcp-sdk" / "node_modules" / "@modelcontextprotocol" / "sdk";
    ASSERT_TRUE(fs::exists(sdk)) << "run ./scripts/setup-npm.sh";

    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    // The reply deliberately contains the worktree path and the preview token, so the check below
    // can show that both are replaced before the client sees the text.
    f.handler->set_reply(boost::json::value(
        boost::json::object{{"message", "Opened " + f.worktree.string() + " with " + f.core().preview_token}}));
    // The variables are set for this one command and leave the test's own environment alone. The
    // state file supplies the running broker's port and token.
    std::string command = "QM_MCP_SDK_DIR='" + sdk.string() + "' QUILLMARROW_BROWSER_STATE_FILE='" +
                          (f.data / "browser-broker.json").string() +
                          "' QUILLMARROW_BROWSER_SESSION=" + SIDE_MODE_SESSION + " QUILLMARROW_BROWSER_ROOT='" +
                          f.worktree.string() + "' node " + QM_TEST_FIXTURES_DIR + "/browser/mcp_browser_client.mjs '" +
                          AppProcess::executable().string() + "' browser_open '{\"target\":\"preview\"}'";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    ::pclose(pipe);
    auto answer = boost::json::parse(output);
    ASSERT_FALSE(answer.as_object().contains("error")) << output;
    EXPECT_EQ(answer.at("tools").as_array().size(), 12u);
    EXPECT_EQ(answer.at("tools").at(0), "browser_open");
    EXPECT_EQ(answer.at("result").at("content").at(0).at("text"), "Opened [redacted] with [redacted]");
    auto seen = f.handler->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].session_id.hyphenated(), SIDE_MODE_SESSION);
    EXPECT_EQ(seen[0].root, f.worktree);
    // The tool name browser_open arrives as the action open, and the preview target adds no
    // argument of its own.
    EXPECT_EQ(boost::json::serialize(seen[0].arguments), R"({"action":"open"})");
}

}  // namespace
}  // namespace qm
