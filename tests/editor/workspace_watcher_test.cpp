/*
 * Tests watching a workspace for changes at three levels: a single WorkspaceWatcher on a real
 * folder, the registry that limits and expires watchers, and the commands clients call with ids.
 * File system events are gathered for a debounce period, merged by path and handed out by poll, so
 * the tests act on the tree first and then poll until the expected events are in or a deadline
 * passes. Files made before a watcher opens count as already known; those made afterwards are
 * reported as created. Sleeps and deadlines are part of the tests, because the events arrive in
 * their own time.
 */
#include "editor/workspace_watcher.h"
#include "editor/workspace_watcher_commands.h"
#include "editor/workspace_watcher_registry.h"

#include "editor/editor_fixture.h"
#include "storage/storage_fixture.h"
#include "support/wait.h"
#include "workspace_files/workspace_files.h"
#include "workspace_files/workspace_paths.h"

#include <boost/json/serialize.hpp>

#include <chrono>
#include <future>
#include <map>
#include <thread>

namespace qm {
namespace {

using namespace testing;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Type = WatcherChangeKind::Type;

// Turns an event into text such as "renamed dir2 from dir", so that whole batches can be compared
// as maps. The names are indexed by the enum's value and must stay in its order.
std::string describe(const WorkspaceWatcherEvent& event)
{
    static const char* names[] = {"created", "modified", "removed", "renamed"};
    std::string text = std::string(names[static_cast<int>(event.kind.type)]) + " " + event.path;
    if (event.kind.type == Type::Renamed)
        text += " from " + event.kind.from.value_or("");
    return text;
}

class WatchedTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(temp_ / "ws");
        root_ = canonical_workspace_root(temp_ / "ws").value();
    }

    // Returns null after a failed open, so callers must assert on the result before they use it.
    std::shared_ptr<WorkspaceWatcher> open(std::uint64_t debounce_ms)
    {
        auto watcher = WorkspaceWatcher::open("w", root_, debounce_ms);
        EXPECT_TRUE(watcher) << (watcher ? "" : watcher.error());
        return watcher.value_or(nullptr);
    }

    // Polls until `expected` events have arrived and then for a quiet
    // moment more; the events by path, described.
    std::map<std::string, std::string> collect(WorkspaceWatcher& watcher, std::size_t expected)
    {
        std::map<std::string, std::string> seen;
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Waits up to a second while events are missing, then 300 ms at a time to catch
            // surplus ones.
            auto polled = watcher.poll(seen.size() >= expected ? 300 : 1000);
            EXPECT_TRUE(polled);
            // The expectation above does not leave the function, and a fatal assertion cannot be
            // used in one that returns a value, so the loop has to end before the failed result is
            // read.
            if (!polled)
                break;
            for (const auto& event : polled->events) {
                // A path may turn up once per call. A second event for it means that changes were
                // not merged, and the message shows both.
                EXPECT_FALSE(seen.contains(event.path)) << describe(event) << " after " << seen[event.path];
                seen[event.path] = describe(event);
                // Kept across calls, with the newest event winning; a removal replaces an older
                // revision with nothing.
                revisions_[event.path] = event.revision;
            }
            // An empty batch ends the loop only when enough paths have been seen; before that it
            // is just a poll that timed out.
            if (polled->events.empty() && seen.size() >= expected)
                break;
        }
        return seen;
    }

    TempDir temp_;
    fs::path root_;
    std::map<std::string, std::optional<std::string>> revisions_;
};

