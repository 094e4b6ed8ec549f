// The workspace commands that change stored workspaces and live terminals:
// activation, ordering, renaming, removal, roots and the tab update.

#include "common/command_error.h"
#include "projects/project_commands.h"
#include "projects/projects.h"
#include "terminals/terminal.h"
#include "workspaces/workspace_fixture.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/parse.hpp>

#include <chrono>
#include <thread>

namespace qm::testing {
namespace {

// Tab ids have to be UUIDs to be accepted. Tabs, terminals and panes use different leading digits,
// so a mixed-up id stands out in a failure message.
constexpr const char* TAB_A = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* TAB_B = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* TERM_1 = "bbbbbbbb-0000-4000-8000-000000000001";
constexpr const char* TERM_2 = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr const char* TERM_3 = "bbbbbbbb-0000-4000-8000-000000000003";
constexpr const char* PANE = "cccccccc-0000-4000-8000-000000000001";
constexpr const char* OTHER_UUID = "dddddddd-0000-4000-8000-000000000001";

// The extra text is pasted in as it is after the last member, so it has to begin with a comma, as
// in ,"model":"m1".
std::string terminal(const char* id, const std::string& extra = "", const std::string& name = "Bash")
{
    return std::string(R"({"id":")") + id + R"(","kind":"bash","name":")" + name + R"(","profileId":"bash")" + extra +
           "}";
}

// The active terminal defaults to TERM_1 and must be among the terminals listed. A tab that has
// terminals but not that one needs its own value, or the command refuses it for a reason the test
// did not intend.
std::string terminal_tab(const char* id, const std::string& terminals, const char* active = TERM_1,
                         const std::string& extra = "")
{
    return std::string(R"({"type":"terminal","id":")") + id + R"(","name":"Terminals","activeTerminalId":")" + active +
           R"(","layout":"grid","terminals":[)" + terminals + "]" + extra + "}";
}

std::string browser_tab(const char* id, const std::string& url)
{
    return std::string(R"({"type":"browser","id":")") + id + R"(","name":"Web","url":")" + url + "\"}";
}

// The path goes into the JSON unescaped. A backslash must therefore arrive here already doubled,
// which takes four in an ordinary C++ literal.
std::string editor_tab(const char* id, const std::string& path, const std::string& extra = "")
{
    return std::string(R"({"type":"editor","id":")") + id + R"(","name":"E","relativePath":")" + path +
           R"(","viewMode":"source")" + extra + "}";
}

class ProjectCommandsTest : public WorkspaceStoreTest {
protected:
    // Each tab is passed on as a parsed JSON value and not as a typed tab, so a test can send one
    // that is valid JSON and still unreadable as a tab. Pane layout and terminal sizes stay unset
    // unless the test fills them in.
    UpdateWorkspaceTabsRequest tabs_request(const std::string& workspace, const std::vector<std::string>& tabs,
                                            std::string active = TAB_A)
    {
        UpdateWorkspaceTabsRequest request;
        request.workspace_id = workspace;
        for (const auto& tab : tabs)
            request.tabs.push_back({boost::json::parse(tab)});
        request.active_tab_id = std::move(active);
        return request;
    }

    Result<boost::json::value, CommandError> update(const UpdateWorkspaceTabsRequest& request)
    {
        return update_workspace_tabs(*services_, request);
    }

    void keep_inactive_running(bool keep)
    {
        // Replacing the row lets one test switch the preference on and later off again.
        sql(std::string("INSERT OR REPLACE INTO runtime_meta (key,value) VALUES ('runtime_preferences_v2',"
                        "'{\"keepInactiveWorkspacesRunning\":") +
            (keep ? "true" : "false") + "}')");
    }

    // A workspace whose one Terminal tab's terminal TERM_1 runs.
    std::string running_workspace(const std::string& name)
    {
        auto id = add_workspace(name);
        // The tabs are stored while nothing runs, so this update touches no terminal. Adding the
        // live terminal first would make it reconcile and leave entries in the call list.
        EXPECT_EQ(outcome(update(tabs_request(id, {terminal_tab(TAB_A, terminal(TERM_1))}))), "ok");
        terminals_->add(TERM_1, id).tab_id = TAB_A;
        // The live name is set to the stored one so that both sides agree before the test begins.
        // Index 0 holds only when no terminal was added earlier.
        terminals_->live[0].name = "Bash";
        return id;
    }

