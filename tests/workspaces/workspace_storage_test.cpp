// Stored workspace rows: identifiers, loading, decoding, saving, and the
// listings of visible workspaces and projects in the user's order.

#include "common/command_error.h"
#include "workspaces/workspace_fixture.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/parse.hpp>
#include <sqlite3.h>

namespace qm::testing {
namespace {

// Rows are written with plain SQL instead of through the saving code, so tests can store shapes
// that saving would not produce, such as broken JSON or retired terminal kinds.
class WorkspaceStorageTest : public WorkspaceStoreTest {
protected:
    // The path is always "/folders/" plus the id, which the upsert test relies on to hit the same
    // folder. Arguments are pasted into the statement unescaped, so they must not contain a single
    // quote.
    void insert_workspace(const std::string& id, int visible = 1, const std::string& tabs = "[]",
                          const std::string& opened = "2026-01-01T00:00:00.000Z")
    {
        sql("INSERT INTO workspaces (id,path,name,branch,dirty_files,head_commit,terminal_profiles_json,"
            "active_tab_id,is_visible,last_opened_at) VALUES ('" +
            id + "','/folders/" + id + "','" + id + "','main',0,'abc','" + tabs + "','t'," + std::to_string(visible) +
            ",'" + opened + "')");
    }

    void insert_project(const std::string& id, const std::string& created_at)
    {
        sql("INSERT INTO projects (id,path,name,repository_path,default_branch,created_at,kind) VALUES ('" + id +
            "','/p/" + id + "','" + id + "','/p/" + id + "','main','" + created_at + "','git')");
    }

    std::vector<std::string> listed()
    {
        auto rows = list_visible_workspaces(database());
        EXPECT_TRUE(rows);
        std::vector<std::string> ids;
        if (rows)
            for (const auto& row : *rows)
                ids.push_back(row.id);
        return ids;
    }

    std::vector<std::string> projects_listed()
    {
        // The listing works on the connection itself, so the lock is taken here and held until the
        // function returns. The first star unwraps the result, the second the guard.
        auto guard = lock_storage(database());
        auto projects = list_projects_in_order(**guard);
        EXPECT_TRUE(projects);
        std::vector<std::string> ids;
        if (projects)
            for (const auto& project : *projects)
                ids.push_back(project.id);
        return ids;
    }

