/*
 * Prepares and drives team runs for the tests. SetUp installs the fake worker under the name
 * claude and gives the repository a remote; make_run then stores a run with its plan, approve
 * hands it to a run thread, and wait_idle waits until that thread lets go. Tests steer the workers
 * through marker files and follow them through a log, both in team_dir, and read results back from
 * the database. A test that starts a thread by other means adds the id to started_, so that
 * TearDown can wait for it.
 */
#pragma once
// A team run on a real repository with a bare remote: the real store and run
// services, fake worker agents in real terminals and worktrees, and the
// team-run services that the commands take.

#include "runs/run_fixture.h"
#include "runs/run_frame.h"
#include "team_runs/team_run_commands.h"
#include "team_runs/team_run_record.h"
#include "team_runs/team_run_services.h"
#include "team_runs/team_run_thread.h"
#include "teams/team_samples.h"

#include <boost/json/serialize.hpp>

#include <fstream>
#include <sstream>

namespace qm::testing {

class TeamRunTest : public RunStoreTest {
protected:
    // The base goes first because the paths and services used below come from it.
    void SetUp() override
    {
        RunStoreTest::SetUp();
        std::filesystem::create_directories(team_dir());
        ::setenv("FAKE_TEAM_DIR", team_dir().c_str(), 1);
        std::filesystem::copy_file(std::filesystem::path(QM_TEST_FIXTURES_DIR) / "team_runs" / "fake-team-worker",
                                   bin() / "claude", std::filesystem::copy_options::overwrite_existing);
        ::chmod((bin() / "claude").c_str(), 0755);
        // The deleter does nothing: services_ keeps ownership, so team_services_ has to be
        // released before the base tears it down.
        team_services_ = std::make_shared<TeamRunServices>(std::shared_ptr<RunServices>(services_.get(), [](auto*) {}));
        add_repository_workspace();
        remote_ = make_repo(temp_.path() / "remote.git", true);
        git_text({"remote", "add", "origin", remote_.string()});
    }

    void TearDown() override
    {
        // A run thread still uses the services and the temporary directory, so the known runs are
        // waited for before either goes away.
        for (const auto& id : started_)
            wait_idle(id);
        team_services_.reset();
        RunStoreTest::TearDown();
    }

    std::filesystem::path team_dir() const { return temp_.path() / "team"; }

    // Two enabled workers and at most two at once.
    TeamSummary team() const
    {
        auto team = sample_team(workspace_id_);
        team.members.push_back(sample_member(SECOND_WORKER_ID, TeamMemberRole::worker, "Frontend"));
        team.members.back().sort_order = 2;
        // Allows a whole wave of two to run together, which the tests with held workers depend on.
        team.policy.max_concurrent_workers = 2;
        TeamGitHubConnection github;
        github.enabled = true;
        github.repository = "acme/widgets";
        team.github = github;
        return team;
    }

    // item id → its dependencies; each item's title is its id.
    TeamPlan plan(const std::vector<std::pair<std::string, std::vector<std::string>>>& items) const
    {
        TeamPlan plan;
        plan.summary = "Five small files in three waves";
        // Items go to the two workers in turn: of a, b and c, the first worker gets a and c and
        // the second gets b.
        bool second = false;
        for (const auto& [id, depends] : items) {
            auto item = sample_item(id, second ? SECOND_WORKER_ID : WORKER_ID);
            second = !second;
            item.title = id;
            item.instructions = "Write the file " + id + ".txt";
            item.depends_on = depends;
            plan.items.push_back(item);
        }
        return plan;
    }

    // A run whose plan waits for approval.
    std::string make_run(const TeamPlan& plan, const std::string& prompt = "Add the five files\nwith care")
    {
        auto run = insert_team_run(database(), prompt, team(), workspace_id_);
        EXPECT_TRUE(run);
        // Status and plan are stored in one update, so the run does not wait for approval without
        // a plan.
        TeamRunUpdate update;
        update.status = TeamRunStatus::awaiting_approval;
        update.plan = std::optional<TeamPlan>(plan);
        EXPECT_TRUE(update_team_run(database(), run->id, update));
        return run->id;
    }

    // What approving the plan does: the run thread takes the run.
    void approve(const std::string& run_id)
    {
        auto workspace = load_workspace_for_agent_request(*services_, workspace_id_);
        ASSERT_TRUE(workspace);
        // A failed ASSERT leaves only this method; the calling test goes on. The id is listed only
        // once a thread has really started.
        ASSERT_EQ(spawn_team_run_thread(team_services_, run_id, *workspace), TeamRunThreadStart::started);
        started_.push_back(run_id);
    }

    // Waits until no thread owns the run any more.
    bool wait_idle(const std::string& run_id, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (team_services_->active_team_runs().is_active(run_id)) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            // Waits on the run monitors for 20 ms at most, then looks again, so a change they do
            // not report is still noticed.
            services_->monitors().wait_until(services_->monitors().generation(),
                                             std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        }
        return true;
    }

    // True once the log has the text at the end of a line. The added newline keeps "start a" from
    // matching a longer line such as "start ab".
    bool wait_for_log(const std::string& line, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (log().find(line + "\n") != std::string::npos)
                return true;
            services_->monitors().wait_until(services_->monitors().generation(),
                                             std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        }
        return false;
    }

    // Read afresh on each call, since the workers keep writing to it. Before the first entry there
    // is no log, and the result is empty.
    std::string log() const
    {
        std::ifstream in(team_dir() / "log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Only the name of a marker counts, so it stays empty. It lasts until unmark, also across a
    // retry.
    void mark(const std::string& name) { write_file(team_dir() / name, ""); }
    void unmark(const std::string& name) { std::filesystem::remove(team_dir() / name); }

    // The load can fail, or work and find no run. Both are recorded as a test failure and give an
    // empty TeamRun, so the caller can go on.
    TeamRun load(const std::string& run_id)
    {
        auto run = lock_and_load_team_run(database(), run_id);
        EXPECT_TRUE(run && *run);
        return run && *run ? std::move(**run) : TeamRun{};
    }

    // "id=status" of every work item, in order.
    std::string items(const std::string& run_id)
    {
        std::string text;
        // The loop binds to a member of the returned TeamRun, which keeps the whole temporary
        // alive until the loop ends.
        for (const auto& item : load(run_id).work_items)
            text += (text.empty() ? "" : ",") + item.id + "=" + item_status_text(item.status);
        return text;
    }

    // The names are picked by the number of the enum value, so their order has to follow
    // TeamWorkItemStatus, and a new status needs an entry here.
    static std::string item_status_text(TeamWorkItemStatus status)
    {
        static const char* names[] = {"queued", "running", "completed", "failed", "blocked", "cancelled"};
        return names[static_cast<int>(status)];
    }

    // Loads the run again each time, so it shows the stored status and not that of an earlier
    // copy.
    std::string status(const std::string& run_id) { return team_run_status_text(load(run_id).status); }

    std::shared_ptr<TeamRunServices> team_services_;
    std::filesystem::path remote_;
    std::vector<std::string> started_;
};

}  // namespace qm::testing
