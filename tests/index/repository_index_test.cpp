/*
 * Runs the index on real folders: a worker scans the tree in the background, stores rows and
 * queues events, while the test waits for it to settle or polls the store. Results are compared
 * with expected text rows or with a fresh index of a copy of the tree. Where a test needs control
 * over the generation or the stop flag, it calls the scan functions itself on the test's own
 * thread. Draining events and reading the state both clear what they return, so the order of those
 * calls matters.
 */
#include "index/repository_index.h"

#include "index/index_store.h"
#include "index_fixture.h"
#include "storage/database.h"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::IndexFixture;
using Type = WorkspaceIndexEvent::Type;

// The expected positions further down are counted in this text: the struct takes 27 characters
// from column 1 and ends at 28, and the method takes 31 from column 5 and ends at 36.
constexpr const char* RUST = "use std::io::{self, Read};\npub struct Point { x: i32 }\nimpl Point {\n    fn len(&self) "
                             "-> i32 { self.x }\n}\n";
// Gives two imports, as the re-export counts as one, and two symbols, the class and its method.
constexpr const char* TS = "import { a } from './a';\nexport * from './b';\nexport class Box { open(): void {} }\n";

class RepositoryIndexTest : public IndexFixture {
protected:
    // Destroyed before the state and the temporary folder in the base class.
    std::unique_ptr<RepositoryIndex> index;

    // Returns while the first scan may still be running, so callers wait with wait_settled.
    // Without watch, later changes on disk go unnoticed until something is enqueued.
    void start_index(bool watch = false)
    {
        RepositoryIndexOptions options;
        options.watch_files = watch;
        index = std::make_unique<RepositoryIndex>(state->shared_database(), options);
        auto started = index->start(workspace_id);
        ASSERT_TRUE(started) << started.error();
    }

    // The shared pointer keeps the worker object readable even after the index has dropped it. On
    // failure the result is null.
    std::shared_ptr<RepositoryIndexWorker> worker()
    {
        auto found = index->find(workspace_id);
        EXPECT_TRUE(found) << found.error();
        return found ? *found : nullptr;
    }

    // Takes the events out of the queue, so a second call returns only what was queued since.
    std::vector<std::string> all_events()
    {
        std::vector<std::string> out;
        for (const auto& event : worker()->drain_events(1000))
            out.push_back(boost::json::serialize(record::write(index_event_record(event))));
        return out;
    }

    // The rows a fresh full index of the same tree gives: a worker of its own
    // on a copy of the folder.
    std::vector<std::string> fresh_index_rows()
    {
        // The copy lies beside root: inside it, it would become part of the tree that is being
        // copied and indexed.
        auto copy = root.parent_path() / "fresh";
        fs::remove_all(copy);
        fs::copy(root, copy, fs::copy_options::recursive);
        add_workspace("ws-fresh", copy);
        RepositoryIndexOptions options;
        options.watch_files = false;
        RepositoryIndex fresh(state->shared_database(), options);
        EXPECT_TRUE(fresh.start("ws-fresh"));
        EXPECT_TRUE(wait_settled(**fresh.find("ws-fresh")));
        // The text lines leave out the workspace id, so they can be compared directly with the
        // rows of the original workspace. The fresh index ends with this function.
        return index_rows("ws-fresh");
    }
};

