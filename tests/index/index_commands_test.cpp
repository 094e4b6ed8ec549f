/*
 * Drives the index commands (start, stop, poll, query, invalidate) against a real RepositoryIndex
 * over the fixture's temporary store. A test writes source files, starts the worker and waits
 * until it settles, then calls commands and compares their replies. Many replies are compared as
 * serialized JSON, so member names and member order count as well as values. Polling takes events
 * out of the worker's queue, so the order of polls within a test matters.
 */
#include "index/index_commands.h"

#include "index/repository_index.h"
#include "index_fixture.h"
#include "storage/database.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace qm {
namespace {

using testing::IndexFixture;

class IndexCommands : public IndexFixture {
protected:
    // A member of the derived class, so it is destroyed before the state and the temporary folder
    // held by the base.
    std::unique_ptr<RepositoryIndex> index;

    void SetUp() override
    {
        // Must come first: until the base has run, state is an empty optional and there is no
        // workspace row to index.
        IndexFixture::SetUp();
        RepositoryIndexOptions options;
        // With no watcher, later changes reach the index only through explicit invalidations,
        // which keeps the event counts below exact.
        options.watch_files = false;
        index = std::make_unique<RepositoryIndex>(state->shared_database(), options);
    }

    // Each call removes the events it returns. On failure it records the error and gives an empty
    // object, on which a later at() throws.
    boost::json::object poll(std::optional<std::uint16_t> page = std::nullopt)
    {
        auto reply = poll_workspace_index(*index, {workspace_id, page});
        EXPECT_TRUE(reply) << reply.error();
        return reply ? record::write(*reply).as_object() : boost::json::object{};
    }