    // Replaces an earlier order under the same key. The value is stored as given, so a test can
    // pass text that is not JSON.
    void set_order(const char* key, const std::string& value)
    {
        sql(std::string("INSERT OR REPLACE INTO runtime_meta (key,value) VALUES ('") + key + "','" + value + "')");
    }
};

TEST_F(WorkspaceStorageTest, IdentifierRule)
{
    // Covers the length limit from both sides, 256 and 257, both slashes, and control characters
    // including DEL and U+0085, while accented letters pass. The literals are split before "b"
    // because it is a hex digit and would otherwise be read as part of the escape.
    const std::pair<std::string, bool> cases[] = {
        {"", false},
        {std::string(256, 'a'), true},
        {std::string(257, 'a'), false},
        {"a/b", false},
        {"a\\b", false},
        {"a\tb", false},
        {"a\x7f"
         "b",
         false},
        {"a\xc2\x85"
         "b",
         false},
        {"abc-123", true},
        {"\xc3\xa9t\xc3\xa9", true},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(valid_identifier(text), valid) << text;
}

TEST_F(WorkspaceStorageTest, VisibleRecordLookups)
{
    insert_workspace("shown");
    insert_workspace("hidden", 0);
    EXPECT_EQ(outcome(load_visible_workspace_record(database(), "shown")), "ok");
    // A hidden workspace gives the same answer as one that never existed, so callers cannot tell
    // the two apart. An identifier that breaks the rule gets a different code.
    EXPECT_EQ(outcome(load_visible_workspace_record(database(), "hidden")),
              "WORKSPACE_NOT_FOUND The selected workspace no longer exists.");
    EXPECT_EQ(outcome(load_visible_workspace_record(database(), "nothing")),
              "WORKSPACE_NOT_FOUND The selected workspace no longer exists.");
    EXPECT_EQ(outcome(load_visible_workspace_record(database(), "a/b")),
              "INVALID_ARGUMENT The desktop request is invalid.");
}

TEST_F(WorkspaceStorageTest, DecodingDropsRetiredTerminals)
{
    const std::string sizes = R"("sizes":{"columns":[1],"rows":[1]})";
    // Builds a tab that always carries stored sizes, so each case shows whether decoding kept or
    // dropped them.
    auto tab = [&](const std::string& terminals, const std::string& active) {
        return R"([{"type":"terminal","id":"t","name":"T","layout":"grid","activeTerminalId":")" + active +
               R"(","terminals":[)" + terminals + "]," + sizes + "}]";
    };
    auto terminal = [](const char* id, const char* kind) {
        return std::string(R"({"id":")") + id + R"(","kind":")" + kind + R"(","name":"n"})";
    };
    // The active terminal is the retired one in the middle. After decoding, "c" and "x" remain in
    // order, the first of them becomes active, and the sizes go because they were stored for a
    // different set of terminals.
    insert_workspace("mixed", 1,
                     tab(terminal("c", "claude") + "," + terminal("g", "gemini") + "," + terminal("x", "codex"), "g"));
    insert_workspace("aider", 1, tab(terminal("a", "aider"), "a"));
    insert_workspace("clean", 1, tab(terminal("c", "claude"), "nobody"));

    auto decoded = [&](const std::string& id) {
        auto summary = load_workspace_summary(database(), id);
        EXPECT_TRUE(summary) << id;
        return std::get<TerminalTab>(summary->tabs.at(0));
    };
    auto mixed = decoded("mixed");
    ASSERT_EQ(mixed.terminals.size(), 2u);
    EXPECT_EQ(mixed.terminals[0].id, "c");
    EXPECT_EQ(mixed.terminals[1].id, "x");
    EXPECT_EQ(mixed.active_terminal_id, "c");
    EXPECT_FALSE(mixed.sizes);

    // With its only terminal dropped, the tab has nothing to make active and gets a fresh UUID. It
    // is made up on each load and not stored, so two loads of the same row differ.
    auto first = decoded("aider");
    auto second = decoded("aider");
    EXPECT_TRUE(first.terminals.empty());
    EXPECT_FALSE(first.sizes);
    EXPECT_TRUE(parse_uuid(first.active_terminal_id));
    EXPECT_NE(first.active_terminal_id, second.active_terminal_id);

    // No terminal was dropped here, so the tab is left as stored: even an active id that matches
    // no terminal stays, and so do the sizes.
    auto clean = decoded("clean");
    EXPECT_EQ(clean.active_terminal_id, "nobody");
    EXPECT_TRUE(clean.sizes);
    // Nothing is written back by decoding.
    EXPECT_NE(value("SELECT terminal_profiles_json FROM workspaces WHERE id = 'mixed'")->find("gemini"),
              std::string::npos);
}

TEST_F(WorkspaceStorageTest, RowsThatDoNotDecodeAreStoredDataErrors)
{
    // This is valid JSON but a terminal tab without its required fields, which is an error, unlike
    // the text further down that does not parse at all.
    insert_workspace("bad-tab", 1, R"([{"type":"terminal","id":"t"}])");
    // Written out in full because `insert_workspace` always stores an active tab, and this row
    // needs NULL there.
    sql("INSERT INTO workspaces (id,path,name,branch,dirty_files,head_commit,terminal_profiles_json,active_tab_id,"
        "last_opened_at) VALUES ('no-active','/n','n','b',0,'h','[]',NULL,'x')");
    for (const char* id : {"bad-tab", "no-active"})
        EXPECT_EQ(outcome(load_workspace_summary(database(), id)),
                  "STORAGE_DATA_INVALID Stored workspace data is invalid.")
            << id;
    // Text that is not JSON reads as no tabs and no layout.
    insert_workspace("not-json", 1, "{oops");
    sql("UPDATE workspaces SET pane_layout_json = 'nope' WHERE id = 'not-json'");
    auto summary = load_workspace_summary(database(), "not-json");
    ASSERT_TRUE(summary);
    EXPECT_TRUE(summary->tabs.empty());
    EXPECT_FALSE(summary->pane_layout);
}

