// The described form of the desktop snapshot's document, from which the
// interface's types are generated: every document the back end writes reads
// back through it and writes the same value again, so the description says
// neither more nor less than the writers write.

#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/time.h"
#include "desktop_snapshot/desktop_snapshot.h"
#include "desktop_snapshot/snapshot_document.h"
#include "projects/projects.h"
#include "team_commands/team_snapshot_sources.h"
#include "team_run_store/team_run_store.h"
#include "teams/team_samples.h"
#include "workspaces/workspace_fixture.h"

#include <boost/json/parse.hpp>

namespace qm::testing {
namespace {

// The terminals are the fixture's stand-ins: what is checked here is how the
// snapshot writes what the registry gives it.
class SnapshotDocumentTest : public WorkspaceStoreTest {
protected:
    void SetUp() override
    {
        WorkspaceStoreTest::SetUp();
        workspaces_ = std::make_unique<WorkspaceServices>(*state_, terminals_, team_snapshot_sources());
    }

    // A desktop with something in every list: a project, a workspace with
    // terminals, a team with a run and a board, a task whose run has events,
    // output and checks, and a history event.
    void fill_every_list()
    {
        CreateProjectRequest project;
        project.name = "Project";
        project.path = repository("project").string();
        auto created = create_project(*workspaces_, project, DocumentForm::whole);
        ASSERT_TRUE(created) << created.error().code;
        workspace_id_ = add_workspace("w");
        terminals_->add("t1", workspace_id_, "shell output").has_user_input = true;
        terminals_->paused = {"paused-workspace"};
        auto& agent = terminals_->add("t2", "agent-run:run", "agent output");
        agent.exit_code = 0;
        agent.agent_session_id = "session";
        agent.model = "opus";

        auto team = sample_team(workspace_id_);
        sql("INSERT INTO teams (id, workspace_id, name, description, definition_json, created_at, updated_at) "
            "VALUES ('" +
            team.id + "', '" + workspace_id_ + "', '" + team.name + "', '', '" +
            json_value_text(team_definition_value(team)) + "', '" + team.created_at + "', '" + team.updated_at + "')");
        ASSERT_TRUE(insert_team_run(database(), "Plan it", team, workspace_id_));

        sql("INSERT INTO tasks (id,workspace_id,prompt,status,created_at,updated_at) VALUES ('task','" + workspace_id_ +
            "','Fix it','running','2026-01-01T00:00:00.000Z','2026-01-01')");
        sql("INSERT INTO agent_runs (id,task_id,agent,status,model,started_at) VALUES "
            "('run','task','claude','completed','opus','" +
            now_rfc3339() + "')");
        sql("INSERT INTO agent_run_events (id,run_id,sequence,occurred_at,kind,role,text,payload_json) "
            "VALUES ('e1','run',1,'t','assistant-delta','assistant','Hi','{\"a\":[1,null]}')");
        sql("INSERT INTO run_output (id,run_id,sequence,occurred_at,stream,text) VALUES "
            "('o1','run',1,'t','stderr','oops')");
        sql("INSERT INTO foundry_verifications (run_id,status,fingerprint) VALUES ('run','passed','f')");
        sql("INSERT INTO foundry_check_results (run_id,check_id,label,command,required,status,"
            "exit_code,output) VALUES ('run','c','Build','make',1,'passed',0,'ok')");
        sql("INSERT INTO events (id,workspace_id,sequence,occurred_at,type,source,summary,payload_json) "
            "VALUES ('h1',NULL,1,'2026-01-01T00:00:00.000Z','run.started','agent','s','{\"b\":2}')");
    }

    std::string workspace_id_;
    std::unique_ptr<WorkspaceServices> workspaces_;

    template <class Described>
    void reads_back_the_same(const boost::json::value& written, const char* form)
    {
        auto read = record::read<Described>(written);
        ASSERT_TRUE(read) << form << ": " << read.error();
        EXPECT_EQ(record::write(*read), written) << form;
    }
};

TEST_F(SnapshotDocumentTest, EveryFormOfTheDocumentIsWhatItsDescriptionWrites)
{
    fill_every_list();
    auto loaded = load_desktop_snapshot(*workspaces_, std::nullopt, DocumentForm::whole);
    ASSERT_TRUE(loaded);
    auto document = desktop_snapshot_document(DesktopSnapshot(*loaded));
    for (const char* filled :
         {"agents", "agentUsage", "events", "pausedWorkspaceIds", "projects", "runningWorkspaceIds", "teamRuns",
          "teamBoards", "teams", "tasks", "terminalProfiles", "terminals"})
        EXPECT_FALSE(document.at(filled).as_array().empty()) << filled;
    const auto& run = document.at("tasks").at(0).at("runs").at(0);
    EXPECT_FALSE(run.at("events").as_array().empty());
    EXPECT_FALSE(run.at("output").as_array().empty());
    EXPECT_FALSE(run.at("verification").at("checks").as_array().empty());
    reads_back_the_same<DesktopSnapshotDocument>(document, "document");

    auto text = desktop_snapshot_reply_text(*workspaces_, std::nullopt, DocumentForm::whole);
    ASSERT_TRUE(text);
    reads_back_the_same<DesktopSnapshotDocument>(boost::json::parse(**text), "reply text");

    // The page's form gives each run its stored figures in place of its rows.
    {
        auto page_text = desktop_snapshot_reply_text(*workspaces_, std::nullopt, DocumentForm::page);
        ASSERT_TRUE(page_text);
        auto page_document = boost::json::parse(**page_text);
        const auto& page_run = page_document.at("tasks").at(0).at("runs").at(0).as_object();
        EXPECT_FALSE(page_run.contains("events"));
        EXPECT_EQ(page_run.at("storedRows").at("eventCount"), 1);
        reads_back_the_same<DesktopSnapshotPageDocument>(page_document, "page's form");
    }

    reads_back_the_same<WorkspaceRuntimeReply>(workspace_runtime_document(DesktopSnapshot(*loaded)), "runtime reply");
}

TEST_F(SnapshotDocumentTest, AnEmptyDesktopReadsBackToo)
{
    add_workspace("w");
    sql("UPDATE workspaces SET is_visible = 0");
    auto loaded = load_desktop_snapshot(*workspaces_, std::nullopt, DocumentForm::whole);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->workspaces.empty());
    reads_back_the_same<DesktopSnapshotDocument>(desktop_snapshot_document(DesktopSnapshot(*loaded)), "document");
    reads_back_the_same<WorkspaceRuntimeReply>(workspace_runtime_document(DesktopSnapshot(*loaded)), "runtime reply");
}

}  // namespace
}  // namespace qm::testing