TEST_F(RepositoryIndexTest, FullScanIndexesSourcesOutsideSkippedFolders)
{
    write("src/lib.rs", RUST);
    write("web/app.ts", TS);
    write("web/view.tsx", "export function View() { return <div/>; }\n");
    write("web/types.d.ts", "export interface Shape { kind: string }\n");
    // Neither node_modules nor target is entered, though both hold files with source extensions.
    write("node_modules/dep/index.ts", "export const x = 1;\n");
    write("target/debug/build.rs", "fn main() {}\n");
    write("README.md", "# readme\n");
    write("src/empty.rs", "");
    // The link must not give a second row for the same source.
    fs::create_symlink(root / "src/lib.rs", root / "src/link.rs");
    start_index();
    ASSERT_TRUE(wait_settled(*worker()));
    EXPECT_EQ(indexed_paths(workspace_id),
              (std::vector<std::string>{"src/empty.rs", "src/lib.rs", "web/app.ts", "web/types.d.ts", "web/view.tsx"}));
    auto rows = index_rows(workspace_id);
    // The comma expression reports a failure that lists all the rows, then gives false, so a
    // missing row can be seen at once among those that exist.
    auto has = [&](const std::string& row) {
        return std::find(rows.begin(), rows.end(), row) != rows.end() ||
               (ADD_FAILURE() << ::testing::PrintToString(rows), false);
    };
    EXPECT_TRUE(has("symbol|src/lib.rs|0|struct|Point|2:1-2:28"));
    EXPECT_TRUE(has("symbol|src/lib.rs|1|function|len|4:5-4:36"));
    EXPECT_TRUE(has("import|src/lib.rs|0|use|std::io::{self, Read}|1"));
    EXPECT_TRUE(has("import|web/app.ts|0|import|./a|1"));
    EXPECT_TRUE(has("import|web/app.ts|1|export|./b|2"));
    // An empty file still gets a row and a revision, with size 0.
    EXPECT_TRUE(has("file|src/empty.rs|e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855|0|\"rust\"|"
                    "indexed|"));
    auto events = all_events();
    // The revision is cut from the stored row so that event and store must agree:
    // "file|web/app.ts|" is 16 characters long, and the 64 after it are the revision.
    EXPECT_NE(std::find(events.begin(), events.end(),
                        R"({"type":"fileIndexed","relative_path":"web/app.ts","imports":2,"revision":")" +
                            rows[std::find_if(rows.begin(), rows.end(),
                                              [](const std::string& r) { return r.rfind("file|web/app.ts", 0) == 0; }) -
                                 rows.begin()]
                                .substr(16, 64) +
                            R"(","symbols":2})"),
              events.end());
}

// More files than the scan keeps between its walk and its writes, and
// several transactions' worth: every file is stored once, and the writes
// (the last events kept) follow the walk's order.
TEST_F(RepositoryIndexTest, ALargeTreeIsWrittenWholeInWalkOrder)
{
    constexpr int FILES = 2600;
    for (int i = 0; i < FILES; ++i) {
        char name[32];
        // Zero padding makes text order equal number order, which the sorted check at the end
        // relies on.
        std::snprintf(name, sizeof name, "many/f%04d.rs", i);
        write(name, "fn f" + std::to_string(i) + "() {}\nuse m" + std::to_string(i) + ";\n");
    }
    start_index();
    ASSERT_TRUE(wait_settled(*worker(), std::chrono::seconds(240)));
    auto counts = count_workspace_index(database(), workspace_id);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->files, static_cast<std::uint64_t>(FILES));
    EXPECT_EQ(counts->symbols, static_cast<std::uint64_t>(FILES));
    EXPECT_EQ(counts->imports, static_cast<std::uint64_t>(FILES));
    auto rows = index_rows(workspace_id);
    // The first file, one from the middle and the last.
    for (int i : {0, 1299, FILES - 1}) {
        char path[32];
        std::snprintf(path, sizeof path, "many/f%04d.rs", i);
        // The end column grows with the digits: "fn f0() {}" has 10 characters and ends at 11, "fn
        // f2599() {}" has 13 and ends at 14.
        auto symbol = "symbol|" + std::string(path) + "|0|function|f" + std::to_string(i) +
                      "|1:1-1:" + std::to_string(10 + std::to_string(i).size());
        EXPECT_NE(std::find(rows.begin(), rows.end(), symbol), rows.end()) << symbol;
    }
    std::vector<std::string> written;
    // The queue is bounded, so this sees only the tail of the 2600 file events.
    for (const auto& event : worker()->drain_events(1000))
        if (event.type == Type::FileIndexed)
            written.push_back(event.relative_path);
    // Without a minimum, an empty or very short list would pass the sorted check and prove
    // nothing.
    ASSERT_GT(written.size(), 64u);
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    EXPECT_EQ(written.back(), "many/f2599.rs");
}

