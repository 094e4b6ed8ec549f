// Workspace threads over the bridge: every thread command answers, and the
// thread update event reaches the event socket.

#include "support/app_process.h"
#include "support/bridge.h"
#include "support/event_socket.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Drives the real application through its bridge to take workspace threads from creation to
// archive, and to recover from a kill in the middle of an apply. Each test builds a git repository
// with one commit in a temporary folder, starts the application on a data folder of its own and
// opens a workspace on the repository. Ids read from one reply are spliced into the JSON of the
// next request, so the calls depend on their order. The helper that reads those ids throws when a
// field is not a string, which fails the test at that point.
std::string threads_text(const json::value& value) { return std::string(value.as_string()); }

// One thread is carried through all the steps, so a step that fails early usually makes the later
// ones fail too.
TEST(ThreadsOverTheBridge, EveryThreadCommandAnswersAndUpdatesReachTheEventSocket)
{
    TempDir data;
    TempDir root;
    auto repo = root / "repo";
    fs::create_directories(repo);
    // Git reads neither a global nor a system configuration here, so settings of the machine, such
    // as hooks or commit signing, cannot change the outcome. The same map is given to the
    // application for the git it starts.
    std::map<std::string, std::string> environment{{"HOME", (root / "home").string()},
                                                   {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                   {"GIT_CONFIG_NOSYSTEM", "1"}};
    ASSERT_TRUE(run_in_directory({"git", "init", "-q", "-b", "main"}, repo));
    std::ofstream(repo / "a.txt") << "one\n";
    ASSERT_TRUE(run_in_directory({"git", "add", "a.txt"}, repo));
    // With no configuration to read, git has no user to commit as; the identity is passed for this
    // one command.
    ASSERT_TRUE(run_in_directory({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                                  "-m", "first"},
                                 repo));

    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    // Connected before the first command, so the event raised by the settings change further down
    // cannot be sent while nobody listens.
    EventSocket events(app.port(), app.token());

    auto created = bridge.ok("phase_five_create_workspace", R"({"name":"Threads","path":)" + json_text(repo.string()) +
                                                                R"(,"terminals":["bash"],"initializeGit":false})");
    auto workspace = threads_text(created.at("workspace").at("id"));
    auto tab = threads_text(created.at("workspace").at("tabs").at(0).at("id"));
    // Left without its braces, so that a request can use it alone or append fields such as the
    // agent.
    auto ids = R"("workspaceId":")" + workspace + R"(","tabId":")" + tab + R"(")";

    // The extra field x must refuse the whole request. The list below then counts one thread, not
    // two, which shows that this attempt created nothing.
    EXPECT_NE(bridge.refused("phase_eleven_create_workspace_thread", "{" + ids + R"(,"agent":"codex","x":1})")
                  .find("unknown field"),
              std::string::npos);
    auto page = bridge.ok("phase_eleven_create_workspace_thread", "{" + ids + R"(,"agent":"codex"})");
    auto thread = threads_text(page.at("thread").at("id"));
    auto thread_request = R"({"threadId":")" + thread + R"("})";
    EXPECT_EQ(bridge.ok("phase_eleven_list_workspace_threads", "{" + ids + "}").as_array().size(), 1u);
    EXPECT_EQ(bridge.ok("phase_eleven_get_workspace_thread", thread_request).at("thread").at("id"), thread.c_str());

    bridge.ok("phase_eleven_update_workspace_thread_settings",
              R"({"threadId":")" + thread + R"(","model":null,"effort":"high"})");
    // The event has to carry the thread with its new effort already set. Its list of events is
    // empty, since nothing has been said in the thread yet.
    auto update = events.next("quillmarrow://workspace-thread-update");
    ASSERT_TRUE(update.is_object());
    EXPECT_EQ(update.at("thread").at("id"), thread.c_str());
    EXPECT_EQ(update.at("thread").at("effort"), "high");
    EXPECT_TRUE(update.at("events").as_array().empty());

    // No agent program is installed here, so the message is refused before
    // anything is stored.
    EXPECT_EQ(bridge.refused("phase_eleven_send_workspace_thread_message",
                             R"({"threadId":")" + thread + R"(","message":"hi"})"),
              "AGENT_UNAVAILABLE");
    // The refused message started no work, so there is neither a request to approve nor anything
    // to interrupt; both calls fail on the thread's state.
    EXPECT_EQ(bridge.refused("phase_eleven_resolve_workspace_thread_approval",
                             R"({"threadId":")" + thread + R"(","requestId":"r","decision":"accept"})"),
              "INVALID_STATE");
    EXPECT_EQ(bridge.refused("phase_eleven_interrupt_workspace_thread", thread_request), "INVALID_STATE");

    // The thread's files, its review, an apply and its undo.
    auto file = bridge.ok("phase_eleven_read_workspace_thread_file",
                          R"({"threadId":")" + thread + R"(","relativePath":"a.txt"})");
    // The modification time goes back exactly as the read returned it, serialized as JSON, which
    // ties the write to the version that was read.
    bridge.ok("phase_eleven_write_workspace_thread_file",
              R"({"threadId":")" + thread + R"(","relativePath":"a.txt","content":"two\n","expectedModifiedAt":)" +
                  json::serialize(file.at("modifiedAt")) + "}");
    // Only a.txt differs: it was committed as "one" and the write above made it "two".
    EXPECT_EQ(bridge.ok("phase_eleven_review_workspace_thread", thread_request).at("files").as_array().size(), 1u);
    auto applied = bridge.ok("phase_eleven_apply_workspace_thread",
                             R"({"threadId":")" + thread + R"(","conflictStrategy":"use-thread"})");
    EXPECT_EQ(applied.at("outcome"), "applied");
    // The undo names both checkpoints from the apply's reply: "checkpoint" is passed as the state
    // before the apply, "appliedCheckpoint" as the state after it. Swapping them would describe a
    // different change.
    auto undone = bridge.ok("phase_eleven_undo_workspace_thread_apply",
                            R"({"threadId":")" + thread + R"(","preApplyCheckpointId":")" +
                                threads_text(applied.at("checkpoint").at("id")) + R"(","appliedCheckpointId":")" +
                                threads_text(applied.at("appliedCheckpoint").at("id")) + R"("})");
    EXPECT_EQ(undone.at("outcome"), "undone");

    // Folders, moving and renaming.
    auto folders = bridge.ok("phase_eleven_save_workspace_thread_folder",
                             R"({"workspaceId":")" + workspace + R"(","name":"Docs"})");
    // This is the first folder saved in the workspace, so it is the entry at index 0.
    auto folder = threads_text(folders.at(0).at("id"));
    EXPECT_EQ(bridge.ok("phase_eleven_list_workspace_thread_folders", R"({"workspaceId":")" + workspace + R"("})")
                  .as_array()
                  .size(),
              1u);
    EXPECT_EQ(bridge
                  .ok("phase_eleven_move_workspace_thread",
                      R"({"threadId":")" + thread + R"(","folderId":")" + folder + R"("})")
                  .at("folderId"),
              folder.c_str());
    EXPECT_EQ(bridge.ok("phase_eleven_rename_workspace_thread", R"({"threadId":")" + thread + R"(","title":"Mine"})")
                  .at("title"),
              "Mine");
    // The thread is still in this folder when the folder is removed. Archiving the thread
    // afterwards succeeds, so removing a folder does not remove the threads in it.
    EXPECT_TRUE(
        bridge.ok("phase_eleven_remove_workspace_thread_folder", R"({"id":")" + folder + R"("})").as_array().empty());
    // The revision, 64 times the letter a, and the modification time 1 are made up and match no
    // state of a.txt, so the context counts as stale.
    EXPECT_EQ(bridge.refused("phase_eleven_send_workspace_thread_editor_context",
                             R"({"action":"ask","baseModifiedAt":1,"baseRevision":")" + std::string(64, 'a') +
                                 R"(","prompt":"why","relativePath":"a.txt","threadId":")" + thread +
                                 R"(","workspaceId":")" + workspace + R"("})"),
              "EDITOR_CONTEXT_STALE");

    auto archived = bridge.ok("phase_eleven_archive_workspace_thread", thread_request);
    EXPECT_EQ(archived.at("thread").at("status"), "archived");
    // An archived thread is left out of the list, though the archive call itself still returned
    // it.
    EXPECT_TRUE(bridge.ok("phase_eleven_list_workspace_threads", "{" + ids + "}").as_array().empty());

    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

