// The repository index commands over the bridge of the real executable: a
// worker indexes a workspace, follows an edit, answers searches and stops,
// and each failure is a bare message string.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Follows one repository index from start to stop on a workspace with a Rust and a TypeScript
// file. Indexing runs in the background, so the test polls until the counts match what the two
// files contain, then edits a file and polls again. Queries, invalidations and refusals follow
// while the worker is running. After the stop, polling is refused but a query still finds its
// symbol.
TEST(IndexCommands, IndexAnswersOverTheBridge)
{
    TempDir data;
    TempDir world;
    const auto root = fs::canonical(world.path()) / "ws";
    write_file(root / "src/lib.rs", "use std::fmt;\npub fn render() {}\n");
    write_file(root / "web/app.ts", "import { x } from './x';\nexport class App {}\n");
    AppProcess app(data.path(), {{"HOME", (world / "home").string()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    auto created = bridge.ok("phase_five_create_workspace",
                             R"({"name":"Ws","path":)" + json_text(root.string()) +
                                 R"(,"terminals":["bash"],"initializeGit":false,"startWorkspace":false})");
    ASSERT_TRUE(created.is_object());
    const std::string id(created.at("workspace").at("id").as_string());
    const std::string ws = R"({"workspaceId":)" + json_text(id);

    auto started = bridge.ok("phase_five_start_workspace_index", ws + "}");
    EXPECT_EQ(started.at("workspaceId"), id.c_str());
    // Makes up to 600 polls with 50 ms between them, about 30 seconds of waiting plus the time of
    // the calls. The last reply is returned even when the condition was never met, so the
    // expectations after it show the values that were reached.
    auto poll_until = [&](auto done) {
        json::value reply;
        for (int i = 0; i < 600; ++i) {
            reply = bridge.ok("phase_five_poll_workspace_index", ws + R"(,"pageSize":64})");
            if (done(reply))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return reply;
    };
    // The counts are awaited together with the status, so a reply that is ready but does not yet
    // cover both files is passed over. The two symbols are render and App; the two imports checked
    // below are std::fmt and ./x.
    auto ready = poll_until([](const json::value& r) {
        return r.at("status") == "ready" && r.at("indexedFiles") == 2 && r.at("symbols") == 2;
    });
    EXPECT_EQ(ready.at("status"), "ready");
    EXPECT_EQ(ready.at("imports"), 2);
    EXPECT_EQ(ready.at("error"), nullptr);

    // An edit reaches the index through the file watcher.
    write_file(root / "src/lib.rs", "use std::fmt;\npub fn render() {}\npub fn paint() {}\n");
    // The new paint joins render and App, which makes three. No invalidate command has been sent
    // by this point.
    auto edited = poll_until([](const json::value& r) { return r.at("symbols") == 3; });
    EXPECT_EQ(edited.at("symbols"), 3);

    auto found = bridge.ok("phase_five_query_workspace_index", ws + R"(,"query":"paint"})");
    ASSERT_EQ(found.at("symbols").as_array().size(), 1u);
    EXPECT_EQ(found.at("symbols").at(0).at("relativePath"), "src/lib.rs");
    // Lines count from 1: paint stands on the third line of the edited file.
    EXPECT_EQ(found.at("symbols").at(0).at("startLine"), 3);
    auto imports = bridge.ok("phase_five_query_workspace_index", ws + R"(,"query":"./x"})");
    EXPECT_EQ(imports.at("imports").at(0).at("source"), "./x");

    // The raw string holds an escaped backslash, so the command receives src\lib.rs with a single
    // one and must accept it as a path in the workspace.
    EXPECT_EQ(bridge.ok("phase_five_invalidate_workspace_index", ws + R"(,"relativePath":"src\\lib.rs"})"), true);
    EXPECT_EQ(bridge.ok("phase_five_invalidate_workspace_index", ws + R"(,"rescan":true})"), true);
    EXPECT_EQ(bridge.refusal("phase_five_invalidate_workspace_index", ws + R"(,"relativePath":"../x.rs"})"),
              "invalid relativePath");
    EXPECT_EQ(bridge.refusal("phase_five_query_workspace_index", ws + R"(,"query":"  "})"),
              "invalid repository index query");
    EXPECT_EQ(bridge.refusal("phase_five_start_workspace_index", R"({"workspaceId":"nope"})"),
              "workspace was not found");
    // The text around the field name is left open, so only the part that names the unknown field
    // is checked.
    auto unknown = bridge.refusal("phase_five_poll_workspace_index", ws + R"(,"extra":1})");
    EXPECT_NE(json::serialize(unknown).find("unknown field `extra`"), std::string::npos) << unknown;

    EXPECT_EQ(bridge.ok("phase_five_stop_workspace_index", ws + "}"), true);
    // Stopping an index that no longer runs is not an error; the answer false tells it apart from
    // the first stop.
    EXPECT_EQ(bridge.ok("phase_five_stop_workspace_index", ws + "}"), false);
    // Polling needs a running worker, unlike the query below, which reads what was stored.
    EXPECT_EQ(bridge.refusal("phase_five_poll_workspace_index", ws + "}"), "repository index is not running");
    // Stored rows stay searchable.
    EXPECT_EQ(
        bridge.ok("phase_five_query_workspace_index", ws + R"(,"query":"render"})").at("symbols").as_array().size(),
        1u);
}

}  // namespace
}  // namespace qm::testing