TEST_F(RepositoryIndexTest, RescanRemovesRowsOfDeletedFiles)
{
    write("a.rs", "fn a() {}\n");
    write("b/c.rs", "fn c() {}\n");
    start_index();
    ASSERT_TRUE(wait_settled(*worker()));
    fs::remove_all(root / "b");
    // An invalidation without a path asks for a full scan. Nothing watches the folder, so only
    // that scan can notice the deletion.
    ASSERT_TRUE(index->enqueue(workspace_id, IndexInvalidation{}));
    ASSERT_TRUE(wait_until([&] { return indexed_paths(workspace_id) == std::vector<std::string>{"a.rs"}; }));
}

TEST_F(RepositoryIndexTest, AFileTheStoreRefusesCostsOnlyItsOwnEvent)
{
    write("a.rs", "fn a() {}\n");
    // The file system allows a colon, but the store's path rule refuses it.
    write("odd:name.rs", "fn odd() {}\n");
    write("z.rs", "fn z() {}\n");
    start_index();
    ASSERT_TRUE(wait_settled(*worker()));
    // The files on both sides of the refused one in name order are stored, so the scan went on
    // past it.
    EXPECT_EQ(indexed_paths(workspace_id), (std::vector<std::string>{"a.rs", "z.rs"}));
    auto events = all_events();
    EXPECT_EQ(std::count(events.begin(), events.end(),
                         R"({"type":"error","message":"repository index storage failed"})"),
              1);
    // Such a path does not keep the clean-up of deleted files from running.
    fs::remove(root / "z.rs");
    ASSERT_TRUE(index->enqueue(workspace_id, IndexInvalidation{}));
    ASSERT_TRUE(wait_until([&] { return indexed_paths(workspace_id) == std::vector<std::string>{"a.rs"}; }));
}

TEST_F(RepositoryIndexTest, OversizeFilesAreStoredAsSkipped)
{
    // Exactly as long as the limit: the 9 characters of the function replace 9 spaces, so the
    // length stays the same.
    std::string limit(INDEX_FILE_SIZE_LIMIT, ' ');
    limit.replace(0, 9, "fn a() {}");
    write("fits.rs", limit);
    write("over.rs", limit + " ");
    start_index();
    ASSERT_TRUE(wait_settled(*worker()));
    auto rows = index_rows(workspace_id);
    // Two file rows and one symbol: the oversize file gets a row of its own, but nothing in it is
    // indexed.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].substr(0, 13), "file|fits.rs|");
    // The limit is inclusive: a file of exactly 2097152 bytes is indexed.
    EXPECT_NE(rows[0].find("|2097152|\"rust\"|indexed|"), std::string::npos);
    // The revision of a skipped file is a marker that ends in its size, 2097153, one byte over the
    // limit.
    EXPECT_EQ(rows[1].substr(0, 22), "file|over.rs|oversize-");
    EXPECT_NE(rows[1].find("-2097153|2097153|\"rust\"|skipped|source exceeds repository index limit"),
              std::string::npos);
    EXPECT_EQ(rows[2], "symbol|fits.rs|0|function|a|1:1-1:10");
}

