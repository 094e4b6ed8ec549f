// The snapshot's revision: raised by each kind of change the snapshot shows,
// by this connection or another, from the store or from the terminals, never
// ahead of what the snapshot shows, and announced as it rises.

#include "agents/agent_detection.h"
#include "desktop_snapshot/snapshot_revision_announcer.h"
#include "storage/database.h"
#include "storage/snapshot_revision.h"
#include "storage/store.h"
#include "support/missing_tool.h"
#include "support/small_disk.h"
#include "support/wait.h"
#include "terminals/terminal_fixture.h"
#include "workspaces/workspace_fixture.h"

#include <fstream>
#include <mutex>

#include <boost/json/parse.hpp>

namespace qm::testing {
namespace {

class SnapshotRevisionTest : public WorkspaceStoreTest {
protected:
    std::int64_t stored_revision()
    {
        auto guard = lock_storage(database());
        EXPECT_TRUE(guard);
        auto revision = read_snapshot_revision(**guard);
        EXPECT_TRUE(revision);
        return revision ? *revision : -1;
    }

    std::int64_t reply_revision(WorkspaceServices& services)
    {
        auto text = desktop_snapshot_reply_text(services, std::nullopt, DocumentForm::whole);
        EXPECT_TRUE(text) << (text ? "" : text.error().code);
        return text ? boost::json::parse(**text).at("revision").as_int64() : -1;
    }
};

TEST_F(SnapshotRevisionTest, EachKindOfChangeTheSnapshotShowsRaisesIt)
{
    auto id = add_workspace("w");
    // A run's rows are read per run after a sequence, not by the revision:
    // a streaming run does not have every page read the whole document.
    struct Case {
        const char* change;
        std::string sql;
        bool raises = true;
    };
    const std::vector<Case> cases = {
        {"a project", "INSERT INTO projects (id,path,name,repository_path,created_at) VALUES ('p','/p','P','/p','t')"},
        {"a project renamed", "UPDATE projects SET name = 'Q' WHERE id = 'p'"},
        {"a workspace's tabs", "UPDATE workspaces SET active_tab_id = 'tab' WHERE id = '" + id + "'"},
        {"a history event", "INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,"
                            "payload_json) VALUES ('e1',NULL,1,'t','run.started','agent','s','{}')"},
        {"a task", "INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task','" + id +
                       "','Fix','running','t','t')"},
        {"a run", "INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('run','task','claude','running')"},
        {"a run's output",
         "INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES ('o1','run',1,'t','stdout','x')",
         false},
        {"a run's event",
         "INSERT INTO agent_run_events (id,run_id,sequence,occurred_at,kind,text,payload_json) "
         "VALUES ('ev1','run',1,'t','assistant-delta','x','{}')",
         false},
        {"a run's verification", "INSERT INTO foundry_verifications (run_id,status,fingerprint) VALUES "
                                 "('run','running','f')"},
        {"a run finished", "UPDATE agent_runs SET status = 'completed' WHERE id = 'run'"},
        {"a team", "INSERT INTO teams (id,workspace_id,name,definition_json,created_at,updated_at) VALUES "
                   "('team','" +
                       id + "','T','{}','t','t')"},
        {"a team run", "INSERT INTO team_runs (id,team_id,workspace_id,prompt,status,team_snapshot_json,created_at,"
                       "updated_at) VALUES ('tr','team','" +
                           id + "','p','planning','{}','t','t')"},
        {"a board card", "INSERT INTO team_board_items (id,team_id,title,column_name) VALUES ('c','team','C','todo')"},
        {"the preferences", "INSERT OR REPLACE INTO runtime_meta (key,value) VALUES ('probe','1')"},
        {"a task removed", "DELETE FROM tasks WHERE id = 'task'"},
        {"a workspace removed", "DELETE FROM workspaces WHERE id = '" + id + "'"},
    };
    auto before = snapshot().revision;
    EXPECT_EQ(before, stored_revision());
    for (const auto& c : cases) {
        sql(c.sql);
        auto after = snapshot().revision;
        if (c.raises)
            EXPECT_GT(after, before) << c.change;
        else
            EXPECT_EQ(after, before) << c.change;
        EXPECT_EQ(reply_revision(*services_), after) << c.change;
        before = after;
    }

    // Nothing changed: the same revision.
    EXPECT_EQ(snapshot().revision, before);

    // Another connection's commit counts as well.
    auto other = open_connection(temp_ / "data" / DATABASE_FILE_NAME);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("UPDATE projects SET name = 'R' WHERE id = 'p'"));
    EXPECT_GT(snapshot().revision, before);
    EXPECT_EQ(reply_revision(*services_), stored_revision());
}

TEST_F(SnapshotRevisionTest, AWriteAmongTheReadingStepsIsNeverShownUnderAnOlderRevision)
{
    // The teams loader runs between the steps that read the projects and the
    // history; a write there lands while the snapshot is being read.
    add_workspace("w");
    sql("INSERT INTO teams (id,workspace_id,name,definition_json,created_at,updated_at) VALUES "
        "('team',(SELECT id FROM workspaces),'T','{}','t','t')");
    auto sources = std::make_shared<SnapshotSources>();
    int writes = 0;
    bool write_now = true;
    sources->load_teams_by_ids = [&](Connection&, const std::vector<std::string>& ids) {
        if (write_now) {
            // Through the writer: the connection given is a reader, which
            // refuses writes.
            write_now = false;
            auto event = std::to_string(++writes);
            auto writer = lock_storage(database());
            EXPECT_TRUE(writer);
            auto done = (*writer)->execute(("INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,"
                                            "summary,payload_json) VALUES ('e" +
                                            event + "',NULL," + event + ",'t','run.started','agent','s','{}')")
                                               .c_str());
            EXPECT_TRUE(done);
        }
        boost::json::array teams;
        for (const auto& team : ids)
            teams.push_back(boost::json::object{{"id", team}});
        return Result<boost::json::array, StorageError>(std::move(teams));
    };
    WorkspaceServices services(*state_, terminals_, sources);

    auto loaded = load_desktop_snapshot(services, std::nullopt, DocumentForm::whole);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->events.size(), 1u);
    EXPECT_EQ(loaded->revision, stored_revision());