TEST_F(WatchedTree, CreateChangeRenameAndDeleteFilesAndFolders)
{
    auto watcher = open(50);
    ASSERT_TRUE(watcher);
    // These folders appear while the watcher is running, yet neither they nor the files put into
    // them may be reported.
    fs::create_directories(root_ / "node_modules/pkg");
    fs::create_directories(root_ / "target");

    write_file(root_ / "a.txt", "one\n");
    // Five quick writes must come out as one creation, whose revision is that of the last text,
    // "again 4".
    for (int i = 0; i < 5; ++i)
        write_file(root_ / "b.txt", "again " + std::to_string(i) + "\n");
    fs::create_directories(root_ / "dir/sub");
    // Written straight after its folders, this file must be reported even if the watcher had no
    // time to take notice of them first.
    write_file(root_ / "dir/sub/c.txt", "c\n");
    write_file(root_ / "node_modules/pkg/x.js", "x\n");
    write_file(root_ / "target/out.o", "o\n");
    // The ignored names count for plain files too, so this one is missing from the expected
    // events.
    write_file(root_ / "dist", "a file named like a build folder\n");
    EXPECT_EQ(collect(*watcher, 5), (std::map<std::string, std::string>{
                                        {"a.txt", "created a.txt"},
                                        {"b.txt", "created b.txt"},
                                        {"dir", "created dir"},
                                        {"dir/sub", "created dir/sub"},
                                        {"dir/sub/c.txt", "created dir/sub/c.txt"},
                                    }));
    // A file's revision is the hex SHA-256 of its content; a folder has none.
    EXPECT_EQ(revisions_["a.txt"], sha256_hex("one\n"));
    EXPECT_EQ(revisions_["b.txt"], sha256_hex("again 4\n"));
    EXPECT_EQ(revisions_["dir"], std::nullopt);

    write_file(root_ / "a.txt", "two\n");
    fs::rename(root_ / "b.txt", root_ / "renamed.txt");
    // Renaming a folder gives one event for the folder and none for what lies inside it.
    fs::rename(root_ / "dir", root_ / "dir2");
    EXPECT_EQ(collect(*watcher, 3), (std::map<std::string, std::string>{
                                        {"a.txt", "modified a.txt"},
                                        {"renamed.txt", "renamed renamed.txt from b.txt"},
                                        {"dir2", "renamed dir2 from dir"},
                                    }));
    EXPECT_EQ(revisions_["a.txt"], sha256_hex("two\n"));

    // The moved folder is still watched under its new name.
    write_file(root_ / "dir2/sub/d.txt", "d\n");
    fs::remove(root_ / "a.txt");
    EXPECT_EQ(collect(*watcher, 2), (std::map<std::string, std::string>{
                                        {"a.txt", "removed a.txt"},
                                        {"dir2/sub/d.txt", "created dir2/sub/d.txt"},
                                    }));
    // The removal carries no revision, so the digest stored for the earlier change is gone.
    EXPECT_EQ(revisions_["a.txt"], std::nullopt);

    // Into an ignored folder is a removal, out of one a creation.
    fs::rename(root_ / "renamed.txt", root_ / "node_modules/renamed.txt");
    fs::rename(root_ / "node_modules/pkg/x.js", root_ / "x.js");
    // Unlike the rename, removing a folder is reported for each path below it as well.
    fs::remove_all(root_ / "dir2");
    EXPECT_EQ(collect(*watcher, 5), (std::map<std::string, std::string>{
                                        {"renamed.txt", "removed renamed.txt"},
                                        {"x.js", "created x.js"},
                                        {"dir2", "removed dir2"},
                                        {"dir2/sub", "removed dir2/sub"},
                                        {"dir2/sub/c.txt", "removed dir2/sub/c.txt"},
                                        {"dir2/sub/d.txt", "removed dir2/sub/d.txt"},
                                    }));
}

TEST_F(WatchedTree, ChangesWithinTheDebounceWindowMerge)
{
    // Both files exist before the watcher opens, so their removal is news, unlike that of
    // brief.txt, which it never reported.
    write_file(root_ / "old.txt", "old\n");
    write_file(root_ / "kept.txt", "kept\n");
    // The window must be long enough to hold all the operations below; if they were split over two
    // batches, brief.txt could be reported and the others could appear twice.
    auto watcher = open(400);
    ASSERT_TRUE(watcher);
    // Made and removed again: nothing. Removed and made again: modified.
    write_file(root_ / "brief.txt", "brief\n");
    fs::remove(root_ / "brief.txt");
    fs::remove(root_ / "kept.txt");
    write_file(root_ / "kept.txt", "kept again\n");
    // Renamed, then the new name removed: both names are gone.
    fs::rename(root_ / "old.txt", root_ / "new.txt");
    fs::remove(root_ / "new.txt");
    EXPECT_EQ(collect(*watcher, 3), (std::map<std::string, std::string>{
                                        {"kept.txt", "modified kept.txt"},
                                        {"new.txt", "removed new.txt"},
                                        {"old.txt", "removed old.txt"},
                                    }));
}