TEST_F(RepositoryIndexTest, BackslashPathIsIndexedOnceUnderItsSlashForm)
{
    write("src/lib.rs", "fn one() {}\n");
    start_index();
    ASSERT_TRUE(wait_settled(*worker()));
    write("src/lib.rs", "fn one() {}\nfn two() {}\n");
    ASSERT_TRUE(index->enqueue(workspace_id, IndexInvalidation{"src\\lib.rs"}));
    // One file row and two symbols. A second entry under the backslash spelling would add rows and
    // break this count.
    ASSERT_TRUE(wait_until([&] { return index_rows(workspace_id).size() == 3; }));
    EXPECT_EQ(indexed_paths(workspace_id), std::vector<std::string>{"src/lib.rs"});
    auto events = all_events();
    EXPECT_NE(events.back().find(R"("relative_path":"src/lib.rs")"), std::string::npos) << events.back();
}

TEST_F(RepositoryIndexTest, ScanCutShortByAPathIsScheduledAgain)
{
    write("a.rs", "fn a() {}\n");
    write("b/c.rs", "fn c() {}\n");
    // Created by hand rather than through the index, so the scans below run on this thread and
    // their effects can be checked right after each call.
    auto w = std::make_shared<RepositoryIndexWorker>(workspace_id, root.string());
    // A scan that runs under an older generation than the worker's stops
    // before its first folder, as one superseded by a path invalidation does.
    w->generation.store(1);
    run_full_scan(*w, database(), 0, true);
    // A superseded scan must not report Ready, since nothing has been indexed; it leaves a request
    // for another scan instead.
    EXPECT_EQ(w->status(), WorkspaceIndexStatus::Indexing);
    EXPECT_TRUE(w->rescan_requested.load());
    EXPECT_TRUE(index_rows(workspace_id).empty());
    // Stopped by the stop flag: nothing is asked for.
    w->rescan_requested.store(false);
    w->stop_flag.store(true);
    // The generation matches this time, so the stop flag alone ends the scan.
    run_full_scan(*w, database(), 1, true);
    EXPECT_FALSE(w->rescan_requested.load());
}

TEST_F(RepositoryIndexTest, InvalidationsDuringTheFirstScanEndInAFullIndex)
{
    // 100 files spread over ten folders, ten in each.
    for (int i = 0; i < 100; ++i)
        write("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".rs", "fn f() {}\n");
    start_index();
    // These may arrive while the first scan is still running and cut it short; the index must be
    // complete all the same.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(index->enqueue(workspace_id, IndexInvalidation{"d0/f0.rs"}));
    ASSERT_TRUE(wait_settled(*worker()));
    EXPECT_EQ(indexed_paths(workspace_id).size(), 100u);
    // Compares symbols and revisions as well, not just the set of paths.
    EXPECT_EQ(index_rows(workspace_id), fresh_index_rows());
}

TEST_F(RepositoryIndexTest, LostEventsAreReportedAndFollowedByAScan)
{
    for (int i = 0; i < 140; ++i)
        write("f" + std::to_string(i) + ".rs", "fn f() {}\n");
    start_index();
    auto w = worker();
    ASSERT_TRUE(wait_settled(*w));
    // The 140 files produce more events than the queue holds, so exactly the limit is left.
    EXPECT_EQ(w->drain_events(1000).size(), INDEX_EVENT_LIMIT);
    auto state = w->read_state();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->rescan_required);
    // Reading the state clears the flag, so the second reading is false.
    EXPECT_FALSE(w->read_state()->rescan_required);
    // The scan runs after the next invalidation, not before.
    EXPECT_TRUE(w->rescan_requested.load());
    // The path, then every file once more: every row is written again. The
    // store tells, not the events: the scan's 140 events overrun the queue
    // again whenever this thread is slower than the scan.
    constexpr const char* MARKED = "2000-01-01T00:00:00.000Z";
    // The first column of the statement's first row (0 for none).
    auto first_number = [&](const char* sql) -> std::int64_t {
        // The lock is held for one statement only, so the worker can write between two polls.
        auto guard = lock_storage(database());
        EXPECT_TRUE(guard);
        auto statement = (*guard)->prepare(sql);
        EXPECT_TRUE(statement);
        statement->bind(1, workspace_id).bind(2, MARKED);
        auto row = statement->step();
        EXPECT_TRUE(row);
        // Also serves the UPDATE below, which yields no row and so gives 0.
        return *row ? *statement->int64(0) : 0;
    };
    // Sets all the update times to an old date, so that any row written later stands out. The
    // times compare correctly as text because the year comes first.
    first_number("UPDATE workspace_index_files SET updated_at = ?2 WHERE workspace_id = ?1");
    EXPECT_EQ(first_number("SELECT COUNT(*) FROM workspace_index_files WHERE workspace_id = ?1 AND updated_at = ?2"),
              140);
    // Handling this path alone would renew a single row; reaching 140 takes the full scan that was
    // still owed.
    ASSERT_TRUE(index->enqueue(workspace_id, IndexInvalidation{"f0.rs"}));
    EXPECT_TRUE(wait_until([&] {
        // Emptied on every check, to leave room for the events of the running scan.
        w->drain_events(INDEX_EVENT_LIMIT);
        return first_number("SELECT COUNT(*) FROM workspace_index_files WHERE workspace_id = ?1 AND updated_at > ?2") ==
               140;
    }));
}

