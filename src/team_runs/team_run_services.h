#pragma once
// What team-run commands and their background threads share: the run
// services that launch and follow agent runs, the registries of active team
// runs and of verifications, and the start of planning that the planner
// provides. Held by reference count: a run thread keeps it alive.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/result.h"
#include "run_records/lifecycle_batch.h"
#include "team_runs/active_team_runs.h"
#include "team_runs/verification.h"

#include <boost/json/fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qm {

class RunServices;
struct WorkspaceSummary;

class TeamRunServices final : public VerificationServices, public std::enable_shared_from_this<TeamRunServices> {
public:
    // `active` is the registry that the planner shares; a private one when none is given.
    explicit TeamRunServices(std::shared_ptr<RunServices> runs, std::shared_ptr<ActiveTeamRuns> active = nullptr);

    Database& database() override;
    ActiveVerificationRegistry& active_verifications() override { return verifications_; }
    Result<boost::json::value, CommandError> agent_command_snapshot_reply(const std::string& workspace_id,
                                                                          DocumentForm form) override;

    ActiveTeamRuns& active_team_runs() { return *active_; }
    RunServices& runs() const { return *runs_; }
    const std::filesystem::path& data_directory() const;

    // Starts the planning thread of a new run (the planner's entry); false
    // when it did not start. Unset, no planning can start.
    std::function<bool(const std::string& run_id, const WorkspaceSummary& workspace)> spawn_team_planning;
    // Continues a finished worker's session with the guidance queued for its
    // member while it ran (the planner's delivery), and gives the run as it
    // then ended; none when the delivery could not be handled. Unset, the
    // worker's run is taken as it is.
    std::function<std::optional<AgentRun>(const std::string& team_run_id, const std::string& member_id,
                                          const AgentRun& run, const AgentTask& task, const WorkspaceSummary& workspace,
                                          const std::atomic<bool>* stop)>
        continue_worker_with_guidance;

private:
    std::shared_ptr<RunServices> runs_;
    std::shared_ptr<ActiveTeamRuns> active_;
    ActiveVerificationRegistry verifications_;
};

}  // namespace qm