    WorkspaceSummary stored(const std::string& id)
    {
        auto summary = load_workspace_summary(database(), id);
        EXPECT_TRUE(summary) << outcome(summary);
        // A failed load is recorded and yields an empty summary, so the test goes on without
        // dereferencing a missing value.
        return summary ? *summary : WorkspaceSummary{};
    }
};

TEST_F(ProjectCommandsTest, ActivationMarksTheWorkspaceAndClosesTheOthersUnlessKeptRunning)
{
    auto a = add_workspace("a");
    auto b = add_workspace("b");
    auto c = add_workspace("c");
    // One terminal for each workspace, plus two whose keys belong to no workspace: the global one
    // and an agent run. Those two must survive when inactive workspaces are closed.
    for (const auto& [terminal_id, key] : std::vector<std::pair<std::string, std::string>>{
             {"t-a", a}, {"t-b", b}, {"t-c", c}, {"t-g", "global-terminal"}, {"t-r", "agent-run:r1"}})
        terminals_->add(terminal_id, key);
    // A fixed old time makes the change visible. The timestamps share one ISO format, so comparing
    // them as strings below also compares them in time.
    sql("UPDATE workspaces SET last_opened_at = '2026-01-01T00:00:00.000Z'");

    keep_inactive_running(true);
    auto kept = activate_workspace(*services_, WorkspaceIdRequest{a}, DocumentForm::whole);
    ASSERT_TRUE(kept) << outcome(kept);
    EXPECT_EQ(kept->workspace->id, a);
    EXPECT_TRUE(terminals_->calls.empty());
    EXPECT_GT(*value("SELECT last_opened_at FROM workspaces WHERE id = '" + a + "'"), "2026-01-01T00:00:00.000Z");
    // Opening a workspace makes it the most recently opened one.
    EXPECT_EQ(snapshot().workspace->id, a);

    keep_inactive_running(false);
    auto closed = activate_workspace(*services_, WorkspaceIdRequest{b}, DocumentForm::whole);
    ASSERT_TRUE(closed) << outcome(closed);
    std::vector<std::string> expected{"close:" + a, "close:" + c};
    // The workspace ids do not follow the order of creation, so the expectation is sorted: the
    // closes are expected in the order of the ids.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(terminals_->calls, expected);
    EXPECT_EQ(closed->running_workspace_ids, std::vector<std::string>{b});
    // Five terminals less those of a and c leave t-b, t-g and t-r.
    EXPECT_EQ(closed->terminals.size(), 3u);

    // A hidden workspace is treated like one that does not exist. An id with a backslash gets the
    // other error, because it is malformed and not merely unknown.
    sql("UPDATE workspaces SET is_visible = 0 WHERE id = '" + c + "'");
    EXPECT_EQ(outcome(activate_workspace(*services_, WorkspaceIdRequest{c}, DocumentForm::whole)),
              "WORKSPACE_NOT_FOUND The selected workspace no longer exists.");
    EXPECT_EQ(outcome(activate_workspace(*services_, WorkspaceIdRequest{"a\\b"}, DocumentForm::whole)),
              "INVALID_ARGUMENT The desktop request is invalid.");
}

TEST_F(ProjectCommandsTest, ReorderingWorkspaces)
{
    auto empty = reorder_workspaces(*services_, ReorderWorkspacesRequest{}, DocumentForm::whole);
    ASSERT_TRUE(empty) << outcome(empty);
    EXPECT_FALSE(empty->workspace);
    // With no workspaces an empty order is valid, and it is written as an empty list.
    EXPECT_EQ(value("SELECT value FROM runtime_meta WHERE key = 'workspace_order'"), "[]");

    auto a = add_workspace("a");
    auto b = add_workspace("b");
    auto c = add_workspace("c");
    sql("UPDATE workspaces SET is_visible = 0 WHERE id = '" + c + "'");
    const std::string storage = "INVALID_ARGUMENT Persistent workspace storage could not be updated.";
    struct Case {
        std::vector<std::string> ids;
        std::string expected;
    };
    // The list must name each visible workspace exactly once. Leaving out b, giving a twice, or
    // including the hidden c all fail against the store, even where the length is right. An id
    // with a slash and a list of 101 ids get the other message, for a request that is invalid in
    // itself.
    const Case cases[] = {
        {{a}, storage},
        {{a, a}, storage},
        {{a, c}, storage},
        {{a, b, c}, storage},
        {{a, "x/y"}, "INVALID_ARGUMENT The desktop request is invalid."},
        {std::vector<std::string>(101, a), "INVALID_ARGUMENT The desktop request is invalid."},
    };
    for (const auto& c_ : cases)
        EXPECT_EQ(outcome(reorder_workspaces(*services_, ReorderWorkspacesRequest{c_.ids}, DocumentForm::whole)),
                  c_.expected);

    auto reordered = reorder_workspaces(*services_, ReorderWorkspacesRequest{{b, a}}, DocumentForm::whole);
    ASSERT_TRUE(reordered) << outcome(reordered);
    // The first id of the accepted order also becomes the current workspace.
    EXPECT_EQ(reordered->workspace->id, b);
    EXPECT_EQ(ids_of(reordered->workspaces), (std::vector<std::string>{b, a}));
}

