// The page's read after a revision: each kind of change names exactly the
// members it changes, the members merged over the older document give the
// document read whole, and a revision the store cannot answer gets the
// whole document.

#include "common/document_form.h"
#include "common/json/json_text.h"
#include "common/log_capture.h"
#include "desktop_snapshot/snapshot_changes.h"
#include "desktop_snapshot/snapshot_queries.h"
#include "desktop_snapshot/snapshot_revision_announcer.h"
#include "preferences/preferences.h"
#include "run_records/lifecycle_text.h"
#include "storage/snapshot_revision.h"
#include "support/wait.h"
#include "team_commands/team_snapshot_sources.h"
#include "teams/team_samples.h"
#include "thread_store/thread_store.h"
#include "workspaces/workspace_fixture.h"

#include <sqlite3.h>

#include <boost/json/parse.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace qm::testing {
namespace {

// Written from memory or moving with time: in every answer.
const std::set<std::string> ALWAYS = {"agents",  "agentUsage", "checks",           "resources",  "revision",
                                      "runtime", "since",      "terminalProfiles", "usageLimits"};

class SnapshotChangesTest : public WorkspaceStoreTest {
protected:
    void SetUp() override
    {
        WorkspaceStoreTest::SetUp();
        services_ = std::make_unique<WorkspaceServices>(*state_, terminals_, team_snapshot_sources());
    }

    boost::json::object whole()
    {
        auto text = desktop_snapshot_reply_text(*services_, std::nullopt, DocumentForm::page);
        EXPECT_TRUE(text) << (text ? "" : text.error().code);
        return text ? boost::json::parse(**text).as_object() : boost::json::object();
    }

    boost::json::object changes(std::int64_t since)
    {
        auto text = desktop_snapshot_changes_text(*services_, since);
        EXPECT_TRUE(text) << (text ? "" : text.error().code);
        return text ? boost::json::parse(*text->text).as_object() : boost::json::object();
    }

    // The members an answer names; the tasks' two stand for `tasks`.
    static std::set<std::string> named(const boost::json::object& answer)
    {
        std::set<std::string> keys;
        for (const auto& member : answer)
            if (!ALWAYS.contains(member.key()))
                keys.insert(member.key() == "changedTasks" || member.key() == "taskIds" ? "tasks"
                                                                                        : std::string(member.key()));
        return keys;
    }

    // The answer merged over `shown` as the page merges it: the tasks are
    // those the list's ids name, each the changed one or else the one shown;
    // the listed threads go to the threads' own store.
    static void merge(boost::json::object& shown, const boost::json::object& answer)
    {
        for (const auto& member : answer)
            if (member.key() != "changedTasks" && member.key() != "taskIds" && member.key() != "threads")
                shown[member.key()] = member.value();
        const auto* ids = answer.if_contains("taskIds");
        if (!ids)
            return;
        std::map<std::string, boost::json::value> by_id;
        for (const auto& task : shown["tasks"].as_array())
            by_id[std::string(task.at("id").as_string())] = task;
        for (const auto& task : answer.at("changedTasks").as_array())
            by_id[std::string(task.at("id").as_string())] = task;
        boost::json::array tasks;
        for (const auto& id : ids->as_array()) {
            auto found = by_id.find(std::string(id.as_string()));
            EXPECT_NE(found, by_id.end()) << id;
            if (found != by_id.end())
                tasks.push_back(found->second);
        }
        shown["tasks"] = std::move(tasks);
    }

    // The sampling times aside, which differ on every read.
    static boost::json::object unsampled(boost::json::object document)
    {
        document.erase("since");
        document["resources"].as_object()["sampledAt"] = "";
        document["usageLimits"].as_object()["updatedAt"] = "";
        return document;
    }

    // A team of the workspace, as the team loaders read it.
    static std::string team_sql(const std::string& workspace_id)
    {
        auto team = sample_team(workspace_id);
        return "INSERT INTO teams (id,workspace_id,name,definition_json,created_at,updated_at) VALUES ('team','" +
               workspace_id + "','T','" + to_json_text(team_definition_value(team)) + "','t','t')";
    }

