// The Pi extension module as the application writes it, run by Node inside
// a stand-in of Pi against real tool servers made with the MCP SDK (stdio,
// and Streamable HTTP with event streams). Skipped when Node or the SDK
// (scripts/setup-npm.sh) is not installed.
#include "agent_launch/mcp_config_files.h"
#include "agent_launch/pi_extension.h"

#include "support/missing_tool.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace qm {
namespace {

using namespace qm::testing;
namespace fs = std::filesystem;

// Both tests launch with this session id. Its third group starts with 4 and its fourth with 8, the
// form of a version 4 UUID.
const std::string PI_SESSION = "3b241101-e2bb-4255-8caf-4136c566a962";

// An empty optional means the pipe could not be opened, and status then keeps its old value.
// Otherwise status is the raw result of pclose, which is 0 only for a normal exit with code 0.
// Only standard output is captured, so a caller that wants the errors adds 2>&1 to the command.
std::optional<std::string> run_output(const std::string& command, int& status)
{
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string output;
    std::array<char, 4096> buffer;
    // Reading until fread returns 0 drains the pipe before pclose waits, so a child with much to
    // print is not left blocked on a full pipe.
    while (auto got = std::fread(buffer.data(), 1, buffer.size(), pipe))
        output.append(buffer.data(), got);
    status = ::pclose(pipe);
    return output;
}

std::string node_path()
{
    int status = 0;
    auto found = run_output("command -v node 2>/dev/null", status);
    if (!found || status != 0)
        return {};
    // The shell ends its answer with a newline, which would otherwise become part of the path once
    // that is quoted as one word.
    while (!found->empty() && (found->back() == '\n' || found->back() == '\r'))
        found->pop_back();
    return *found;
}

fs::path mcp_sdk_directory()
{
    // The configured folder wins. Without it the cache below HOME is used, and without HOME the
    // path starts at the root folder, so no null pointer reaches fs::path.
    const char* configured = std::getenv("QUILLMARROW_NPM_DIR");
    const char* home = std::getenv("HOME");
    fs::path base = configured ? fs::path(configured) : fs::path(home ? home : "/") / ".cache" / "quillmarrow-npm";
    return base / "mcp-sdk" / "node_modules" / "@modelcontextprotocol" / "sdk";
}

int free_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zero initialization leaves the port at 0, which asks the kernel to choose an unused one.
    // getsockname then reads the choice back, and the socket is closed so that a server can bind
    // that number.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string shell_quoted(const std::string& text)
{
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote added and the text reopened: it's becomes 'it'\''s'.
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

TEST(PiExtension, TheModuleIsOneValidScriptWithOnePlaceholder)
{
    auto script = pi_browser_extension_script();
    auto first = script.find(PI_CONFIGURATION_PLACEHOLDER);
    // This has to stop the test: npos + 1 wraps to 0, and the next search would start again from
    // the beginning.
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(script.find(PI_CONFIGURATION_PLACEHOLDER, first + 1), std::string_view::npos);
    EXPECT_LE(script.size(), PI_SCRIPT_ALLOWANCE);

    PluginMcpServer server{"qm_docs", "stdio", {"--serve"}, "/usr/bin/docs", std::nullopt, "VAR", "token", true};
    BrowserMcpLaunch launch{"/opt/qm/quillmarrow", "/data/browser-broker.json", PI_SESSION, "/work/tree", {server}};
    auto configuration = pi_extension_configuration(launch);
    ASSERT_TRUE(configuration);
    auto value = boost::json::parse(*configuration).as_object();
    std::vector<std::string> keys;
    for (const auto& member : value)
        keys.emplace_back(member.key());
    // Boost.JSON objects iterate in insertion order, so this fixes the order in which the keys are
    // written as well as their names.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"args", "command", "env", "externalServers", "instructions", "root", "tools"}));
    EXPECT_EQ(value.at("tools").as_array().size(), 12u);
    // The length is counted in bytes, so an edit of the instruction text needs this number changed
    // too.
    EXPECT_EQ(value.at("instructions").as_string().size(), 754u);
    EXPECT_EQ(boost::json::serialize(value.at("externalServers")),
              R"([{"args":["--serve"],"autoApprove":true,"bearerEnvironment":"VAR","command":"/usr/bin/docs",)"
              R"("name":"qm_docs","transport":"stdio","url":null}])");
    // The server above has "token" as its bearer token. Only the variable name VAR may reach the
    // configuration, so the word must not occur anywhere in it.
    EXPECT_EQ(configuration->find("token"), std::string::npos);

    // Too many connectors for one configuration text: no module.
    launch.servers.assign(400, server);
    EXPECT_FALSE(pi_browser_extension_module(launch));
}

TEST(PiExtension, ListsAndCallsToolsOfRealServersInsidePi)
{
    auto node = node_path();
    auto sdk = mcp_sdk_directory();
    if (node.empty() || !fs::exists(sdk / "package.json"))
        QM_SKIP_FOR_MISSING_TOOL() << "Node or the MCP SDK is not installed (scripts/setup-npm.sh)";
    const fs::path fixtures = fs::path(QM_TEST_FIXTURES_DIR) / "agents" / "pi";
    TempDir temp;
    const auto root = fs::canonical(temp.path());
    // The browser tool server of the launch: the SDK server behind a script,
    // given the browser switch like the application would be.
    const auto browser = root / "browser-server.sh";
    // exec replaces the shell with Node, which then owns the script's standard input and output
    // directly, and "$@" hands on the arguments of the launch.
    write_file(browser, "#!/bin/sh\nexec " + shell_quoted(node) + " " +
                            shell_quoted((fixtures / "mcp_tool_server.mjs").string()) + " stdio \"$@\"\n");
    ::chmod(browser.c_str(), 0700);
    const int port = free_port();
    const std::string token = "test-token-" + std::to_string(::getpid());

    PluginMcpServer stdio{"qm_stdio",   "stdio",      {(fixtures / "mcp_tool_server.mjs").string(), "stdio"},
                          node,         std::nullopt, std::nullopt,
                          std::nullopt, false};
    PluginMcpServer remote{
        "qm_http",        "http", {},  std::nullopt, "http://127.0.0.1:" + std::to_string(port) + "/mcp",
        "QM_TEST_BEARER", token,  true};
    auto launch = new_browser_mcp_launch(browser.string(), (root / "browser-broker.json").string(), PI_SESSION,
                                         root.string());
    ASSERT_TRUE(launch);
    launch->servers = {stdio, remote};
    auto config = write_project_mcp_configs(AgentKind::pi, *launch);
    ASSERT_TRUE(config);
    // The second argument is the path of the written module, read here and passed to the harness
    // below, so the count is checked before it is indexed.
    ASSERT_EQ(config->arguments.size(), 2u);
    EXPECT_EQ(read_file(config->arguments[1]).find(token), std::string::npos);

    int status = 0;
    auto output = run_output("QM_MCP_SDK_DIR=" + shell_quoted(sdk.string()) + " " + shell_quoted(node) + " " +
                                 shell_quoted((fixtures / "pi_harness.mjs").string()) + " " +
                                 shell_quoted(config->arguments[1]) + " " + std::to_string(port) + " " +
                                 shell_quoted(token) + " 2>&1",
                             status);
    ASSERT_TRUE(output);
    EXPECT_EQ(status, 0) << *output;
    // Success needs both the exit code and this marker, so a harness that ends early with code 0
    // still fails.
    EXPECT_NE(output->find("PI EXTENSION OK"), std::string::npos) << *output;
}

}  // namespace
}  // namespace qm