TEST_F(RepositoryIndexTest, MissingFilesAndStaleWorkStoreNothing)
{
    write("a.rs", "fn a() {}\n");
    start_index();
    auto w = worker();
    ASSERT_TRUE(wait_settled(*w));
    // Clears the events and flags of the first scan, so that what follows comes only from the
    // direct calls.
    w->drain_events(1000);
    w->read_state();
    // A file that is gone counts as removed, even with no row to remove.
    fs::rename(root / "a.rs", root / "b.txt");
    index_workspace_file(*w, database(), root, "a.rs", w->generation.load());
    EXPECT_EQ(boost::json::serialize(record::write(index_event_record(w->drain_events(1).at(0)))),
              R"({"type":"fileRemoved","relative_path":"a.rs"})");
    // Work under an older generation stores nothing.
    write("a.rs", "fn a() {}\n");
    // The number passed is one above the worker's own; it is the mismatch that makes the call do
    // nothing.
    index_workspace_file(*w, database(), root, "a.rs", w->generation.load() + 1);
    EXPECT_TRUE(w->drain_events(10).empty());
    // The row went with the call above and has not come back, although the file exists again.
    EXPECT_TRUE(index_rows(workspace_id).empty());
}

TEST_F(RepositoryIndexTest, StartStopAndTheWorkerLimit)
{
    write("a.rs", "fn a() {}\n");
    start_index();
    ASSERT_TRUE(wait_settled(*worker()));
    // Starting a workspace that already runs succeeds and reports its current status, Ready,
    // rather than beginning anew.
    auto again = index->start(workspace_id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->second, WorkspaceIndexStatus::Ready);

    // Seven more workers besides the first make eight, which is the limit the ninth start runs
    // into.
    for (int i = 1; i < 8; ++i) {
        auto id = "ws-" + std::to_string(i);
        fs::create_directories(root / id);
        add_workspace(id, root / id);
        auto started = index->start(id);
        ASSERT_TRUE(started) << started.error();
    }
    fs::create_directories(root / "ws-9");
    add_workspace("ws-9", root / "ws-9");
    auto refused = index->start("ws-9");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "repository index workspace limit reached");
    // A worker in "error" makes room. Its first scan ends first: on a slow
    // machine it may still be running, and would then write its own status
    // over the one set here.
    auto third = index->find("ws-3");
    ASSERT_TRUE(third) << third.error();
    ASSERT_TRUE(wait_settled(**third));
    (*third)->set_status(WorkspaceIndexStatus::Error, "x");
    // The worker in error is dropped to make room, so looking it up afterwards fails as if it had
    // never run.
    EXPECT_TRUE(index->start("ws-9"));
    auto gone = index->find("ws-3");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "repository index is not running");

    // Held here because the index no longer hands the worker out after the stop, while its final
    // status still has to be read.
    auto w = worker();
    EXPECT_EQ(index->stop(workspace_id), true);
    EXPECT_EQ(w->status(), WorkspaceIndexStatus::Cancelled);
    EXPECT_EQ(index->stop(workspace_id), false);
    EXPECT_EQ(index->find(workspace_id).error(), "repository index is not running");
    EXPECT_EQ(index->enqueue(workspace_id, {}).error(), "repository index is not running");

    add_workspace("ws-gone", root / "missing");
    EXPECT_EQ(index->start("ws-gone").error(), "workspace path is unavailable");
    fs::create_directories(root / "hidden");
    add_workspace("ws-hidden", root / "hidden", false);
    // This folder exists, so only the hidden row can be the reason for the refusal.
    EXPECT_EQ(index->start("ws-hidden").error(), "workspace was not found");
    EXPECT_EQ(index->start("bad/id").error(), "invalid workspaceId");
}