TEST_F(WatchedTree, OverflowAsksForARescanOnce)
{
    // Without a debounce delay, the flood of new files is limited by the queue alone.
    auto watcher = open(0);
    ASSERT_TRUE(watcher);
    for (int i = 0; i < 3000; ++i)
        write_file(root_ / ("f" + std::to_string(i)), "x");
    // Give the event source time to queue past the limit before anyone polls.
    std::optional<WorkspaceWatcherPollResult> first;
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        // Sleeps before polling, because a poll takes events out and would keep the queue from
        // filling up. Batches that come before the overflow are thrown away.
        std::this_thread::sleep_for(100ms);
        first = watcher->poll(0).value();
        if (first->rescan_required)
            break;
    }
    ASSERT_TRUE(first && first->rescan_required);
    EXPECT_EQ(first->error, std::string(WorkspaceWatcher::OVERFLOW_MESSAGE));
    // The rescan request and its message are given out once, so the next poll must be free of
    // both.
    auto second = watcher->poll(0).value();
    EXPECT_FALSE(second.rescan_required);
    EXPECT_FALSE(second.error);
}

TEST_F(WatchedTree, StopEndsAWaitingPoll)
{
    auto watcher = open(0);
    ASSERT_TRUE(watcher);
    // The poll could wait 20 seconds but the test allows 5, so a result in time can only come from
    // the stop. The future is declared after the watcher and its destructor waits for the thread,
    // so the captured reference stays valid even if an assertion leaves early.
    auto waiting = std::async(std::launch::async, [&] { return watcher->poll(20000); });
    // Without this wait, stop might run before the poll begins, and the test would show only that
    // a stopped watcher answers at once, which the last line checks anyway.
    ASSERT_TRUE(wait_until([&] { return watcher->waiting_polls() == 1; })) << "the poll never began to wait";
    watcher->stop();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    auto result = waiting.get().value();
    EXPECT_TRUE(result.stopped);
    EXPECT_TRUE(result.events.empty());
    EXPECT_TRUE(watcher->poll(0).value().stopped);
}

TEST(WatcherPaths, IgnoredAndRelative)
{
    const fs::path root = "/ws";
    EXPECT_TRUE(is_ignored_watch_path(root, "/ws/.git/HEAD"));
    // An ignored name counts at any depth but only as a whole component: "target" matches here,
    // "targets.rs" below does not.
    EXPECT_TRUE(is_ignored_watch_path(root, "/ws/a/target/x"));
    EXPECT_TRUE(is_ignored_watch_path(root, "/ws/dist"));
    // Shares the text "/ws" with the root but lies outside it, and paths outside the root are
    // treated as ignored.
    EXPECT_TRUE(is_ignored_watch_path(root, "/wsx/a"));
    EXPECT_FALSE(is_ignored_watch_path(root, "/ws/src/targets.rs"));
    // The path is normalised first: "." disappears, and ".." leads out of the root and leaves no
    // relative path. The root itself has none either.
    EXPECT_EQ(watcher_relative_path(root, "/ws/a/./b"), "a/b");
    EXPECT_EQ(watcher_relative_path(root, "/ws"), std::nullopt);
    EXPECT_EQ(watcher_relative_path(root, "/ws/../x"), std::nullopt);
}

// Wraps the commands so that replies are checked as JSON; an omitted debounce or timeout is passed
// on as absent, which leaves the choice to the command.
class WatcherCommands : public EditorTest {
protected:
    Result<json::value, std::string> start(const std::string& workspace,
                                           std::optional<std::uint64_t> debounce = std::nullopt)
    {
        return as_written(start_workspace_watcher(services(), {workspace, debounce}));
    }
    Result<json::value, std::string> poll(const std::string& workspace, const std::string& id,
                                          std::optional<std::uint64_t> timeout = std::nullopt)
    {
        return as_written(poll_workspace_watcher(services(), {workspace, id, timeout}));
    }
    // Unwraps without a check because a wrong workspace or id is answered with false, not with an
    // error.
    bool stop(const std::string& workspace, const std::string& id)
    {
        return stop_workspace_watcher(services(), {workspace, id}).value();
    }
};

