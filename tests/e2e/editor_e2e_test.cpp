// The editor's commands over the bridge of the real executable: files,
// searches, drafts and watchers, with their answers and refusals.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Drives one workspace through the editor commands of a running application, where later steps
// build on earlier ones. The workspace id from the create call goes into the other requests, the
// revision from the first read permits the write, and the search and watcher ids from the start
// calls are used to poll and end them. Refusals are checked next to the successes, some as an
// object with a code and some as a bare string. Both polling loops have a deadline, so a silent
// background task fails the test instead of hanging it.
TEST(EditorCommands, FilesSearchesDraftsAndWatchersAnswerOverTheBridge)
{
    TempDir data;
    TempDir world;
    // Only the temporary directory is made canonical, because "ws" does not exist yet and
    // fs::canonical fails on a missing path. The watcher's workspacePath is later compared with
    // this exact string, so a symlink in the temporary path would break that match.
    const auto root = fs::canonical(world.path()) / "ws";
    write_file(root / "src/main.rs", "fn main() {\n    println!(\"hello\");\n}\n");
    write_file(world.path() / "outside/secret.txt", "secret\n");
    fs::create_directory_symlink(world.path() / "outside", root / "docs");
    AppProcess app(data.path(), {{"HOME", (world / "home").string()}, {"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(app.started());
    Bridge bridge(app);

    auto created = bridge.ok("phase_five_create_workspace",
                             R"({"name":"Ws","path":)" + json_text(root.string()) +
                                 R"(,"terminals":["bash"],"initializeGit":false,"startWorkspace":false})");
    ASSERT_TRUE(created.is_object());
    const std::string id(created.at("workspace").at("id").as_string());
    // Left without its closing brace on purpose: each request appends its own fields and then the
    // brace.
    const std::string ws = R"({"workspaceId":)" + json_text(id);

    // Files, with the command error for a link that leads out.
    auto read = bridge.ok("phase_five_read_workspace_file", ws + R"(,"relativePath":"src/main.rs"})");
    EXPECT_EQ(read.at("kind"), "text");
    EXPECT_EQ(
        bridge.refusal("phase_five_read_workspace_file", ws + R"(,"relativePath":"docs/secret.txt"})"),
        json::parse(
            R"({"code":"WORKSPACE_PATH_ESCAPE","message":"Linked files outside the workspace cannot be opened."})"));
    // A missing file is an answer here, not a refusal. Comparing the serialized text also fixes
    // the order of the fields.
    auto stat = bridge.ok("phase_five_stat_workspace_file", ws + R"(,"relativePath":"gone"})");
    EXPECT_EQ(json::serialize(stat), R"({"exists":false,"modifiedAt":null,"size":null})");
    // The empty relative path stands for the workspace root.
    auto listed = bridge.ok("phase_five_list_workspace_directory", ws + R"(,"relativePath":""})");
    EXPECT_EQ(listed.at(0).at("relativePath"), "src");
    // The revision is passed on as the JSON value that the read returned. With it the write is
    // accepted even though expectedModifiedAt is 0, while the -1 in the next request is refused.
    auto written = bridge.ok(
        "phase_five_write_workspace_file",
        ws + R"(,"relativePath":"src/main.rs","content":"fn main() {}\n","expectedModifiedAt":0,"expectedRevision":)" +
            json::serialize(read.at("revision")) + "}");
    EXPECT_EQ(written.at("content"), "fn main() {}\n");
    EXPECT_EQ(bridge
                  .refusal("phase_five_write_workspace_file",
                           ws + R"(,"relativePath":"src/main.rs","content":"x","expectedModifiedAt":-1})")
                  .at("code"),
              "INVALID_ARGUMENT");
    EXPECT_EQ(bridge.ok("phase_five_search_workspace_files", ws + R"(,"query":"main","mode":"files"})")
                  .at(0)
                  .at("relativePath"),
              "src/main.rs");

    // A background search, polled until done.
    auto started = bridge.ok("phase_five_start_workspace_search", ws + R"(,"query":"fn main"})");
    const std::string search_id(started.at("searchId").as_string());
    json::value page;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    // The body runs before the deadline is checked, so page holds a reply when it is examined
    // afterwards. If time runs out, done is still false and the status check reports it.
    do {
        page = bridge.ok("phase_five_poll_workspace_search",
                         ws + R"(,"searchId":)" + json_text(search_id) + R"(,"timeoutMs":1000})");
    } while (page.at("done") == false && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(page.at("status"), "completed");
    // The poll that reported the end also used up the search id. From then on a poll is refused,
    // whereas a cancel still succeeds and answers false.
    EXPECT_EQ(bridge.refusal("phase_five_poll_workspace_search", ws + R"(,"searchId":)" + json_text(search_id) + "}"),
              "workspace search was not found");
    EXPECT_EQ(bridge.ok("phase_five_cancel_workspace_search", ws + R"(,"searchId":)" + json_text(search_id) + "}"),
              false);
    EXPECT_EQ(bridge.refusal("phase_five_start_workspace_search", ws + R"(,"query":"a"})"),
              "content search queries must contain at least two bytes");

    // Drafts.
    auto draft = bridge.ok("phase_five_save_editor_draft", ws + R"(,"relativePath":"src/main.rs","content":"wip"})");
    EXPECT_EQ(draft.at("content"), "wip");
    // The loaded draft must equal the whole value that the save returned, not just its content.
    EXPECT_EQ(bridge.ok("phase_five_load_editor_draft", ws + R"(,"relativePath":"src/main.rs"})"), draft);
    EXPECT_EQ(bridge.ok("phase_five_delete_editor_draft", ws + R"(,"relativePath":"src/main.rs"})"), true);
    EXPECT_EQ(bridge.refusal("phase_five_save_editor_draft", ws + R"(,"relativePath":"../x","content":"x"})"),
              "draft relative path is not safe");

    // A watcher sees a new file.
    auto watching = bridge.ok("phase_five_start_workspace_watcher", ws + R"(,"debounceMs":0})");
    const std::string watcher_id(watching.at("watcherId").as_string());
    EXPECT_EQ(watching.at("workspacePath").as_string(), root.string());
    // Written only after the watcher has answered its start, so that the change falls within its
    // watch.
    write_file(root / "new.txt", "new\n");
    json::value events;
    deadline = std::chrono::steady_clock::now() + 20s;
    // A poll may come back with no events, so the loop goes on until the first batch that holds
    // one or until 20 seconds have passed.
    while (std::chrono::steady_clock::now() < deadline) {
        events = bridge.ok("phase_five_poll_workspace_watcher",
                           ws + R"(,"watcherId":)" + json_text(watcher_id) + R"(,"timeoutMs":1000})");
        if (!events.at("events").as_array().empty())
            break;
    }
    EXPECT_EQ(events.at("events").at(0).at("path"), "new.txt");
    EXPECT_EQ(bridge.ok("phase_five_stop_workspace_watcher", ws + R"(,"watcherId":)" + json_text(watcher_id) + "}"),
              true);
    // Stopping retires the id, so the same poll that worked above is now refused.
    EXPECT_EQ(bridge.refusal("phase_five_poll_workspace_watcher",
                             ws + R"(,"watcherId":)" + json_text(watcher_id) + "}"),
              "workspace watcher was not found");
}

}  // namespace
}  // namespace qm::testing