TEST_F(RepositoryIndexTest, ScanOfAVanishedRootFails)
{
    auto w = std::make_shared<RepositoryIndexWorker>(workspace_id, (root / "missing").string());
    // The last argument decides which message a missing root gives: this one with true, "workspace
    // could not be opened" with false.
    run_full_scan(*w, database(), 0, true);
    auto state = w->read_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, WorkspaceIndexStatus::Error);
    EXPECT_EQ(state->error, "repository index scan was interrupted");
    run_full_scan(*w, database(), 0, false);
    EXPECT_EQ(w->read_state()->error, "workspace could not be opened");
}

TEST_F(RepositoryIndexTest, EditsRenamesAndDeletionsWhileIndexingMatchAFreshIndex)
{
    for (int i = 0; i < 300; ++i)
        write("pkg" + std::to_string(i % 10) + "/m" + std::to_string(i) + ".rs",
              "fn f" + std::to_string(i) + "() {}\n");
    write("web/app.ts", TS);
    // The watcher is on, as no test code enqueues anything here: every change has to be noticed by
    // the scan or by the watcher.
    start_index(true);
    // While the first scan runs: edit, create, rename (a file and a folder)
    // and delete.
    write("pkg0/m0.rs", "fn changed() {}\nstruct Added;\n");
    write("web/new.tsx", "export class Fresh {}\n");
    fs::rename(root / "pkg1/m1.rs", root / "pkg1/renamed.rs");
    // Moves 30 files at once: each old path must lose its rows and each new one gain them.
    fs::rename(root / "pkg2", root / "moved");
    fs::remove(root / "pkg3/m3.rs");
    fs::remove_all(root / "pkg4");
    auto w = worker();
    ASSERT_TRUE(wait_settled(*w));
    // Changes after the scan reach the index through the watcher alone.
    write("web/app.ts", "export function later() {}\n");
    fs::rename(root / "web/new.tsx", root / "web/newer.tsx");
    fs::remove(root / "pkg5/m5.rs");
    // Waits for one sign each of the rename's new name, the deletion and the rename's old name.
    // The edit of web/app.ts is covered by the full comparison at the end.
    ASSERT_TRUE(wait_until([&] {
        auto paths = indexed_paths(workspace_id);
        return std::find(paths.begin(), paths.end(), "web/newer.tsx") != paths.end() &&
               std::find(paths.begin(), paths.end(), "pkg5/m5.rs") == paths.end() &&
               std::find(paths.begin(), paths.end(), "web/new.tsx") == paths.end();
    }));
    ASSERT_TRUE(wait_settled(*w));
    auto expected = fresh_index_rows();
    // Polled rather than compared once, since late watcher events may still be changing rows. The
    // tree no longer changes, so the expected rows stay valid.
    ASSERT_TRUE(wait_until([&] { return index_rows(workspace_id) == expected; }, std::chrono::seconds(10)));
}

}  // namespace
}  // namespace qm
