// The language-server commands over the bridge of the real executable, with
// a small fake server on PATH under the lua server's name.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::string json_string(const std::string& text) { return json::serialize(json::value(text)); }

// A world folder with the fake server on a private PATH and a workspace
// folder "ws" holding a.lua.
fs::path make_world(const TempDir& world)
{
    auto folder = fs::canonical(world.path());
    fs::create_directories(folder / "bin");
    fs::create_symlink(fs::path(QM_TEST_FIXTURES_DIR) / "lsp" / "fake-language-server",
                       folder / "bin" / "lua-language-server");
    write_file(folder / "ws" / "a.lua", "print(1)");
    return folder;
}

// Registers the folder "ws" as a workspace; its id.
std::string create_workspace(AppProcess& app, const fs::path& folder)
{
    auto created = app.call("phase_five_create_workspace",
                            R"({"request":{"name":"ws","path":)" + json_string((folder / "ws").string()) +
                                R"(,"terminals":["bash"],"initializeGit":false,"startWorkspace":false}})");
    EXPECT_EQ(created.first, 200) << json::serialize(created.second);
    return created.first == 200 ? std::string(created.second.at("workspace").at("id").as_string()) : std::string();
}

TEST(LspCommands, EveryCommandAnswersOverTheBridge)
{
    TempDir data;
    TempDir world;
    auto folder = make_world(world);
    AppProcess app(data.path(), {{"PATH", (folder / "bin").string() + ":/usr/bin:/bin"}, {"FAKE_LSP_MODE", "normal"}});
    ASSERT_TRUE(app.started());
    auto id = create_workspace(app, folder);
    ASSERT_FALSE(id.empty());
    Bridge bridge(app);
    auto document = [&](const std::string& text, int version) {
        return R"({"language":"lua","relativePath":"a.lua","workspaceId":)" + json_string(id) + R"(,"text":)" +
               json_string(text) + R"(,"version":)" + std::to_string(version) + "}";
    };

    auto capabilities = app.call("phase_four_lsp_capabilities", "{}");
    EXPECT_EQ(capabilities.first, 200);
    EXPECT_EQ(capabilities.second.at("languages").as_array().size(), 21u);

    auto opened = bridge.call("phase_four_lsp_open_document", document("print(1)", 1));
    ASSERT_EQ(opened.first, 200) << json::serialize(opened.second);
    std::string session(opened.second.at("sessionId").as_string());
    EXPECT_EQ(bridge.call("phase_four_lsp_change_document", document("a\nb", 2)).first, 200);
    auto polled = bridge.call("phase_four_lsp_poll", R"({"timeoutMs":5000,"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(polled.first, 200);
    EXPECT_FALSE(polled.second.at("events").as_array().empty());
    auto status = bridge.call("phase_four_lsp_status", R"({"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(status.second.at("sessions").as_array().size(), 1u);

    auto context = [&](const std::string& request_id) {
        return R"("workspaceId":)" + json_string(id) + R"(,"sessionId":)" + json_string(session) +
               R"(,"language":"lua","relativePath":"a.lua","documentVersion":2,"generation":1,"requestId":)" +
               json_string(request_id);
    };
    const std::pair<const char*, std::string> starts[] = {
        {"phase_four_lsp_start_hover", R"(,"position":{"line":0,"character":0})"},
        {"phase_four_lsp_start_completion", R"(,"position":{"line":0,"character":0})"},
        {"phase_four_lsp_start_definition", R"(,"position":{"line":0,"character":0})"},
        {"phase_four_lsp_start_references", R"(,"position":{"line":0,"character":0},"includeDeclaration":true)"},
        {"phase_four_lsp_start_rename", R"(,"position":{"line":0,"character":0},"newName":"b")"},
        {"phase_four_lsp_start_formatting", R"(,"tabSize":2,"insertSpaces":true)"},
        {"phase_four_lsp_start_code_actions",
         R"(,"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":1}},"contextCodes":null)"},
    };
    int n = 0;
    for (const auto& [command, keys] : starts) {
        auto request_id = "00000000-0000-4000-8000-00000000000" + std::to_string(++n);
        auto started = bridge.call(command, "{" + context(request_id) + keys + "}");
        EXPECT_EQ(started.first, 200) << command << json::serialize(started.second);
        EXPECT_EQ(started.second.at("status").as_string(), "running") << command;
    }
    auto hover = bridge.call("phase_four_lsp_poll_feature",
                             R"({"requestId":"00000000-0000-4000-8000-000000000001","sessionId":)" +
                                 json_string(session) + R"(,"timeoutMs":10000,"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(hover.second.at("result").at("contents").as_string(), "a");
    auto cancelled = bridge.call("phase_four_lsp_cancel_feature",
                                 R"({"requestId":"00000000-0000-4000-8000-000000000002","sessionId":)" +
                                     json_string(session) + R"(,"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(cancelled.second, json::value(true));
    auto cancel_rpc = bridge.call("phase_four_lsp_cancel_request", R"({"requestId":3,"sessionId":)" +
                                                                       json_string(session) + R"(,"workspaceId":)" +
                                                                       json_string(id) + "}");
    EXPECT_EQ(cancel_rpc.second, json::value(true));

    auto refused = bridge.call("phase_four_lsp_open_document", document("x", 0));
    EXPECT_EQ(refused.first, 400);
    EXPECT_EQ(refused.second, json::value("document content or version is invalid"));
    auto unknown_key = bridge.call("phase_four_lsp_status", R"({"workspaceId":"x","extra":1})");
    EXPECT_EQ(unknown_key.first, 400);
    auto install = bridge.call("phase_four_install_lsp_server", R"({"language":"java"})");
    EXPECT_EQ(install.second, json::value("This language server must be installed through its upstream toolchain."));

    auto closed = bridge.call("phase_four_lsp_close_document",
                              R"({"language":"lua","relativePath":"a.lua","workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(closed.second.at("state").as_string(), "stopped");
    auto stopped = bridge.call("phase_four_lsp_stop_workspace_server", R"({"workspaceId":)" + json_string(id) + "}");
    EXPECT_EQ(stopped.second, json::value(false));
}

}  // namespace
}  // namespace qm::testing

namespace qm::testing {
namespace {

bool process_gone(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("State:"))
            return line.find('Z') != std::string::npos;
    return true;
}

TEST(LspCommands, QuittingEndsEveryLanguageServer)
{
    TempDir data;
    TempDir world;
    auto folder = make_world(world);
    auto pids = folder / "pids";
    AppProcess app(data.path(),
                   {{"PATH", (folder / "bin").string() + ":/usr/bin:/bin"}, {"FAKE_LSP_PIDS", pids.string()}});
    ASSERT_TRUE(app.started());
    auto id = create_workspace(app, folder);
    ASSERT_FALSE(id.empty());
    auto opened = app.call("phase_four_lsp_open_document",
                           R"({"request":{"language":"lua","relativePath":"a.lua","workspaceId":)" + json_string(id) +
                               R"(,"text":"x","version":1}})");
    ASSERT_EQ(opened.first, 200) << json::serialize(opened.second);
    int pid = std::stoi(read_file(pids));
    EXPECT_FALSE(process_gone(pid));

    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(std::chrono::seconds(30)), 0);
    EXPECT_TRUE(process_gone(pid));
}

}  // namespace
}  // namespace qm::testing