TEST_F(ProjectCommandsTest, RenamingAndRemovingWorkspaces)
{
    auto id = add_workspace("w");
    sql("UPDATE workspaces SET last_opened_at = '2026-01-01T00:00:00.000Z'");
    // 27 signs of three bytes each make 81 bytes. The name is refused although it has only 27
    // characters, so the limit of 80 counts bytes, as the two cases of plain letters show from
    // both sides.
    std::string three_byte;
    for (int i = 0; i < 27; ++i)
        three_byte += "\xe2\x82\xac";
    struct Case {
        std::string name;
        std::string expected;
    };
    const Case cases[] = {
        {"   ", "INVALID_ARGUMENT The desktop request is invalid."},
        {std::string(81, 'n'), "INVALID_ARGUMENT The desktop request is invalid."},
        {three_byte, "INVALID_ARGUMENT The desktop request is invalid."},
        {std::string(80, 'n'), "ok"},
        {"  Renamed ", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(rename_workspace(*services_, RenameWorkspaceRequest{c.name, id}, DocumentForm::whole)),
                  c.expected)
            << c.name;
    // The last accepted case decides the stored name, which has lost its outer spaces. The opening
    // time is still the old one, so a rename does not count as opening.
    EXPECT_EQ(value("SELECT name || ' ' || last_opened_at FROM workspaces"), "Renamed 2026-01-01T00:00:00.000Z");

    terminals_->add("t", id);
    // A stored transcript, so that the removal has something to delete. The workspace row itself
    // stays in the table and is only marked invisible.
    sql("INSERT INTO terminal_transcripts (workspace_id,terminal_id,output,updated_at) VALUES ('" + id +
        "','t','x','now')");
    auto removed = remove_workspace(*services_, WorkspaceIdRequest{id}, DocumentForm::whole);
    ASSERT_TRUE(removed) << outcome(removed);
    EXPECT_TRUE(removed->workspaces.empty());
    EXPECT_EQ(value("SELECT COUNT(*) FROM terminal_transcripts"), "0");
    EXPECT_EQ(value("SELECT is_visible FROM workspaces"), "0");
    // Its terminals end with it: nothing shows them any more, so nothing
    // could stop them or what they started.
    EXPECT_EQ(terminals_->calls, std::vector<std::string>{"close:" + id});
    // Once hidden, the workspace can be neither removed again nor renamed, and the attempts must
    // not make it visible.
    for (auto result : {remove_workspace(*services_, WorkspaceIdRequest{id}, DocumentForm::whole),
                        rename_workspace(*services_, RenameWorkspaceRequest{"X", id}, DocumentForm::whole)})
        EXPECT_EQ(outcome(result), "WORKSPACE_NOT_FOUND The selected workspace no longer exists.");
    EXPECT_EQ(value("SELECT is_visible FROM workspaces"), "0");
}

// A rename writes the name alone, so that what another command stores in
// the workspace's other columns meanwhile (its opening time, its tabs) is
// not written back as it was read.
TEST_F(ProjectCommandsTest, ARenameWritesTheNameAlone)
{
    auto id = add_workspace("w");
    sql("CREATE TABLE written (what TEXT)");
    // SQLite fires an UPDATE OF trigger when the statement names the column, even if the value
    // stays the same. A rename that wrote the whole row back unchanged would therefore still leave
    // "other" in the table, and two name writes would show as "name,name".
    sql("CREATE TRIGGER workspace_name_written AFTER UPDATE OF name ON workspaces BEGIN INSERT INTO written "
        "VALUES ('name'); END");
    sql("CREATE TRIGGER workspace_other_written AFTER UPDATE OF path, branch, last_opened_at, active_tab_id, "
        "terminal_profiles_json, pane_layout_json ON workspaces BEGIN INSERT INTO written VALUES ('other'); END");
    ASSERT_TRUE(rename_workspace(*services_, RenameWorkspaceRequest{"Renamed", id}, DocumentForm::page));
    EXPECT_EQ(value("SELECT group_concat(what) FROM written"), "name");
    EXPECT_EQ(value("SELECT name FROM workspaces"), "Renamed");
}

TEST_F(ProjectCommandsTest, WorkspaceRoots)
{
    auto id = add_workspace("rooted");
    // The root is looked up on disk at each call, so one workspace gives three results as its
    // folder changes: the path while it is there, file not found once it is removed, and an
    // invalid path when a plain file has taken its place.
    auto root = resolve_workspace_root(database(), id);
    ASSERT_TRUE(root) << outcome(root);
    EXPECT_EQ(*root, folder("rooted"));
    std::filesystem::remove_all(folder("rooted"));
    EXPECT_EQ(outcome(resolve_workspace_root(database(), id)),
              "FILE_NOT_FOUND The requested workspace file was not found.");
    write_file(temp_.path() / "folders" / "rooted", "a file now");
    EXPECT_EQ(outcome(resolve_workspace_root(database(), id)),
              "INVALID_WORKSPACE_PATH Workspace file paths must stay inside the selected workspace.");
}

TEST_F(ProjectCommandsTest, TabUpdateRules)
{
    auto id = add_workspace("tabs");
    auto twenty_four = std::vector<std::string>();
    // Builds 25 tabs; the accepted case below leaves out the last. Counting from 1 makes the first
    // id equal to TAB_A, the default active tab, so only the number of tabs is at fault when all
    // 25 are sent.
    for (int i = 0; i < 25; ++i) {
        char tab_id[40];
        std::snprintf(tab_id, sizeof tab_id, "aaaaaaaa-0000-4000-8000-%012d", i + 1);
        twenty_four.push_back(browser_tab(tab_id, "about:blank"));
    }
    auto ten_terminals = std::string();
    // The first id equals TERM_1, the default active terminal, so this tab can be refused only for
    // holding ten terminals.
    for (int i = 0; i < 10; ++i) {
        char terminal_id[40];
        std::snprintf(terminal_id, sizeof terminal_id, "bbbbbbbb-0000-4000-8000-%012d", i + 1);
        ten_terminals += (i ? "," : "") + terminal(terminal_id);
    }
    const std::string pane_layout_head = std::string(R"(,"paneLayout":{"activePaneId":")") + PANE + R"(","root":)";
    struct Case {
        const char* name;
        std::vector<std::string> tabs;
        bool accepted;
        std::string active = TAB_A;
    };
    // Each refused case is meant to break one rule, so the rest of its request is kept valid; the
    // id that is no UUID, for instance, is also given as the active tab. Several cases mark the
    // edge of a rule: a terminal id may appear in two tabs but not twice in one, any active
    // terminal passes when the tab has no terminals, and a path may contain a dot segment but not
    // a parent segment, with backslashes counting as separators.
    const Case cases[] = {
        {"no tabs", {}, false},
        {"25 tabs", twenty_four, false},
        {"24 tabs", std::vector<std::string>(twenty_four.begin(), twenty_four.end() - 1), true},
        {"ten terminals", {terminal_tab(TAB_A, ten_terminals)}, false},
        {"gemini",
         {terminal_tab(TAB_A, R"({"id":")" + std::string(TERM_1) + R"(","kind":"gemini","name":"G"})")},
         false},
        {"terminal id twice", {terminal_tab(TAB_A, terminal(TERM_1) + "," + terminal(TERM_1))}, false},
        {"active terminal elsewhere", {terminal_tab(TAB_A, terminal(TERM_1), TERM_2)}, false},
        {"no terminals, any active", {terminal_tab(TAB_A, "", "whatever")}, true},
        {"same terminal in two tabs",
         {terminal_tab(TAB_A, terminal(TERM_1)), terminal_tab(TAB_B, terminal(TERM_1))},
         true},
        {"tab id twice", {browser_tab(TAB_A, "about:blank"), browser_tab(TAB_A, "about:blank")}, false},
        {"tab id not a UUID", {browser_tab("tab", "about:blank")}, false, "tab"},
        {"active tab missing", {browser_tab(TAB_A, "about:blank")}, false, TAB_B},
        {"https", {browser_tab(TAB_A, "https://example.com")}, true},
        {"HTTP", {browser_tab(TAB_A, "HTTP://example.com")}, false},
        {"file", {browser_tab(TAB_A, "file:///etc/hosts")}, false},
        {"about:blank and more", {browser_tab(TAB_A, "about:blankx")}, false},
        {"relative path", {editor_tab(TAB_A, "a/./b")}, true},
        {"absolute path", {editor_tab(TAB_A, "/etc/hosts")}, false},
        {"backslash absolute", {editor_tab(TAB_A, "\\\\abs")}, false},
        {"parent", {editor_tab(TAB_A, "a\\\\..\\\\b")}, false},
        {"empty path", {editor_tab(TAB_A, "")}, false},
        {"thread id", {editor_tab(TAB_A, "a", R"(,"sourceThreadId":"t")")}, false},
        {"task id",
         {std::string(R"({"type":"result","id":")") + TAB_A +
          R"(","name":"R","panel":"output","reference":{"kind":"task","taskId":"t"}})"},
         false},
        {"unknown profile",
         {terminal_tab(TAB_A,
                       R"({"id":")" + std::string(TERM_1) + R"(","kind":"bash","name":"B","profileId":"/tmp/evil"})")},
         false},
        {"model as an option", {terminal_tab(TAB_A, terminal(TERM_1, R"(,"model":"--yolo")"))}, false},
        {"effort as an option", {terminal_tab(TAB_A, terminal(TERM_1, R"(,"effort":"-x")"))}, false},
        {"bad sizes", {terminal_tab(TAB_A, terminal(TERM_1), TERM_1, R"(,"sizes":{"columns":[0],"rows":[1]})")}, false},
    };
    // All cases use the same workspace, so an accepted one replaces the stored tabs. That does not
    // affect the next, since every request sends its full set. The refusals share one message, so
    // only the case name tells them apart.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(update(tabs_request(id, c.tabs, c.active))),
                  c.accepted ? "ok" : "INVALID_ARGUMENT The desktop request is invalid.")
            << c.name;

    struct LayoutCase {
        const char* name;
        std::string root;
        bool accepted;
    };
    // The tab ids arrive as quoted JSON text, and the active part is either empty or a whole
    // member with its leading comma.
    auto leaf = [](const char* pane, const std::string& tabs, const std::string& active) {
        return std::string(R"({"type":"leaf","id":")") + pane + R"(","tabIds":[)" + tabs + "]" + active + "}";
    };
    const std::string a = std::string("\"") + TAB_A + "\"";
    // A leaf may only name tabs that the same request sends, and a leaf that has tabs must say
    // which one is active.
    const LayoutCase layouts[] = {
        {"leaf with its tab", leaf(PANE, a, std::string(R"(,"activeTabId":")") + TAB_A + "\""), true},
        {"tab not in the set", leaf(PANE, std::string("\"") + OTHER_UUID + "\"", ""), false},
        {"tabs without active", leaf(PANE, a, ""), false},
    };
    for (const auto& c : layouts) {
        auto request = tabs_request(id, {browser_tab(TAB_A, "about:blank")});
        request.pane_layout = boost::json::parse(R"({"activePaneId":")" + std::string(PANE) + R"(","root":)" + c.root +
                                                 "}");
        EXPECT_EQ(outcome(update(request)), c.accepted ? "ok" : "INVALID_ARGUMENT The desktop request is invalid.")
            << c.name;
    }
    // The tabs are valid here, so only the unknown workspace can cause the refusal, and it has an
    // error of its own.
    EXPECT_EQ(outcome(update(tabs_request("nothing", {browser_tab(TAB_A, "about:blank")}))),
              "WORKSPACE_NOT_FOUND The selected workspace no longer exists.");
    // A browser tab without name and url is valid JSON but cannot be read as a tab. The update
    // must answer with an error value for it and not throw.
    auto unreadable = tabs_request(id, {R"({"type":"browser","id":"x"})"});
    EXPECT_EQ(outcome(update(unreadable)), "INVALID_ARGUMENT The desktop request is invalid.");
}

TEST_F(ProjectCommandsTest, TabsOfAWorkspaceWithoutLiveTerminalsAreOnlyStored)
{
    auto id = add_workspace("idle");
    // Read before the update, because the request sends no layout and the stored one must come out
    // unchanged.
    auto layout = stored(id).pane_layout;
    auto reply = update(tabs_request(id, {terminal_tab(TAB_A, terminal(TERM_1))}));
    ASSERT_TRUE(reply) << outcome(reply);
    EXPECT_TRUE(terminals_->calls.empty());
    auto summary = stored(id);
    EXPECT_EQ(summary.active_tab_id, TAB_A);
    EXPECT_EQ(summary.pane_layout, layout) << "an absent layout keeps the stored one";
    // The keys are collected in the order of the reply, so the comparison fixes both the set and
    // the order. Projects are not among them: the reply is smaller than the full snapshot.
    std::vector<std::string> keys;
    for (const auto& member : reply->as_object())
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "pausedWorkspaceIds", "resources", "revision",
                                              "runningWorkspaceIds", "terminals", "workspace", "workspaces"}));
    EXPECT_EQ(reply->at("workspace").at("id").as_string(), id);
}