    // A failed ASSERT here leaves only this helper; the calling test goes on.
    void start_and_settle()
    {
        auto started = start_workspace_index(*index, {workspace_id});
        ASSERT_TRUE(started) << started.error();
        EXPECT_EQ(boost::json::serialize(record::write(*started)), R"({"workspaceId":"ws-one","status":"starting"})");
        // The first star unwraps the result and the second the shared pointer, which stays alive
        // until the wait has returned.
        ASSERT_TRUE(wait_settled(**index->find(workspace_id)));
    }
};

TEST_F(IndexCommands, PollReportsEventsCountsAndState)
{
    // Each file holds one import and one function, so the three totals must all come to 70.
    for (int i = 0; i < 70; ++i)
        write("f" + std::to_string(i) + ".rs", "use a::b;\nfn f() {}\n");
    start_and_settle();
    // The cases share one queue and run in order: a page of 0 still yields one event, no page
    // yields 32, and 1000 takes what is left, 71 - 1 - 32 = 38.
    struct Case {
        std::optional<std::uint16_t> page;
        std::size_t events;
    };
    // 70 file events and one progress event are queued.
    for (const auto& c : {Case{0, 1}, Case{std::nullopt, 32}, Case{1000, 38}}) {
        auto reply = poll(c.page);
        EXPECT_EQ(reply.at("events").as_array().size(), c.events);
    }
    // The queue is empty by now, yet the counts are still there, since they come from the stored
    // rows and not from the events.
    auto reply = poll();
    EXPECT_EQ(boost::json::serialize(reply),
              R"({"events":[],"imports":70,"indexedFiles":70,"pendingPaths":0,"rescanRequired":false,)"
              R"("status":"ready","symbols":70,"error":null})");
}

TEST_F(IndexCommands, PollWhoseCountsFailKeepsTheLossVisible)
{
    write("a.rs", "fn a() {}\n");
    start_and_settle();
    {
        // The block gives the storage lock back before the poll, which reads the same store. With
        // the table renamed, the counts cannot be read.
        auto guard = lock_storage(database());
        ASSERT_TRUE((*guard)->execute("ALTER TABLE workspace_index_imports RENAME TO imports_away"));
    }
    auto failed = poll_workspace_index(*index, {workspace_id, std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "repository index storage failed");
    {
        auto guard = lock_storage(database());
        ASSERT_TRUE((*guard)->execute("ALTER TABLE imports_away RENAME TO workspace_index_imports"));
    }
    // The taken events are gone; the next poll says so, and the worker
    // scans again after its next invalidation.
    auto reply = poll();
    EXPECT_TRUE(reply.at("events").as_array().empty());
    EXPECT_EQ(reply.at("rescanRequired"), true);
    EXPECT_TRUE((*index->find(workspace_id))->rescan_requested.load());
    // The loss is reported once: the poll before this one cleared it.
    EXPECT_EQ(poll().at("rescanRequired"), false);
}

TEST_F(IndexCommands, QueryValidatesAndSearchesStoredRows)
{
    write("src/lib.rs", "use std::collections::HashMap;\nfn parse_all() {}\nfn parser() {}\nstruct a_b;\n");
    start_and_settle();
    // True means that a worker was running and has been stopped.
    ASSERT_EQ(stop_workspace_index(*index, {workspace_id}).value(), true);
    // The rows stay searchable without a worker.
    auto reply = query_workspace_index_command(*index, {workspace_id, "parse", std::nullopt});
    ASSERT_TRUE(reply) << reply.error();
    // Lines and columns count from 1 and the end column lies one past the last character: "fn
    // parse_all() {}" has 17 characters, so it ends at 18.
    EXPECT_EQ(boost::json::serialize(record::write(*reply)),
              R"({"imports":[],"symbols":[)"
              R"({"endColumn":18,"endLine":2,"kind":"function","name":"parse_all","relativePath":"src/lib.rs",)"
              R"("startColumn":1,"startLine":2,"workspaceId":"ws-one"},)"
              R"({"endColumn":15,"endLine":3,"kind":"function","name":"parser","relativePath":"src/lib.rs",)"
              R"("startColumn":1,"startLine":3,"workspaceId":"ws-one"}]})");
    auto imports = query_workspace_index_command(*index, {workspace_id, "collections", std::nullopt});
    ASSERT_TRUE(imports) << imports.error();
    EXPECT_EQ(boost::json::serialize(record::write(*imports)),
              R"({"imports":[{"kind":"use","line":1,"relativePath":"src/lib.rs","source":"std::collections::HashMap",)"
              R"("workspaceId":"ws-one"}],"symbols":[]})");
    // A limit of 0 still gives one match, and it applies to symbols and imports separately; "a"
    // occurs in three symbols and in the import.
    auto limited = query_workspace_index_command(*index, {workspace_id, "a", 0});
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->symbols.size(), 1u);
    EXPECT_EQ(limited->imports.size(), 1u);
    // 201 characters is one too many, as the 200 accepted below show. Blank text and control
    // characters are refused too.
    for (std::string bad : {std::string(201, 'a'), std::string("   "), std::string("a\tb"), std::string("a\nb")})
        EXPECT_EQ(query_workspace_index_command(*index, {workspace_id, bad, std::nullopt}).error(),
                  "invalid repository index query");
    EXPECT_TRUE(query_workspace_index_command(*index, {workspace_id, std::string(200, 'a'), std::nullopt}));
}

TEST_F(IndexCommands, InvalidateChecksItsPath)
{
    write("a.rs", "fn a() {}\n");
    start_and_settle();
    struct Case {
        std::optional<std::string> path;
        std::optional<bool> rescan;
        std::string error;  // empty: accepted
    };
    // A backslash counts as a separator. With rescan set the path is not checked, so "/x.rs"
    // passes there but fails with rescan false; giving neither a path nor a rescan is refused.
    const Case cases[] = {
        {"src/../x.rs", std::nullopt, "invalid relativePath"},
        {"/x.rs", false, "invalid relativePath"},
        {"a//b.rs", std::nullopt, "invalid relativePath"},
        {"a/./b.rs", std::nullopt, "invalid relativePath"},
        {"C:x.rs", std::nullopt, "invalid relativePath"},
        {std::nullopt, std::nullopt, "relativePath is required"},
        {"src\\x.rs", std::nullopt, ""},
        {"/x.rs", true, ""},
    };
    for (const auto& c : cases) {
        auto reply = invalidate_workspace_index(*index, {workspace_id, c.path, c.rescan});
        if (c.error.empty()) {
            ASSERT_TRUE(reply) << reply.error();
            EXPECT_EQ(*reply, true);
        } else {
            EXPECT_EQ(reply.error(), c.error) << c.path.value_or("(none)");
        }
    }
}

TEST_F(IndexCommands, WorkspaceChecks)
{
    // This folder is never created, so "workspace was not found" shows that visibility is checked
    // before the folder.
    add_workspace("ws-hidden", root / "hidden", false);
    // The failure text, or none when the command succeeded.
    auto error_of = [](const auto& result) -> std::optional<std::string> {
        // The explicit optional type is needed: nullopt and a plain string have no common type for
        // the conditional.
        return result ? std::nullopt : std::optional<std::string>(result.error());
    };
    // All the calls run, top to bottom, while this array is built. No worker is started, so the
    // visible workspace gets "not running", while the hidden one is already refused as not found.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {error_of(start_workspace_index(*index, {"ws-hidden"})), "workspace was not found"},
        {error_of(poll_workspace_index(*index, {"ws-hidden", std::nullopt})), "workspace was not found"},
        {error_of(query_workspace_index_command(*index, {"ws-hidden", "a", std::nullopt})), "workspace was not found"},
        {error_of(invalidate_workspace_index(*index, {"ws-hidden", std::nullopt, true})), "workspace was not found"},
        {error_of(poll_workspace_index(*index, {workspace_id, std::nullopt})), "repository index is not running"},
        {error_of(invalidate_workspace_index(*index, {workspace_id, std::nullopt, true})),
         "repository index is not running"},
        {error_of(stop_workspace_index(*index, {"a/b"})), "invalid workspaceId"},
        {error_of(start_workspace_index(*index, {""})), "invalid workspaceId"},
    };
    // A command that succeeded gives an empty optional, which equals no string, so it fails the
    // check.
    for (const auto& [reply, error] : cases) {
        EXPECT_EQ(reply, error);
    }
    // Stop looks only at the id's form.
    EXPECT_EQ(stop_workspace_index(*index, {"ws-hidden"}).value(), false);
}

}  // namespace
}  // namespace qm