    write_now = true;
    auto text = desktop_snapshot_reply_text(services, std::nullopt, DocumentForm::whole);
    ASSERT_TRUE(text);
    auto document = boost::json::parse(**text);
    EXPECT_EQ(document.at("events").as_array().size(), 2u);
    EXPECT_EQ(document.at("revision").as_int64(), stored_revision());
}

TEST_F(SnapshotRevisionTest, APageReadingShowsTheCommitItBeganAtUnderThatRevision)
{
    // As while runs stream: a write lands among the reading steps. The page's
    // form is read in one read transaction, its tasks too, so the reply shows
    // the state before that write under that state's revision, without
    // reading again; the next reading, or one of the changes since, shows it.
    auto workspace = add_workspace("w");
    sql("INSERT INTO teams (id,workspace_id,name,definition_json,created_at,updated_at) VALUES "
        "('team','" +
        workspace + "','T','{}','t','t')");
    auto sources = std::make_shared<SnapshotSources>();
    int readings = 0;
    std::string write;
    sources->load_teams_by_ids = [&](Connection&, const std::vector<std::string>& ids) {
        ++readings;
        if (!write.empty()) {
            auto writer = lock_storage(database());
            EXPECT_TRUE(writer);
            EXPECT_TRUE((*writer)->execute(write.c_str()));
            write.clear();
        }
        boost::json::array teams;
        for (const auto& team : ids)
            teams.push_back(boost::json::object{{"id", team}});
        return Result<boost::json::array, StorageError>(std::move(teams));
    };
    WorkspaceServices services(*state_, terminals_, sources);
    auto parsed = [](const auto& text) {
        EXPECT_TRUE(text);
        return text && *text ? boost::json::parse(**text) : boost::json::value();
    };
    auto page = [&] {
        readings = 0;
        return parsed(desktop_snapshot_reply_text(services, std::nullopt, DocumentForm::page));
    };
    auto runs_of = [](const boost::json::value& tasks) {
        return tasks.as_array().empty() ? 0u : tasks.as_array()[0].at("runs").as_array().size();
    };

    struct Case {
        const char* name;
        std::string write;
        // What the tasks and events show before and after the write.
        std::size_t tasks_before, tasks_after, runs_before, runs_after, events_before, events_after;
    };
    const Case cases[] = {
        {"a task",
         "INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task','" + workspace +
             "','Fix','running','t','t')",
         0, 1, 0, 0, 0, 0},
        {"a run", "INSERT INTO agent_runs (id,task_id,agent,status) VALUES ('run','task','claude','running')", 1, 1, 0,
         1, 0, 0},
        {"an event",
         "INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) VALUES "
         "('e1',NULL,1,'t','run.started','agent','s','{}')",
         1, 1, 1, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = stored_revision();
        write = c.write;
        auto shown = page();
        EXPECT_EQ(readings, 1);
        EXPECT_EQ(shown.at("revision").as_int64(), before);
        EXPECT_EQ(shown.at("tasks").as_array().size(), c.tasks_before);
        EXPECT_EQ(runs_of(shown.at("tasks")), c.runs_before);
        EXPECT_EQ(shown.at("events").as_array().size(), c.events_before);
        ASSERT_GT(stored_revision(), before);

        auto changes = parsed(desktop_snapshot_changes_reply_text(services, before));
        EXPECT_EQ(changes.at("revision").as_int64(), stored_revision());
        const bool tasks_changed = c.tasks_after != c.tasks_before || c.runs_after != c.runs_before;
        EXPECT_EQ(changes.as_object().contains("changedTasks"), tasks_changed);
        if (tasks_changed) {
            EXPECT_EQ(runs_of(changes.at("changedTasks")), c.runs_after);
        }
        EXPECT_EQ(changes.as_object().contains("events"), c.events_after != c.events_before);

        shown = page();
        EXPECT_EQ(shown.at("revision").as_int64(), stored_revision());
        EXPECT_EQ(shown.at("tasks").as_array().size(), c.tasks_after);
        EXPECT_EQ(runs_of(shown.at("tasks")), c.runs_after);
        EXPECT_EQ(shown.at("events").as_array().size(), c.events_after);

        readings = 0;
        auto snapshot = load_desktop_snapshot(services, std::nullopt, DocumentForm::page);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(readings, 1);
        EXPECT_EQ(snapshot->revision, stored_revision());
        EXPECT_EQ(snapshot->tasks.size(), c.tasks_after);
    }
}

TEST_F(SnapshotRevisionTest, ATerminalThatStartsEndsOrIsRenamedRaisesItBeforeAnyoneIsTold)
{
    // As the application wires it: the registry's changes raise the store's
    // revision on the changing thread.
    auto database = state_->shared_database();
    TerminalRegistry registry;
    registry.on_shown_change([database] { note_shown_memory_change(*database, TERMINAL_PARTS); });

    auto launch = shell_launch("read line", "w1");

    auto before = stored_revision();
    ASSERT_TRUE(registry.start_terminal(launch));
    auto started = stored_revision();
    EXPECT_GT(started, before) << "a start";
    registry.rename_terminal(launch.terminal_id, "Mine");
    auto renamed = stored_revision();
    EXPECT_GT(renamed, started) << "a rename";
    // The pause of a workspace: its terminal stops and the workspace no
    // longer runs, at a revision above every read begun before it.
    ASSERT_TRUE(registry.stop_terminal(launch.terminal_id));
    EXPECT_TRUE(registry.running_terminal_workspace_ids().empty());
    EXPECT_GT(stored_revision(), renamed) << "a stop";
    // A preview's terminals, closed as a stop of the preview closes them.
    auto preview = shell_launch("read line", "agent-run-preview:r");
    ASSERT_TRUE(registry.start_terminal(preview));
    auto previewing = stored_revision();
    registry.remove_workspace_terminals("agent-run-preview:r");
    EXPECT_GT(stored_revision(), previewing) << "a preview stopped";

    // A program that ends by itself raises it from its waiter's thread. It
    // ends only once told to, after the revision of its start is read: one
    // that ended at once could have raised it before that read.
    launch = shell_launch("read line", "w1");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto running = stored_revision();
    ASSERT_TRUE(registry.write_terminal_input(launch.terminal_id, "\n"));
    EXPECT_TRUE(wait_until([&] { return stored_revision() > running; }));
    registry.shutdown_all_terminals();
}

TEST_F(SnapshotRevisionTest, ATerminalWhoseFirstOutputMakesItRunRaisesItWithNoInput)
{
    auto database = state_->shared_database();
    TerminalRegistry registry;
    registry.on_shown_change([database] { note_shown_memory_change(*database, TERMINAL_PARTS); });

    // The program prints only once a file appears, after the revision of its
    // start is read, so its move to running cannot come before that read.
    auto go = temp_ / "go";
    auto launch = shell_launch("while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; echo ready; read line",
                               "w1");
    ASSERT_TRUE(registry.start_terminal(launch));
    auto status = [&] { return registry.get_terminal_snapshot(launch.terminal_id)->status; };
    auto started = stored_revision();
    EXPECT_EQ(status(), TerminalStatus::starting);
    std::ofstream(go).put('\n');
    EXPECT_TRUE(wait_until([&] { return status() == TerminalStatus::running; }));
    EXPECT_TRUE(wait_until([&] { return stored_revision() > started; }));
    registry.shutdown_all_terminals();
}

TEST_F(SnapshotRevisionTest, AProgramsTitleThatRenamesItsTerminalRaisesIt)
{
    auto database = state_->shared_database();
    TerminalRegistry registry;
    registry.on_shown_change([database] { note_shown_memory_change(*database, TERMINAL_PARTS); });

    // The program prints a line once a file appears (it then runs), and its
    // title once a second one does: the title changes the name and nothing
    // else. Each waits for the revision before it to be read.
    auto wait_for = [](const std::filesystem::path& file) {
        return "while [ ! -e '" + file.string() + "' ]; do sleep 0.05; done; ";
    };
    auto run = temp_ / "run";
    auto title = temp_ / "title";
    auto launch = shell_launch(wait_for(run) + "echo ready; " + wait_for(title) +
                                   "printf '\\033]0;codex | Fix the parser\\007'; read line",
                               "w1");
    launch.kind = "codex";
    launch.name = "Codex";
    ASSERT_TRUE(registry.start_terminal(launch));
    auto shown = [&] { return *registry.get_terminal_snapshot(launch.terminal_id); };
    auto started = stored_revision();
    std::ofstream(run).put('\n');
    EXPECT_TRUE(wait_until([&] { return stored_revision() > started; }));
    EXPECT_EQ(shown().status, TerminalStatus::running);
    auto running = stored_revision();
    std::ofstream(title).put('\n');
    EXPECT_TRUE(wait_until([&] { return shown().name == "Fix the parser"; }));
    EXPECT_EQ(shown().status, TerminalStatus::running);
    EXPECT_TRUE(wait_until([&] { return stored_revision() > running; }));
    registry.shutdown_all_terminals();
}

TEST_F(SnapshotRevisionTest, AnAgentInstalledRaisesItWhenADetectionFindsIt)
{
    on_agents_found_change([database = state_->shared_database()] { note_shown_memory_change(*database, {}); });
    auto before = snapshot().revision;
    EXPECT_EQ(snapshot().revision, before) << "the same agents found again";
    install_agent("claude");
    auto found = snapshot();
    on_agents_found_change({});
    EXPECT_GT(found.revision, before);
    // The answer that found it carries the raised revision: it was read again.
    EXPECT_EQ(found.revision, stored_revision());
}

TEST_F(SnapshotRevisionTest, EachRiseIsAnnouncedOnceWhoeverMadeIt)
{
    std::mutex mutex;
    std::vector<std::int64_t> announced;
    SnapshotRevisionAnnouncer announcer(
        state_->shared_database(),
        [&](std::int64_t revision) {
            std::lock_guard lock(mutex);
            announced.push_back(revision);
        },
        std::chrono::milliseconds(50));
    auto last = [&] {
        std::lock_guard lock(mutex);
        return announced.empty() ? std::int64_t(-1) : announced.back();
    };

    // A command of this process.
    add_workspace("w");
    EXPECT_TRUE(wait_until([&] { return last() == stored_revision(); }));
    // A change from memory.
    note_shown_memory_change(database(), {});
    EXPECT_TRUE(wait_until([&] { return last() == stored_revision(); }));
    // Another process's connection, as a tool server has.
    auto other = open_connection(temp_ / "data" / DATABASE_FILE_NAME);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("UPDATE workspaces SET name = 'renamed'"));
    EXPECT_TRUE(wait_until([&] { return last() == stored_revision(); }));

    // Reads and unshown rows announce nothing new; every announcement rose.
    (void)snapshot();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(std::is_sorted(announced.begin(), announced.end()));
    EXPECT_EQ(std::adjacent_find(announced.begin(), announced.end()), announced.end());
}

