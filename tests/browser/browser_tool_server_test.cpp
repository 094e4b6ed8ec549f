// The browser tool server's requests, argument checks and bridge calls,
// against a real broker on 127.0.0.1 with a recording action handler.

#include "broker_fixture.h"
#include "browser/browser_tool_server.h"
#include "support/scoped_variable.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::BrokerFixture;
using testing::ScopedVariable;

constexpr const char* TOOL_SERVER_SESSION = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string reply_to(const std::string& line)
{
    auto reply = handle_browser_mcp_request(boost::json::parse(line).as_object());
    return reply ? reply->text : "";
}

std::string call(const std::string& tool, const std::string& arguments)
{
    return reply_to("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"" + tool +
                    "\",\"arguments\":" + arguments + "}}");
}

std::string error_reply(int code, const std::string& message, const std::string& id = "1")
{
    return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"},\"id\":" + id +
           ",\"jsonrpc\":\"2.0\"}";
}

TEST(BrowserToolServer, RequestsAreCheckedAndIdsEchoed)
{
    struct Case {
        std::string line;
        std::string reply;
    };
    std::string id256(256, 'i');
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})", R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"" + id256 + "\",\"method\":\"ping\"}",
         "{\"id\":\"" + id256 + "\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
        {"{\"jsonrpc\":\"2.0\",\"id\":\"" + id256 + "i\",\"method\":\"ping\"}",
         error_reply(-32600, "Invalid MCP request.", "\"" + id256 + "i\"")},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", error_reply(-32600, "Invalid MCP request.", "1.5E0")},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", error_reply(-32600, "Invalid MCP request.", "true")},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", error_reply(-32600, "Invalid MCP request.", "null")},
        {R"({"jsonrpc":"2.0","id":1,"method":"ping","extra":1})", error_reply(-32600, "Invalid MCP request.")},
        {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", error_reply(-32600, "Invalid MCP request.")},
        {R"({"jsonrpc":"2.0","id":1,"method":7})", error_reply(-32600, "Invalid MCP request.")},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", error_reply(-32601, "Unsupported MCP method.")},
    };
    for (const auto& c : cases) {
        std::string reply = reply_to(c.line);
        // Boost writes the double 1.5 in its own form; compare values there.
        if (c.line.find("1.5") != std::string::npos)
            EXPECT_EQ(boost::json::parse(reply),
                      boost::json::parse(
                          R"({"error":{"code":-32600,"message":"Invalid MCP request."},"id":1.5,"jsonrpc":"2.0"})"));
        else
            EXPECT_EQ(reply, c.reply) << c.line;
    }

    auto initialize = [](const std::string& params) {
        auto reply = boost::json::parse(reply_to(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}"));
        return std::string(reply.at("result").at("protocolVersion").as_string());
    };
    EXPECT_EQ(initialize(",\"params\":{\"protocolVersion\":\"2025-06-18\"}"), "2025-06-18");
    EXPECT_EQ(initialize(",\"params\":{\"protocolVersion\":\"" + std::string(64, 'v') + "\"}"), std::string(64, 'v'));
    EXPECT_EQ(initialize(",\"params\":{\"protocolVersion\":\"" + std::string(65, 'v') + "\"}"), "2024-11-05");
    EXPECT_EQ(initialize(",\"params\":{\"protocolVersion\":5}"), "2024-11-05");
    EXPECT_EQ(initialize(""), "2024-11-05");
    auto tools = boost::json::parse(reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    EXPECT_EQ(tools.at("result").at("tools").as_array().size(), 12u);
}

TEST(BrowserToolServer, ToolArgumentsAreCheckedBeforeAnythingIsSent)
{
    struct Case {
        std::string tool;
        std::string arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"browser_snapshot", R"({"target":"preview"})", "Invalid tool argument value."},
        {"browser_snapshot", "{}", "Missing required tool argument."},
        {"browser_snapshot", R"({"target":"current","x":1})", "Invalid tool arguments."},
        {"browser_snapshot", R"({"target":5})", "Invalid tool argument type."},
        {"browser_type", R"({"selector":"#a","text":""})", "Invalid tool argument value."},
        {"browser_type", "{\"selector\":\"#a\",\"text\":\"" + std::string(65537, 't') + "\"}",
         "Invalid tool argument value."},
        {"browser_key", "{\"key\":\"" + std::string(129, 'k') + "\"}", "Invalid tool argument value."},
        {"browser_resize", R"({"width":0,"height":100})", "Invalid viewport size."},
        {"browser_resize", R"({"width":3841,"height":100})", "Invalid viewport size."},
        {"browser_scroll", R"({"target":"current","x":20001})", "Invalid numeric tool argument."},
        {"browser_scroll", R"({"target":"current","x":"1"})", "Invalid numeric tool argument."},
        {"browser_wait", R"({"milliseconds":-1})", "Invalid wait duration."},
        {"browser_nothing", "{}", "Unknown Quillmarrow browser tool."},
        {"browser_open", "[]", "Invalid tool arguments."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.tool, c.arguments), error_reply(-32602, c.message)) << c.tool << " " << c.arguments;
    EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_close","x":1}})"),
              error_reply(-32602, "Invalid tool call."));
    EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{}}})"),
              error_reply(-32602, "Invalid tool name."));
    EXPECT_EQ(reply_to(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"browser_close","_meta":1}})"),
              error_reply(-32602, "Invalid tool metadata."));
}