    static std::string team_run_sql(const std::string& workspace_id)
    {
        auto team = sample_team(workspace_id);
        team.id = "team";
        return "INSERT INTO team_runs (id,team_id,workspace_id,prompt,status,team_snapshot_json,created_at,"
               "updated_at) VALUES ('tr','team','" +
               workspace_id + "','p','planning','" + to_json_text(serialize_team_summary(team)) + "','t','t')";
    }
};

TEST_F(SnapshotChangesTest, EachChangeNamesTheMembersItChangesAndTheMergeIsTheWholeDocument)
{
    auto id = add_workspace("w");
    struct Case {
        const char* change;
        std::function<void()> make;
        std::set<std::string> members;
        // A run's stored figures follow its own row: the page reads the
        // rows themselves per run, after the sequence it holds.
        bool figures_follow_the_run = false;
    };
    auto run_sql = [this](std::string statements) { return [this, statements] { sql(statements); }; };
    const std::vector<Case> cases = {
        {"nothing", [] {}, {}},
        {"a project",
         run_sql("INSERT INTO projects (id,path,name,repository_path,created_at) VALUES ('p','/p','P','/p','t')"),
         {"projects"}},
        {"a workspace's tabs",
         run_sql("UPDATE workspaces SET active_tab_id = 'tab' WHERE id = '" + id + "'"),
         {"workspace", "workspaces"}},
        {"a history event",
         run_sql("INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) "
                 "VALUES ('e1',NULL,1,'t','run.started','agent','s','{}')"),
         {"events"}},
        {"a task",
         run_sql("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task','" + id +
                 "','Fix','running','t','t')"),
         {"tasks"}},
        {"a run",
         run_sql("INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('run','task','claude','running')"),
         {"tasks"}},
        {"a run's output, read per run",
         run_sql("INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) "
                 "VALUES ('o1','run',1,'t','stdout','x')"),
         {},
         true},
        {"a run's verification",
         run_sql("INSERT INTO foundry_verifications (run_id,status,fingerprint) VALUES ('run','running','f')"),
         {"tasks"}},
        {"a run finished", run_sql("UPDATE agent_runs SET status = 'completed' WHERE id = 'run'"), {"tasks"}},
        {"a team", run_sql(team_sql(id)), {"teams", "teamBoards"}},
        {"a team run", run_sql(team_run_sql(id)), {"teamRuns"}},
        {"a board card",
         run_sql("INSERT INTO team_board_items (id,team_id,title,column_name) VALUES ('c','team','C','todo')"),
         {"teamBoards"}},
        {"a terminal",
         [this] {
             terminals_->add("t1", "w");
             note_shown_memory_change(database(), TERMINAL_PARTS);
         },
         {"terminals", "runningWorkspaceIds", "pausedWorkspaceIds"}},
        {"a terminal renamed",
         [this] {
             terminals_->live.back().name = "Mine";
             note_shown_memory_change(database(), TERMINAL_PARTS);
         },
         {"terminals", "runningWorkspaceIds", "pausedWorkspaceIds"}},
        {"an agent found", [this] { note_shown_memory_change(database(), {}); }, {}},
        {"the preferences",
         run_sql("INSERT OR REPLACE INTO runtime_meta (key,value) VALUES ('probe','1')"),
         {"events", "pausedWorkspaceIds", "preferences", "projects", "runningWorkspaceIds", "tasks", "teamBoards",
          "teamRuns", "teams", "terminals", "threads", "workspace", "workspaces"}},
        {"a task removed", run_sql("DELETE FROM tasks WHERE id = 'task'"), {"tasks"}},
        // Its team runs go with it.
        {"a workspace removed",
         run_sql("DELETE FROM workspaces WHERE id = '" + id + "'"),
         {"teamRuns", "workspace", "workspaces"}},
    };
    auto shown = whole();
    for (const auto& c : cases) {
        auto since = shown.at("revision").as_int64();
        c.make();
        auto answer = changes(since);
        EXPECT_EQ(answer.at("since").as_int64(), since) << c.change;
        EXPECT_EQ(named(answer), c.members) << c.change;
        merge(shown, answer);
        auto read_whole = whole();
        if (!c.figures_follow_the_run) {
            EXPECT_EQ(unsampled(shown), unsampled(read_whole)) << c.change;
        }
        shown = read_whole;
    }
}

// The page's tasks are written through the writing connection, whose
// triggers keep each run's text until the run changes: a reading of the
// changes, or a snapshot loaded in the page's form, writes nothing through
// a reading connection (which refuses it) and keeps no text of its own.
TEST_F(SnapshotChangesTest, ARunsChangeIsReadWithoutWritingThroughAReader)
{
    auto id = add_workspace("w");
    sql("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('t1','" + id +
        "','Fix','running','t1','t1'),('t2','" + id +
        "','Fix','running','t2','t2');"
        "INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('r1','t1','claude','running'),"
        "('r2','t2','claude','running');");
    log::LineCapture logged;
    auto shown = whole();
    // More reads than the store has readers: each of them answers once.
    for (std::size_t i = 0; i < STORE_READERS + 1; ++i) {
        auto since = shown.at("revision").as_int64();
        sql("UPDATE agent_runs SET unread = " + std::to_string(i % 2 == 0 ? 1 : 0) + " WHERE id = 'r1'");
        auto answer = changes(since);
        EXPECT_EQ(named(answer), std::set<std::string>{"tasks"}) << i;
        // That run's task alone, and the list's ids newest first.
        ASSERT_EQ(answer.at("changedTasks").as_array().size(), 1u) << i;
        EXPECT_EQ(answer.at("changedTasks").as_array()[0].at("id"), "t1") << i;
        EXPECT_EQ(answer.at("taskIds"), (boost::json::array{"t2", "t1"})) << i;
        merge(shown, answer);
        auto read_whole = whole();
        EXPECT_EQ(unsampled(shown), unsampled(read_whole)) << i;
        auto loaded = load_desktop_snapshot(*services_, std::nullopt, DocumentForm::page);
        ASSERT_TRUE(loaded) << loaded.error().code;
        EXPECT_EQ(boost::json::value(loaded->tasks), read_whole.at("tasks")) << i;
        shown = read_whole;
    }
    auto text = logged.text();
    EXPECT_EQ(text.find("reading connection"), std::string::npos) << text;
    EXPECT_EQ(text.find("not kept"), std::string::npos) << text;
    EXPECT_EQ(text.find("readonly"), std::string::npos) << text;
}

TEST_F(SnapshotChangesTest, EveryTableAMemberReadsCountsForThatMember)
{
    // A row of each kind, so that every statement behind each member runs.
    auto id = add_workspace("w");
    sql("INSERT INTO projects (id,path,name,repository_path,created_at) VALUES ('p','/p','P','/p','t');"
        "INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) "
        "VALUES ('e1',NULL,1,'t','run.started','agent','s','{}');"
        "INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task','" +
        id +
        "','Fix','running','t','t');"
        "INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('run','task','claude','running');"
        "INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES ('o1','run',1,'t','stdout','x');"
        "INSERT INTO foundry_verifications (run_id,status,fingerprint) VALUES ('run','running','f');" +
        team_sql(id) + ";" + team_run_sql(id) +
        ";INSERT INTO team_board_items (id,team_id,title,column_name) VALUES ('c','team','C','todo');");
    auto& database = this->database();
    auto shared_sources = team_snapshot_sources();
    const auto& sources = *shared_sources;
    struct Member {
        std::string name;
        std::function<bool(Connection&)> load;
    };
    auto ok = [](const auto& result) { return result.has_value(); };
    const std::vector<Member> members = {
        {"projects", [&](Connection& c) { return ok(list_projects_in_order(c)); }},
        {"workspaces", [&](Connection& c) { return ok(list_visible_workspaces(c)); }},
        {"events", [&](Connection& c) { return ok(load_snapshot_events(c)); }},
        {"preferences", [&](Connection& c) { return ok(load_effective_runtime_preferences(c)); }},
        {"teams", [&](Connection& c) { return ok(list_teams(c, sources)); }},
        {"teamBoards",
         [&](Connection& c) {
             auto teams = list_teams(c, sources);
             return teams && ok(load_snapshot_team_boards(c, *teams, sources));
         }},
        {"teamRuns", [&](Connection& c) { return ok(list_recent_team_runs(c, SNAPSHOT_TEAM_RUN_LIMIT, sources)); }},
        {"tasks", [&](Connection& c) { return ok(task_lifecycle_page_json(c)); }},
    };
    // The figures of a run's rows follow the run's own row: the rows are
    // read per run after the sequence the page holds.
    const std::set<std::string> read_per_run = {"run_output", "agent_run_events"};

    std::set<std::string> read;
    auto authorize = [](void* tables, int action, const char* table, const char*, const char*, const char*) {
        if (action == SQLITE_READ && table)
            static_cast<std::set<std::string>*>(tables)->insert(table);
        return SQLITE_OK;
    };
    for (const auto& member : members) {
        read.clear();
        {
            auto guard = lock_storage(database);
            ASSERT_TRUE(guard);
            // Setting it expires the prepared statements: each is prepared
            // again, under its eye.
            sqlite3_set_authorizer((*guard)->handle(), authorize, &read);
            EXPECT_TRUE(member.load(**guard)) << member.name;
            sqlite3_set_authorizer((*guard)->handle(), nullptr, nullptr);
        }
        EXPECT_FALSE(read.empty()) << member.name;
        for (const auto& table : read) {
            if (table.starts_with("sqlite_") || table == "snapshot_revision" ||
                (member.name == "tasks" && read_per_run.contains(table)))
                continue;
            auto parts = snapshot_parts_of_table(table);
            EXPECT_NE(std::find(parts.begin(), parts.end(), member.name), parts.end())
                << member.name << " reads " << table;
        }
    }
}

TEST_F(SnapshotChangesTest, ARevisionTheStoreCannotAnswerGetsTheWholeDocument)
{
    add_workspace("w");
    auto revision = whole().at("revision").as_int64();
    auto answer = changes(revision + 5);
    EXPECT_FALSE(answer.contains("since"));
    EXPECT_EQ(unsampled(answer), unsampled(whole()));
    // One older than every part's count names every part.
    EXPECT_EQ(named(changes(-1)), (std::set<std::string>{"events", "pausedWorkspaceIds", "preferences", "projects",
                                                         "runningWorkspaceIds", "tasks", "teamBoards", "teamRuns",
                                                         "teams", "terminals", "threads", "workspace", "workspaces"}));
}

// The pages read thread lists and folders through the threads' own
// commands. A change of what they show, made through the store by any
// client, raises the announced revision, and the reading of changes after
// it holds the listed threads as they are now, so that a second page reads
// them. What each event of a thread writes (its status, its sequence)
// reaches the pages as thread updates and is not counted.
TEST_F(SnapshotChangesTest, AThreadListChangeIsAnnouncedAndReadByEveryPage)
{
    auto id = add_workspace("w");
    auto& database = this->database();
    std::mutex mutex;
    std::int64_t announced = -1;
    SnapshotRevisionAnnouncer announcer(
        state_->shared_database(),
        [&](std::int64_t revision) {
            std::lock_guard lock(mutex);
            announced = revision;
        },
        std::chrono::milliseconds(50));

    WorkspaceThread thread;
    thread.id = "0195f0e2-7b1c-4a5e-9d3f-2c8b6a4e1f01";
    thread.workspace_id = id;
    thread.tab_id = "tab";
    thread.title = "First";
    thread.worktree_path = "/threads/first";
    thread.branch_name = "quillmarrow/thread";
    thread.base_commit = "abc";
    thread.created_at = thread.updated_at = "2026-12-17T10:00:00Z";
    // Each listed thread as "title in folder", or none without the member.
    auto listed = [](const boost::json::object& answer) -> std::optional<std::string> {
        const auto* threads = answer.if_contains("threads");
        if (!threads)
            return std::nullopt;
        std::string text;
        for (const auto& listed : threads->as_array()) {
            const auto& folder = listed.at("folderId");
            text += std::string(listed.at("title").as_string()) + " in " +
                    (folder.is_null() ? std::string("-") : std::string(folder.as_string())) + ";";
        }
        return text;
    };
    struct Case {
        const char* change;
        std::function<bool()> make;
        // The listed threads after it; none: not counted.
        std::optional<std::string> threads;
    };
    const std::vector<Case> cases = {
        {"a thread made", [&] { return insert_workspace_thread(database, thread).has_value(); }, "First in -;"},
        {"a thread renamed",
         [&] {
             auto guard = lock_storage(database);
             return guard && write_custom_thread_title(**guard, thread.id, "Second").value_or(false);
         },
         "Second in -;"},
        {"a folder made",
         [&] {
             sql("INSERT INTO workspace_thread_folders (id,workspace_id,name,position,created_at,updated_at) VALUES "
                 "('folder','" +
                 id + "','Later',0,'t','t')");
             return true;
         },
         "Second in -;"},
        {"a thread moved", [&] { return move_thread_to_folder(database, thread.id, "folder").value_or(false); },
         "Second in folder;"},
        {"a thread's turn",
         [&] {
             return set_workspace_thread_status(database, thread.id, WorkspaceThreadStatus::running).value_or(false);
         },
         std::nullopt},
        {"a thread archived", [&] { return archive_workspace_thread(database, thread.id, std::nullopt).has_value(); },
         ""},
    };
    for (const auto& c : cases) {
        auto since = whole().at("revision").as_int64();
        ASSERT_TRUE(c.make()) << c.change;
        auto revision = whole().at("revision").as_int64();
        EXPECT_EQ(revision > since, c.threads.has_value()) << c.change;
        EXPECT_TRUE(wait_until([&] {
            std::lock_guard lock(mutex);
            return announced == revision;
        })) << c.change;
        auto answer = changes(since);
        EXPECT_EQ(named(answer), c.threads ? std::set<std::string>{"threads"} : std::set<std::string>{}) << c.change;
        EXPECT_EQ(listed(answer), c.threads) << c.change;
    }
}

}  // namespace
}  // namespace qm::testing