TEST_F(WorkspaceStorageTest, SavingIsAnUpsertOnTheFolderThatRevivesHiddenRows)
{
    insert_workspace("old-id", 0);
    auto summary = new_workspace_summary({});
    ASSERT_TRUE(summary);
    summary->id = "new-id";
    summary->name = "Again";
    // The same path as the hidden row, which makes this save an update of that row although the
    // identifiers differ.
    summary->path = "/folders/old-id";
    summary->branch = "dev";
    summary->head_commit = "h";
    ASSERT_EQ(outcome(save_workspace_summary(database(), *summary)), "ok");
    auto rows = query(database(), "SELECT id,name,branch,is_visible,last_opened_at,pane_layout_json FROM workspaces");
    ASSERT_EQ(rows.size(), 1u);
    // The stored identifier wins over the one in the summary, so references to the old workspace
    // stay valid. The remaining fields come from the summary, and the row is visible again with a
    // new opening time.
    EXPECT_EQ(rows[0][0], "old-id");
    EXPECT_EQ(rows[0][1], "Again");
    EXPECT_EQ(rows[0][2], "dev");
    EXPECT_EQ(rows[0][3], "1");
    EXPECT_NE(rows[0][4], "2026-01-01T00:00:00.000Z");
    // The length of a UTC time with milliseconds, as in 2026-01-01T00:00:00.000Z.
    EXPECT_EQ(rows[0][4]->size(), 24u);
    // Stored JSON is compact with sorted keys.
    auto tab_id = std::get<TerminalTab>(summary->tabs[0]).id;
    EXPECT_EQ(*value("SELECT terminal_profiles_json FROM workspaces"),
              R"([{"activeTerminalId":"","id":")" + tab_id +
                  R"(","layout":"grid","name":"Terminals","terminals":[],"type":"terminal"}])");
    EXPECT_TRUE(rows[0][5]->starts_with(R"({"activePaneId":")"));

    // A new row whose identifier belongs to another folder is refused.
    summary->path = "/elsewhere";
    // Only a matching path turns a save into an update. With a new path the row is inserted, and
    // the identifier that is already taken makes the insert fail.
    summary->id = "old-id";
    EXPECT_EQ(outcome(save_workspace_summary(database(), *summary)),
              "STORAGE_FAILED Persistent workspace storage could not be updated.");
}

TEST_F(WorkspaceStorageTest, VisibleWorkspacesFollowTheStoredOrder)
{
    struct Case {
        const char* name;
        std::optional<std::string> order;
        std::vector<std::string> expected;
    };
    // Listed ids come first in their stored order, and the rest follow as they would without one.
    // A repeated id counts at its first place, and hidden or unknown ids are skipped. One wrong
    // element discards the whole order: ["c",1] does not even move "c".
    const Case cases[] = {
        {"absent", std::nullopt, {"a", "b", "c"}},
        {"c then a", R"(["c","a"])", {"c", "a", "b"}},
        {"repeat ranks first", R"(["b","c","b"])", {"b", "c", "a"}},
        {"hidden and gone ids", R"(["h","zz","c"])", {"c", "a", "b"}},
        {"not JSON", "[\"c\"", {"a", "b", "c"}},
        {"not texts", R"(["c",1])", {"a", "b", "c"}},
        {"an object", R"({"c":1})", {"a", "b", "c"}},
    };
    insert_workspace("a");
    insert_workspace("h", 0);
    insert_workspace("b");
    insert_workspace("c");
    for (const auto& c : cases) {
        // Clears the order left by the previous case; otherwise a case without one would inherit
        // it.
        sql("DELETE FROM runtime_meta WHERE key = 'workspace_order'");
        if (c.order)
            set_order("workspace_order", *c.order);
        EXPECT_EQ(listed(), c.expected) << c.name;
    }
}

TEST_F(WorkspaceStorageTest, AtMostAHundredAreListed)
{
    for (int i = 0; i < 101; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "w%03d", i);
        insert_workspace(id);
    }
    // Moves the last of the 101 rows, w000 to w100, to the front, which shows that the order is
    // applied before the cut. The list is then w100 followed by w000 to w098, and w099 falls off.
    set_order("workspace_order", R"(["w100"])");
    auto ids = listed();
    ASSERT_EQ(ids.size(), 100u);
    EXPECT_EQ(ids.front(), "w100");
    EXPECT_EQ(ids.back(), "w098");
}