TEST(BrowserToolServer, CallsReachTheBrokerWithTheEnvironmentsSessionAndComeBackRedacted)
{
    BrokerFixture f;
    ASSERT_TRUE(f.broker);
    std::string root_text = f.worktree.string() + "/";
    ScopedVariable state("QUILLMARROW_BROWSER_STATE_FILE", (f.data / "browser-broker.json").string());
    ScopedVariable session("QUILLMARROW_BROWSER_SESSION", std::string(TOOL_SERVER_SESSION));
    ScopedVariable root("QUILLMARROW_BROWSER_ROOT", root_text);

    std::string preview = "http://127.0.0.1:" + std::to_string(f.port()) + "/preview/" + TOOL_SERVER_SESSION + "/" +
                          f.core().preview_token + "/index.html";
    f.handler->set_reply(boost::json::value(boost::json::object{
        {"message", "root is " + root_text + " and token " + f.core().token},
        {"url", preview},
        {"title", "Home"},
        {"snapshot", boost::json::object{{"b", 1}, {"a", boost::json::array{true}}}},
        {"console", boost::json::array{boost::json::object{{"level", "log"}, {"args", boost::json::array{"hi"}}}}},
        {"imageBase64", "/9j/2Q=="},
    }));
    auto reply = boost::json::parse(call("browser_open", R"({"target":"http://localhost:5173/app"})"));
    const auto& content = reply.at("result").at("content").as_array();
    ASSERT_EQ(content.size(), 2u);
    EXPECT_EQ(content[0], boost::json::parse(R"({"type":"image","data":"/9j/2Q==","mimeType":"image/jpeg"})"));
    std::string text(content[1].at("text").as_string());
    EXPECT_EQ(text, "root is [redacted] and token [redacted]\n\nURL: http://127.0.0.1:" + std::to_string(f.port()) +
                        "/preview/" + TOOL_SERVER_SESSION +
                        "/[redacted]/index.html\n\nTitle: Home\n\n{\n  \"a\": [\n    true\n  ],\n"
                        "  \"b\": 1\n}\n\nConsole:\n{\"args\":[\"hi\"],\"level\":\"log\"}");
    EXPECT_EQ(reply.at("result").at("isError"), false);

    auto seen = f.handler->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].session_id.hyphenated(), TOOL_SERVER_SESSION);
    EXPECT_EQ(seen[0].root, f.worktree);
    EXPECT_EQ(boost::json::serialize(seen[0].arguments), R"({"url":"http://localhost:5173/app","action":"open"})");

    // target "preview" sends no url; replies that break the rules are refused.
    f.handler->set_reply(boost::json::value(boost::json::object{}));
    auto opened = boost::json::parse(call("browser_open", R"({"target":"preview"})"));
    EXPECT_EQ(opened.at("result").at("content").at(0).at("text"), "Browser action completed.");
    EXPECT_EQ(boost::json::serialize(f.handler->seen().back().arguments), R"({"action":"open"})");
    struct Case {
        boost::json::value reply;
        std::string message;
    };
    const std::vector<Case> refusals = {
        {boost::json::object{{"imageBase64", "iVBORw0KGgo="}}, "The browser bridge response was invalid."},
        {boost::json::object{{"other", 1}}, "The browser bridge response was invalid."},
        {boost::json::object{{"title", 5}}, "The browser bridge response was invalid."},
        {boost::json::object{{"error", "x"}}, "The browser bridge rejected the request."},
        {boost::json::array{}, "The browser bridge response was invalid."},
    };
    for (const auto& c : refusals) {
        f.handler->set_reply(c.reply);
        EXPECT_EQ(call("browser_close", R"({"target":"current"})"), error_reply(-32000, c.message));
    }
    f.handler->set_reply(tl::unexpected(BrowserBrokerError::Internal));
    EXPECT_EQ(call("browser_close", R"({"target":"current"})"),
              error_reply(-32000, "The browser bridge rejected the request."));

    // A broker that has gone leaves a state file naming a closed port.
    auto stale = testing::read_file(f.data / "browser-broker.json");
    f.broker->stop();
    testing::write_file(f.data / "browser-broker.json", stale);
    EXPECT_EQ(call("browser_close", R"({"target":"current"})"),
              error_reply(-32000, "The browser bridge is unavailable."));
    fs::remove(f.data / "browser-broker.json");
    EXPECT_EQ(call("browser_close", R"({"target":"current"})"),
              error_reply(-32000, "The Quillmarrow browser bridge is unavailable."));
}

}  // namespace
}  // namespace qm