TEST_F(WatcherCommands, StartPollStop)
{
    fs::create_directories(temp_ / "real");
    // The workspace is registered through a link, to show that the watcher reports the resolved
    // folder and sees changes made there directly.
    fs::create_directory_symlink(temp_ / "real", temp_ / "linked");
    add_workspace("linked", temp_ / "linked", true);
    fs::create_directories(temp_ / "other");
    add_workspace("v", temp_ / "other", true);

    auto started = start("linked", 0).value();
    std::string id(started.at("watcherId").as_string());
    EXPECT_EQ(started.at("workspacePath").as_string(), fs::canonical(temp_ / "real").string());
    write_file(temp_ / "real/a.txt", "a\n");
    json::value events;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto polled = poll("linked", id, 1000).value();
        if (!polled.at("events").as_array().empty()) {
            events = polled;
            break;
        }
    }
    // Still null if the deadline passed without an event, in which case the lookups below would
    // throw.
    ASSERT_TRUE(events.is_object());
    // Comparing the text fixes the field order and shows that a creation has no "from" in its
    // kind.
    EXPECT_EQ(json::serialize(events.at("events").at(0)),
              R"({"path":"a.txt","kind":{"type":"created"},"revision":")" + sha256_hex("a\n") + R"("})");
    EXPECT_EQ(events.at("rescanRequired"), false);

    EXPECT_EQ(poll("v", id).error(), "workspace watcher does not belong to this workspace");
    std::string upper = id;
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(c));
    // Well formed but in capitals, so the exact lookup misses it; "nope" fails earlier, on its
    // form.
    EXPECT_EQ(poll("linked", upper).error(), "workspace watcher was not found");
    EXPECT_EQ(poll("linked", "nope").error(), "workspace watcher id is invalid");
    EXPECT_EQ(poll(std::string(129, 'w'), id).error(), "workspace id is invalid");
    // The write may also be reported as a change in a later batch; once that
    // is read, a poll with nothing to report times out.
    bool timed_out = false;
    for (int attempt = 0; attempt < 20 && !timed_out; ++attempt)
        timed_out = poll("linked", id).value().at("timedOut").as_bool();
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(stop("v", id));
    // The overlong workspace id that made poll fail just gives false here.
    EXPECT_FALSE(stop(std::string(129, 'w'), id));

    // Hides the workspace while its watcher is open. Polling is refused from then on, but stop
    // must still work so that the watcher can be released.
    exec(services().database(), "UPDATE workspaces SET is_visible = 0 WHERE id = 'linked'");
    auto hidden = poll("linked", id);
    ASSERT_FALSE(hidden);
    EXPECT_EQ(hidden.error(), "workspace is not available");
    EXPECT_TRUE(stop("linked", id));
    EXPECT_FALSE(stop("linked", id));
    EXPECT_EQ(start("missing").error(), "workspace was not found");
}

TEST(WatcherRegistry, LimitAndRoomAfterAStop)
{
    TempDir temp;
    WorkspaceWatcherRegistry registry(2);
    auto open = [&] { return WorkspaceWatcher::open("w", temp.path(), 0).value(); };
    ASSERT_TRUE(registry.add("a", open()));
    ASSERT_TRUE(registry.add("b", open()));
    // A weak pointer lets the test see whether the registry kept a watcher it had refused; the
    // block makes sure the test holds none itself.
    std::weak_ptr<WorkspaceWatcher> refused_watcher;
    {
        auto third = open();
        refused_watcher = third;
        EXPECT_EQ(registry.add("c", std::move(third)).error(), "workspace watcher limit reached");
    }
    EXPECT_TRUE(refused_watcher.expired());
    // Taking one out frees its place: two less one leaves room for "c", which was refused before.
    ASSERT_TRUE(registry.take("a", "w"));
    EXPECT_TRUE(registry.add("c", open()));
    registry.shutdown();
}

TEST(WatcherRegistry, WatchersNobodyPollsExpire)
{
    TempDir temp;
    WorkspaceWatcherRegistry registry(8, 200ms);
    auto idle = WorkspaceWatcher::open("w", temp.path(), 0).value();
    // After the move below, the registry holds the only strong reference, so this pointer expires
    // once the registry lets go.
    std::weak_ptr<WorkspaceWatcher> idle_watcher = idle;
    ASSERT_TRUE(registry.add("idle", std::move(idle)));
    ASSERT_TRUE(registry.add("polled", WorkspaceWatcher::open("w", temp.path(), 0).value()));
    // Four rounds of 100 ms leave "idle" unused for at least 400 ms, past its 200 ms limit, while
    // each poll restarts the count for "polled".
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(registry.get("polled").value()->poll(0));
    }
    EXPECT_EQ(registry.get("idle").value(), nullptr);
    EXPECT_TRUE(idle_watcher.expired());
    EXPECT_NE(registry.get("polled").value(), nullptr);
    registry.shutdown();
}

}  // namespace
}  // namespace qm