TEST_F(ProjectCommandsTest, ATabThatShowsAThreadIsStoredUnderTheThreadsTitle)
{
    auto id = add_workspace("threads");
    sql("INSERT INTO workspace_threads (id, workspace_id, tab_id, provider, title, permission_mode, status, "
        "worktree_path, branch_name, base_commit, created_at, updated_at) VALUES ('" +
        std::string(OTHER_UUID) + "', '" + id + "', '" + TAB_A +
        "', 'codex', 'Fix the parser', 'standard', 'idle', '/wt', 'b', 'c', 'x', 'x')");
    // The name is what the page claims; whether it is kept depends on the thread id having a row
    // in the database.
    auto thread_tab = [](const char* tab, const char* thread_id, const char* name) {
        return std::string(R"({"type":"result","id":")") + tab + R"(","name":")" + name +
               R"(","panel":"thread","reference":{"kind":"thread","threadId":")" + thread_id + "\"}}";
    };

    // A page that wrote its tabs before it saw the thread's rename carries
    // the old name back; a tab of a thread that is gone keeps its own.
    auto reply = update(
        tabs_request(id, {thread_tab(TAB_A, OTHER_UUID, "New thread"), thread_tab(TAB_B, PANE, "Gone thread")}));
    ASSERT_TRUE(reply) << outcome(reply);
    std::vector<std::string> names;
    for (const auto& tab : stored(id).tabs)
        names.push_back(std::get<ResultTab>(tab).name);
    // The stored title replaces the name sent for the first tab, while the second keeps its own.
    // The reply has to show the corrected name too, or the page would go on with the old one.
    EXPECT_EQ(names, (std::vector<std::string>{"Fix the parser", "Gone thread"}));
    EXPECT_EQ(reply->at("workspace").at("tabs").at(0).at("name").as_string(), "Fix the parser");
}

TEST_F(ProjectCommandsTest, TabsOfARunningWorkspaceReconcileItsTerminals)
{
    auto id = add_workspace("running");
    // Stored while nothing is live, so that it causes no calls; the live terminals are then made
    // to match it.
    ASSERT_EQ(outcome(update(tabs_request(id, {terminal_tab(TAB_A, terminal(TERM_1) + "," +
                                                                       terminal(TERM_2, R"(,"model":"m1")"))}))),
              "ok");
    // Start the workspace as the terminal layer would.
    for (const auto& [tab, profile] :
         std::vector<std::pair<const char*, const char*>>{{TAB_A, TERM_1}, {TAB_A, TERM_2}}) {
        // Despite its name, the loop variable profile holds a terminal id. The reference is used
        // only within this pass, before the next add can change the list.
        auto& live = terminals_->add(profile, id);
        live.tab_id = tab;
        live.name = "Bash";
    }
    // Without the stored model on the live side, the next update could not be told to restart
    // TERM_2 for the change from m1 to m2.
    terminals_->live[1].model = "m1";

    // Three changes in one request: TERM_1 gets a name chosen by hand, TERM_2 another model, and
    // TERM_3 is new in a second tab.
    auto next = tabs_request(id, {terminal_tab(TAB_A, terminal(TERM_1, R"(,"nameSource":"manual")", "Mine") + "," +
                                                          terminal(TERM_2, R"(,"model":"m2")")),
                                  terminal_tab(TAB_B, terminal(TERM_3), TERM_3)});
    auto reply = update(next);
    ASSERT_TRUE(reply) << outcome(reply);
    // A changed model needs a restart, with the transcript saved before the terminal is discarded.
    // Both launches come after that, and the rename comes last. TERM_1 is only renamed and keeps
    // running.
    EXPECT_EQ(terminals_->calls,
              (std::vector<std::string>{"save:" + std::string(TERM_2), "release:" + std::string(TERM_2),
                                        "discard:" + std::string(TERM_2), "launch:" + std::string(TERM_2),
                                        "launch:" + std::string(TERM_3), "rename:" + std::string(TERM_1) + "=Mine"}));

    // Removing a terminal discards it without saving its transcript; moving
    // one to another tab restarts it.
    terminals_->calls.clear();
    ASSERT_EQ(outcome(update(tabs_request(id, {terminal_tab(TAB_A, terminal(TERM_3), TERM_3)}))), "ok");
    // TERM_3 is still wanted but was live in TAB_B, so it is saved and launched again in TAB_A.
    // The two terminals that are gone are dealt with first and have no save.
    EXPECT_EQ(terminals_->calls,
              (std::vector<std::string>{"release:" + std::string(TERM_1), "discard:" + std::string(TERM_1),
                                        "release:" + std::string(TERM_2), "discard:" + std::string(TERM_2),
                                        "save:" + std::string(TERM_3), "release:" + std::string(TERM_3),
                                        "discard:" + std::string(TERM_3), "launch:" + std::string(TERM_3)}));

    // An automatic name change renames nothing.
    terminals_->calls.clear();
    ASSERT_EQ(outcome(update(
                  tabs_request(id, {terminal_tab(TAB_A, terminal(TERM_3, R"(,"nameSource":"automatic")"), TERM_3)}))),
              "ok");
    EXPECT_TRUE(terminals_->calls_starting("rename:").empty());
}

// The page's measure of a new terminal's pane is there before the terminal
// starts, so that it starts at that size; a size a terminal may not have is
// refused with nothing stored.
TEST_F(ProjectCommandsTest, TheNewTerminalsPaneSizesAreGivenBeforeTheyStart)
{
    // The workspace has to be running, since only then would an accepted update launch TERM_2 and
    // a refused one have something to avoid.
    auto id = running_workspace("sized");
    auto before = stored(id);

    auto request = tabs_request(id, {terminal_tab(TAB_A, terminal(TERM_1) + "," + terminal(TERM_2))});
    // Each entry is wrong in one value: columns of 1 and 501, rows of 0 and 201, and finally a
    // good size under an id that is no UUID. The size 60x20 by itself is accepted further down.
    for (auto [terminal_id, cols, rows] : std::vector<std::tuple<std::string, int, int>>{
             {TERM_2, 1, 20}, {TERM_2, 501, 20}, {TERM_2, 60, 0}, {TERM_2, 60, 201}, {"not-a-uuid", 60, 20}}) {
        request.terminal_sizes = {
            {TerminalPaneSize{terminal_id, static_cast<std::uint16_t>(cols), static_cast<std::uint16_t>(rows)}}};
        EXPECT_EQ(outcome(update(request)), "INVALID_ARGUMENT The desktop request is invalid.")
            << terminal_id << " " << cols << "x" << rows;
    }
    // Every entry repeats a value that is accepted below, so the refusal is about the list and not
    // about a single size.
    request.terminal_sizes = std::vector<TerminalPaneSize>(217, TerminalPaneSize{TERM_2, 60, 20});
    EXPECT_EQ(outcome(update(request)), "INVALID_ARGUMENT The desktop request is invalid.");
    EXPECT_EQ(stored(id).tabs, before.tabs);
    EXPECT_TRUE(terminals_->calls.empty());

    // A size is passed on for the terminal that already runs as well as for the new one. Both size
    // calls must come before the launch, or the new shell would start with another size and have
    // to be resized.
    request.terminal_sizes = {{TerminalPaneSize{TERM_1, 70, 25}, TerminalPaneSize{TERM_2, 60, 20}}};
    ASSERT_EQ(outcome(update(request)), "ok");
    EXPECT_EQ(terminals_->calls,
              (std::vector<std::string>{"size:" + std::string(TERM_1) + "=70x25",
                                        "size:" + std::string(TERM_2) + "=60x20", "launch:" + std::string(TERM_2)}));
}

TEST_F(ProjectCommandsTest, AFailedStartPutsThePreviousTabsBack)
{
    auto id = running_workspace("failing");
    auto before = stored(id);
    // Only the launch of TERM_2 fails, and it comes after the new tabs were accepted. The command
    // must then report the terminal error and leave the stored tabs as they were before.
    terminals_->failing_launch = TERM_2;
    auto reply = update(tabs_request(id, {terminal_tab(TAB_A, terminal(TERM_1) + "," + terminal(TERM_2))}));
    EXPECT_EQ(outcome(reply), "TERMINAL_OPERATION_FAILED The terminal operation could not be completed.");
    EXPECT_EQ(stored(id).tabs, before.tabs);
    // The second reconciliation brought the running terminals back in line.
    EXPECT_EQ(terminals_->live.size(), 1u);
}

// The registry-backed terminals with real shells in pseudo-terminals.
TEST_F(ProjectCommandsTest, RealTerminalsAreClosedWithTheirProject)
{
    TerminalRegistry registry;
    // Declared ahead of the hooks, whose function refers to it, so it outlives them.
    std::vector<std::string> transcripts;
    WorkspaceTerminalHooks hooks;
    hooks.write_transcript = [&](const TerminalSnapshot& snapshot) { transcripts.push_back(snapshot.id); };
    auto live = std::make_shared<RegistryWorkspaceTerminals>(registry, hooks);
    // A second set of services over the fixture's own state, with terminals from the registry in
    // place of the recording ones. The database is therefore the same one the helpers read.
    WorkspaceServices services(*state_, live);

    auto repo = repository("repo");
    CreateProjectRequest project_request;
    project_request.path = repo.string();
    project_request.name = "Repo";
    auto created = create_project(services, project_request, DocumentForm::whole);
    ASSERT_TRUE(created) << outcome(created);
    const auto project_id = created->projects.at(0).id;

    // Without the workspace-terminal launch wired in, starting reports a
    // failure, which creation does not pass on; nothing runs.
    auto request = workspace_request(repo, "Repo");
    request.start_workspace = true;
    auto workspace = create_workspace(services, request, DocumentForm::whole);
    ASSERT_TRUE(workspace) << outcome(workspace);
    EXPECT_TRUE(workspace->running_workspace_ids.empty());
    EXPECT_EQ(outcome(live->start_workspace_terminals(workspace->workspace->id)),
              "TERMINAL_OPERATION_FAILED The terminal operation could not be completed.");

    CreateProjectWorkspaceRequest inside;
    inside.project_id = project_id;
    inside.name = "Feature";
    inside.terminals.emplace_back("bash");
    // Nothing is started with the workspace, so the shell launched by hand below is its only
    // terminal and the counts are exact.
    inside.start_workspace = false;
    auto feature = create_project_workspace(services, inside, DocumentForm::whole);
    ASSERT_TRUE(feature) << outcome(feature);
    auto feature_id = feature->workspace->id;

    TerminalLaunchRequest launch;
    launch.terminal_id = TERM_1;
    // This key is what ties the terminal to the workspace: the snapshot reports the workspace as
    // running because of it, and removing the project finds the terminal through it.
    launch.workspace_key = feature_id;
    launch.tab_id = TAB_A;
    launch.name = "Bash 1";
    launch.kind = "bash";
    launch.profile_id = "bash";
    launch.program = "/bin/sh";
    // The sleep keeps the shell alive well past the project's removal, so its disappearance is the
    // work of the removal and not of a script that had ended.
    launch.arguments = {"-c", "echo ready; sleep 60"};
    launch.working_directory = repo.string();
    launch.environment = {{"TERM", "xterm-256color"}};
    ASSERT_TRUE(registry.start_terminal(launch));
    auto running = load_desktop_snapshot(services, std::nullopt, DocumentForm::whole);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->running_workspace_ids, std::vector<std::string>{feature_id});
    ASSERT_EQ(running->terminals.size(), 1u);
    EXPECT_EQ(running->terminals[0].at("output"), "") << "only agent-run terminals send their output";

    auto removed = remove_project(services, ProjectIdRequest{project_id}, DocumentForm::whole);
    ASSERT_TRUE(removed) << outcome(removed);
    EXPECT_TRUE(removed->terminals.empty());
    EXPECT_TRUE(removed->running_workspace_ids.empty());
    // One entry shows that the transcript hook ran exactly once for the closed terminal, although
    // the project and its workspace were being removed.
    EXPECT_EQ(transcripts, std::vector<std::string>{TERM_1});
    registry.shutdown_all_terminals();
}

}  // namespace
}  // namespace qm::testing