TEST_F(WorkspaceStorageTest, UnreadableRowsAreLeftOutButStoreFailuresFailTheListing)
{
    insert_workspace("a");
    insert_workspace("b");
    // SQLite keeps text that is not a number even in a numeric column, so this row can be stored
    // but not read as a count.
    sql("UPDATE workspaces SET dirty_files = 'many' WHERE id = 'a'");
    EXPECT_EQ(listed(), std::vector<std::string>{"b"});

    // Interrupt the per-workspace query: the listing reports the failure
    // instead of quietly dropping the workspace. The handler goes on the
    // writing connection and on every reading one (held all at once, each
    // taking of a reader gets another).
    auto interrupt = [this](bool on) {
        // A nonzero return makes SQLite abort the running statement. The handler looks through the
        // connection's prepared statements for a busy one that ends in "WHERE id = ?", so the
        // query that collects the ids still completes and only the load of a single workspace is
        // cut off.
        auto stop_listing = [](void* db) -> int {
            for (auto* stmt = sqlite3_next_stmt(static_cast<sqlite3*>(db), nullptr); stmt;
                 stmt = sqlite3_next_stmt(static_cast<sqlite3*>(db), stmt))
                if (const char* sql = sqlite3_sql(stmt);
                    sqlite3_stmt_busy(stmt) && sql && std::string_view(sql).ends_with("WHERE id = ?"))
                    return 1;
            return 0;
        };
        // The guards stay in the vector until the handlers are set. Releasing one early could hand
        // the same reader out again and leave another without a handler.
        std::vector<StorageGuard> guards;
        guards.push_back(std::move(*lock_storage(database())));
        for (std::size_t i = 0; i < STORE_READERS; ++i)
            guards.push_back(std::move(*read_storage(database())));
        // The handler is asked about every instruction, so even a very short query is caught. The
        // plus sign turns the lambda into the plain function pointer that the C interface takes.
        for (auto& guard : guards)
            sqlite3_progress_handler(guard->handle(), on ? 1 : 0, on ? +stop_listing : nullptr, guard->handle());
    };
    interrupt(true);
    auto rows = list_visible_workspaces(database());
    ASSERT_FALSE(rows);
    // The interruption arrives as a database error, not as unreadable data, and that difference
    // decides whether the listing fails or skips the row. The desktop snapshot passes the failure
    // on too.
    EXPECT_EQ(rows.error().kind(), StorageError::Kind::Sqlite);
    auto failed = load_desktop_snapshot(*services_, std::nullopt, DocumentForm::whole);
    ASSERT_FALSE(failed);
    EXPECT_EQ(code_and_message(failed.error()), "STORAGE_FAILED Persistent workspace storage could not be updated.");
    // The handlers must come off before the next listing. It then gives the same result as at the
    // start, so the failed attempt left nothing behind.
    interrupt(false);
    EXPECT_EQ(listed(), std::vector<std::string>{"b"});
}

TEST_F(WorkspaceStorageTest, ProjectsFollowTheStoredOrder)
{
    // Inserted out of date order on purpose: p2 goes in last but is older than p3, so the expected
    // list shows sorting by creation time. A stored order then moves p3 ahead and leaves the
    // others as they were, and one that does not parse is ignored.
    insert_project("p1", "2026-01-01T00:00:00.000Z");
    insert_project("p3", "2026-01-02T00:00:00.000Z");
    insert_project("p2", "2026-01-01T00:00:00.000Z");
    EXPECT_EQ(projects_listed(), (std::vector<std::string>{"p1", "p2", "p3"}));
    set_order("project_order", R"(["p3"])");
    EXPECT_EQ(projects_listed(), (std::vector<std::string>{"p3", "p1", "p2"}));
    set_order("project_order", "oops");
    EXPECT_EQ(projects_listed(), (std::vector<std::string>{"p1", "p2", "p3"}));
}

}  // namespace
}  // namespace qm::testing
