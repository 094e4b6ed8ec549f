/*
 * Gives each team test a complete application in a temporary directory, from the store up to the
 * team services, with scripts in place of outside programs. SetUp readies the directories and
 * PATH, opens the store, stacks the workspace, run and team services on it and ends by creating
 * one workspace. Tests then store a team for that workspace and steer the orchestrator through
 * files: numbered reply and hold files go in, a numbered turn record comes out. The waiting
 * helpers sleep on the run monitors, and run state is read back from the database. TearDown stops
 * the team runs, then the terminals, then the monitors.
 */
#pragma once
// A real store, a real git repository as the workspace, the real terminal
// registry and run monitors, a fake orchestrator program (as "codex") and a
// fake GitHub program on a PATH that holds only them and the system's tools.

#include "app_state/application_state.h"
#include "common/json/json_append.h"
#include "git/git_fixture.h"
#include "runs/run_records.h"
#include "runs/run_services.h"
#include "storage/database.h"
#include "storage/storage_fixture.h"
#include "support/recorded_calls.h"
#include "support/temp_dir.h"
#include "team_commands/team_snapshot_sources.h"
#include "team_planning/team_services.h"
#include "team_runs/team_run_record.h"
#include "teams/team_samples.h"
#include "workspace_commands/workspace_creation.h"
#include "workspaces/workspace_services.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::testing {

// The code of a command error, or of one that derives from it.
template <class Reply, class Error>
std::string outcome(const Result<Reply, Error>& result)
{
    // Success also becomes a string, so one comparison with "ok" or a code covers both outcomes.
    return result ? std::string("ok") : std::string(result.error().code);
}

// A reply answered as text, read back.
inline boost::json::value reply_value(const JsonReplyText& reply) { return boost::json::parse(*reply.text); }

class TeamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        isolate_git_config();
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(orchestrator_dir());
        std::filesystem::create_directories(gh_dir());
        ::setenv("PATH", (bin().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
        ::setenv("FAKE_TEAM_DIR", orchestrator_dir().c_str(), 1);
        ::setenv("FAKE_GH_DIR", gh_dir().c_str(), 1);
        // The installed name is what a PATH lookup finds, and bin() comes first there, so these
        // win over a real codex or gh.
        install("fake-orchestrator", "codex");
        install("fake-gh", "gh");
        auto opened = open_application_state(temp_ / "data");
        ASSERT_TRUE(opened) << opened.error().debug_string();
        state_.emplace(std::move(*opened));
        workspaces_ = std::make_shared<WorkspaceServices>(
            *state_,
            std::make_shared<RegistryWorkspaceTerminals>(state_->terminal_registry(), WorkspaceTerminalHooks{}),
            team_snapshot_sources());
        runs_ = std::make_shared<RunServices>(*state_, workspaces_);
        services_ = std::make_shared<TeamServices>(runs_, std::make_shared<ActiveTeamRuns>());
        // Comes last because creating the workspace goes through workspaces_, which needs the open
        // store.
        add_repository_workspace();
    }

    void TearDown() override
    {
        services_->active_team_runs().stop_all();
        for (const auto& terminal : state_->terminal_registry().snapshot_all_terminals())
            state_->terminal_registry().discard_terminal(terminal.id);
        runs_->monitors().stop_all();
    }

    std::filesystem::path bin() const { return temp_.path() / "bin"; }
    std::filesystem::path orchestrator_dir() const { return temp_.path() / "orchestrator"; }
    std::filesystem::path gh_dir() const { return temp_.path() / "gh"; }

    void install(const std::string& fixture, const std::string& name)
    {
        // Overwriting lets a test swap a program by installing another fixture under the same
        // name. The mode is set afterwards so that the copy can be run whatever the mode of its
        // source.
        std::filesystem::copy_file(std::filesystem::path(QM_TEST_FIXTURES_DIR) / "teams" / fixture, bin() / name,
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((bin() / name).c_str(), 0755);
    }

    void add_repository_workspace()
    {
        repository_ = make_repo(temp_.path() / "folders" / "repo");
        commit_files(*repository_, {{"README.md", "hello\n"}});
        // Symbolic links can be resolved only once the folder exists. The workspace is then
        // created with the resolved path, the same one that tests find in repository_.
        repository_ = std::filesystem::canonical(*repository_);
        CreateWorkspaceRequest request;
        request.name = "Work";
        request.path = repository_->string();
        request.terminals.emplace_back("bash");
        request.start_workspace = false;
        auto created = create_workspace(*workspaces_, request, DocumentForm::whole);
        ASSERT_TRUE(created) << created.error().code;
        workspace_id_ = created->workspace->id;
    }

    // The sample team with a codex orchestrator, stored for the workspace.
    TeamSummary store_team(std::function<void(TeamSummary&)> change = {})
    {
        auto team = sample_team(workspace_id_);
        team.members[0].agent = AgentKind::codex;
        // Runs before the insert, so the stored row and the returned team both carry the change.
        // Nothing validates the team here, so a test can store one that breaks the rules.
        if (change)
            change(team);
        // The values are pasted into the SQL text as they stand, so a change must not bring in a
        // single quote.
        exec(database(), "INSERT INTO teams (id, workspace_id, name, description, definition_json, created_at, "
                         "updated_at) VALUES ('" +
                             team.id + "', '" + team.workspace_id + "', '" + team.name + "', '', '" +
                             json_value_text(team_definition_value(team)) + "', '" + team.created_at + "', '" +
                             team.updated_at + "')");
        return team;
    }

    void write_file(const std::filesystem::path& path, const std::string& text)
    {
        // The stream's destructor flushes and closes the file, so the text is there for another
        // process once this returns.
        std::ofstream stream(path, std::ios::binary);
        stream << text;
    }
    std::string read_file(const std::filesystem::path& path)
    {
        // A missing file reads as an empty string, not as an error.
        std::ifstream stream(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(stream), {});
    }

    // The orchestrator's answer for turn `turn`.
    void orchestrator_reply(int turn, const std::string& reply)
    {
        write_file(orchestrator_dir() / ("reply-" + std::to_string(turn)), reply);
    }
    // The file's existence is the signal, so its text is empty: hold_turn(2) creates hold-2 and
    // release_turn(2) removes it. Releasing a turn that is not held does nothing.
    void hold_turn(int turn) { write_file(orchestrator_dir() / ("hold-" + std::to_string(turn)), ""); }
    void release_turn(int turn) { std::filesystem::remove(orchestrator_dir() / ("hold-" + std::to_string(turn))); }
    bool turn_started(int turn)
    {
        return std::filesystem::exists(orchestrator_dir() / ("turn-" + std::to_string(turn) + ".json"));
    }
    // The last argument of a turn: its prompt.
    std::string turn_prompt(int turn)
    {
        // Parsing throws on the empty text of a missing record, so call this only once
        // turn_started holds for the turn.
        auto record = boost::json::parse(read_file(orchestrator_dir() / ("turn-" + std::to_string(turn) + ".json")));
        return std::string(record.at("args").as_array().back().as_string());
    }

    // Every argument vector the fake gh was called with.
    std::vector<std::vector<std::string>> gh_calls() { return read_recorded_calls(gh_dir() / "calls.jsonl"); }

    // Waits, woken by the run monitors, until `done` holds.
    bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Taken before the check: a change that lands between done() and the wait moves the
            // generation past `seen`, so it is not slept through.
            auto seen = runs_->monitors().generation();
            if (done())
                return true;
            // The 50 ms cap rechecks conditions that no monitor announces, such as a file written
            // by a fake program.
            runs_->monitors().wait_until(seen, std::min(deadline, std::chrono::steady_clock::now() +
                                                                      std::chrono::milliseconds(50)));
        }
        // One last look, for a condition that came true during the final wait. With a limit of
        // zero this is the sole check.
        return done();
    }

    TeamRun load_team_run(const std::string& id)
    {
        auto run = lock_and_load_team_run(database(), id);
        // Both a storage error and an absent run fail the test, yet the caller still gets a
        // default TeamRun, so a polling predicate can go on.
        EXPECT_TRUE(run && *run);
        return run && *run ? std::move(**run) : TeamRun{};
    }

    // Waits until the run has left planning and its planner has ended.
    TeamRun wait_for_planning(const std::string& run_id)
    {
        EXPECT_TRUE(wait_until(
            [&] {
                // Both parts are needed, since the stored status can change while the planner is
                // still active. Activity is tested first, which spares a database load while it
                // runs.
                return !services_->active_team_runs().is_active(run_id) &&
                       load_team_run(run_id).status != TeamRunStatus::planning;
            },
            std::chrono::seconds(60)));
        return load_team_run(run_id);
    }

    Database& database() { return state_->database(); }

    // Declared first and so destroyed last, after the store and services whose files lie inside
    // it.
    TempDir temp_;
    std::optional<ApplicationState> state_;
    std::shared_ptr<WorkspaceServices> workspaces_;
    std::shared_ptr<RunServices> runs_;
    std::shared_ptr<TeamServices> services_;
    std::optional<std::filesystem::path> repository_;
    std::string workspace_id_;
};

// A plan for the sample team in the orchestrator's reply form.
inline std::string plan_reply(const std::string& assignee = WORKER_ID, const std::string& summary = "Build it")
{
    auto plan = sample_plan();
    plan.summary = summary;
    // The sample plan has a single item. Passing an id from outside the team gives a well-formed
    // reply with an unknown assignee.
    plan.items[0].assignee_member_id = assignee;
    return team_plan_text(plan);
}

}  // namespace qm::testing