// A terminal's change on a full disk: the stored copy of the revision cannot
// be written, yet the revision rises, its part reads as changed, and the
// pages are told. Stored rises afterwards go on above it.
TEST(SnapshotRevisionOnAFullDisk, AChangeFromMemoryStillRaisesItAndIsAnnounced)
{
    SmallDisk disk(8);
    if (!disk.mounted())
        QM_SKIP_FOR_MISSING_TOOL() << disk.why_not();
    auto store = open_store(disk.path() / "data");
    ASSERT_TRUE(store) << store.error().debug_string();
    auto& database = *store->database;
    auto revision_now = [&] {
        auto guard = read_storage(database);
        EXPECT_TRUE(guard);
        return guard ? read_snapshot_revision(**guard).value_or(-1) : -1;
    };
    std::mutex mutex;
    std::vector<std::int64_t> announced;
    SnapshotRevisionAnnouncer announcer(store->database, [&](std::int64_t revision) {
        std::lock_guard lock(mutex);
        announced.push_back(revision);
    });
    auto last = [&] {
        std::lock_guard lock(mutex);
        return announced.empty() ? std::int64_t(-1) : announced.back();
    };
    const auto before = revision_now();

    disk.fill();
    note_shown_memory_change(database, TERMINAL_PARTS);
    const auto raised = revision_now();
    EXPECT_GT(raised, before);
    {
        auto guard = read_storage(database);
        ASSERT_TRUE(guard);
        auto changed = read_parts_changed_since(**guard, before);
        ASSERT_TRUE(changed);
        EXPECT_EQ(*changed, (std::vector<std::string>{"terminals", "runningWorkspaceIds"}));
        EXPECT_EQ(read_parts_changed_since(**guard, raised).value(), std::vector<std::string>{});
    }
    EXPECT_TRUE(wait_until([&] { return last() == raised; })) << last();

    disk.make_room();
    note_shown_memory_change(database, TERMINAL_PARTS);
    EXPECT_GT(revision_now(), raised);
    EXPECT_TRUE(wait_until([&] { return last() == revision_now(); }));
}

}  // namespace
}  // namespace qm::testing
