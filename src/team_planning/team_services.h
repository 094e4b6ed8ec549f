#pragma once
// What the team commands, the planner and the board take from the
// application: the agent-run services (store, data folder, terminals,
// monitors), the registry of active team runs, and the entry points of the
// team run engine, which lives beside the team runs and is handed in here.

#include "runs/run_services.h"
#include "team_runs/active_team_runs.h"
#include "team_runs/team_run_record.h"
#include "workspaces/workspace.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

enum class TeamThreadStart : std::uint8_t { started, already_active, could_not_start };

// Made with std::make_shared: threads it starts keep it alive.
class TeamServices : public std::enable_shared_from_this<TeamServices> {
public:
    TeamServices(std::shared_ptr<RunServices> runs, std::shared_ptr<ActiveTeamRuns> active);

    const RunServices& runs() const { return *runs_; }
    Database& database() const { return runs_->database(); }
    const std::filesystem::path& data_directory() const { return runs_->data_directory(); }
    ActiveTeamRuns& active_team_runs() const { return *active_; }

    // Starts the thread that executes an approved plan. Empty until the team
    // run engine is registered: approval then refuses before it writes.
    std::function<TeamThreadStart(const TeamServices&, const std::string& team_run_id, const WorkspaceSummary&)>
        spawn_team_run_thread;
    // Executes a plan on the calling thread (automatic dispatch after
    // planning). Empty until the engine is registered.
    std::function<void(const TeamServices&, const std::string& team_run_id, const WorkspaceSummary&,
                       const std::atomic<bool>& cancel)>
        run_team_execution;
    // After a plan's approval: starts the GitHub board's sync when the team
    // is linked to one. Empty until the board is registered.
    std::function<void(const TeamServices&, const TeamRun& run)> sync_team_board;

private:
    std::shared_ptr<RunServices> runs_;
    std::shared_ptr<ActiveTeamRuns> active_;
};

}  // namespace qm