// The application is killed while it applies a thread; the next start finds
// the unfinished apply and puts the workspace back as it was.
TEST(ThreadsOverTheBridge, AnApplyKilledMidwayIsRolledBackByTheNextStart)
{
    TempDir data;
    TempDir root;
    auto repo = root / "repo";
    auto bin = root / "bin";
    fs::create_directories(repo);
    fs::create_directories(bin);
    std::map<std::string, std::string> environment{{"HOME", (root / "home").string()},
                                                   {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                                   {"GIT_CONFIG_NOSYSTEM", "1"}};
    ASSERT_TRUE(run_in_directory({"git", "init", "-q", "-b", "main"}, repo));
    std::ofstream(repo / "a.txt") << "one\n";
    std::ofstream(repo / "b.txt") << "bee\n";
    ASSERT_TRUE(run_in_directory({"git", "add", "."}, repo));
    ASSERT_TRUE(run_in_directory({"git", "-c", "user.name=T", "-c", "user.email=t@example.invalid", "commit", "-q",
                                  "-m", "first"},
                                 repo));

    // Declared outside the block because the id has to outlive the first process; the later starts
    // find the thread by it in the same data folder.
    std::string thread;
    {
        AppProcess app(data.path(), environment);
        ASSERT_TRUE(app.started());
        Bridge bridge(app);
        auto created = bridge.ok("phase_five_create_workspace", R"({"name":"Threads","path":)" +
                                                                    json_text(repo.string()) +
                                                                    R"(,"terminals":["bash"],"initializeGit":false})");
        auto page = bridge.ok("phase_eleven_create_workspace_thread",
                              R"({"workspaceId":")" + threads_text(created.at("workspace").at("id")) +
                                  R"(","tabId":")" + threads_text(created.at("workspace").at("tabs").at(0).at("id")) +
                                  R"(","agent":"codex"})");
        thread = threads_text(page.at("thread").at("id"));
        fs::path worktree(threads_text(page.at("thread").at("worktreePath")));
        // The worktree is edited directly on disk, with one change of each kind: a.txt is
        // modified, b.txt deleted and c.txt added. The review at the end counts these as 3 files.
        std::ofstream(worktree / "a.txt") << "thread\n";
        fs::remove(worktree / "b.txt");
        std::ofstream(worktree / "c.txt") << "sea\n";
    }
    // A git that kills the application right after it changed the workspace.
    std::ofstream(bin / "git") << "#!/bin/sh\n/usr/bin/git \"$@\"; status=$?\n"
                                  "if [ \"$1\" = apply ] && [ \"$2\" != --check ]; then kill -9 $PPID; fi\n"
                                  "exit $status\n";
    // Without the execute bit the PATH search would pass over the script. It calls git by its full
    // path, as a plain "git" would find the script again. A call starting "apply --check" passes
    // through unharmed; another "apply" first does its work, then kills the process that started
    // the script.
    fs::permissions(bin / "git", fs::perms::owner_all);
    {
        auto killed_environment = environment;
        // The script's folder comes first, so "git" resolves to it. Only this copy of the
        // environment is changed; the last start gets the ordinary git.
        killed_environment["PATH"] = bin.string() + ":/usr/local/bin:/usr/bin:/bin";
        AppProcess app(data.path(), killed_environment);
        ASSERT_TRUE(app.started());
        // Called on the process directly, since a failure is expected, and so the arguments need
        // their "request" wrapper, which the bridge helper's callers leave out.
        auto [status, value] = app.call("phase_eleven_apply_workspace_thread",
                                        R"({"request":{"threadId":")" + thread + R"("}})");
        EXPECT_NE(status, 200);
        auto exit = app.wait_exit(30s);
        // Passes when there is no exit status or a nonzero one; only a clean exit with 0 is wrong.
        EXPECT_FALSE(exit && *exit == 0);
    }
    // Proves that the kill came after the workspace was changed. If b.txt were still there, the
    // checks below would pass with nothing to roll back.
    ASSERT_FALSE(fs::exists(repo / "b.txt"));

    AppProcess app(data.path(), environment);
    ASSERT_TRUE(app.started());
    Bridge bridge(app);
    // The files are read straight after the start, without polling, so the rollback must be
    // finished by the time the application reports that it has started.
    std::ifstream a(repo / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(a), {}), "one\n");
    EXPECT_TRUE(fs::exists(repo / "b.txt"));
    EXPECT_FALSE(fs::exists(repo / "c.txt"));
    // Rolling back the workspace must not cost the thread its own work: all three changes are
    // still there to review, and the same apply now goes through.
    EXPECT_EQ(bridge.ok("phase_eleven_review_workspace_thread", R"({"threadId":")" + thread + R"("})")
                  .at("files")
                  .as_array()
                  .size(),
              3u);
    auto applied = bridge.ok("phase_eleven_apply_workspace_thread", R"({"threadId":")" + thread + R"("})");
    EXPECT_EQ(applied.at("outcome"), "applied");
    EXPECT_EQ(app.action("quillmarrow-quit").status, 200);
    EXPECT_EQ(app.wait_exit(30s), 0);
}

}  // namespace
}  // namespace qm::testing
