#pragma once
// The team run as stored in `team_runs`: its record and every statement on
// that table (loading, inserting, updating and removing a run, and the
// queries other areas ask of it). Below the team run engine, so that the
// desktop snapshot and the project commands read team runs through it too.

#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "teams/orchestrator_messages.h"
#include "teams/team_model.h"
#include "teams/team_plan.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

class Connection;
class Database;

// The first nine are open, the last three final.
enum class TeamRunStatus : std::uint8_t {
    planning,
    awaiting_approval,
    executing,
    integrating,
    synthesizing,
    verifying,
    awaiting_review,
    ready_to_apply,
    blocked,
    completed,
    failed,
    cancelled,
};
BOOST_DESCRIBE_ENUM(TeamRunStatus, planning, awaiting_approval, executing, integrating, synthesizing, verifying,
                    awaiting_review, ready_to_apply, blocked, completed, failed, cancelled)
template <>
struct EnumTraits<TeamRunStatus> {
    static constexpr NameStyle style = NameStyle::kebab;
};

enum class TeamWorkItemStatus : std::uint8_t { queued, running, completed, failed, blocked, cancelled };
BOOST_DESCRIBE_ENUM(TeamWorkItemStatus, queued, running, completed, failed, blocked, cancelled)

// The planned fields of a work item with its progress; declared in the
// order of its written keys.
struct TeamWorkItemSummary {
    std::string assignee_member_id;
    std::optional<std::string> agent_run_id;
    std::vector<std::string> completion_criteria;
    std::vector<std::string> depends_on;
    std::vector<std::string> file_hints;
    std::string id;
    std::string instructions;
    std::optional<std::string> finished_at;
    std::optional<std::string> started_at;
    TeamWorkItemStatus status = TeamWorkItemStatus::queued;
    std::optional<std::string> summary;
    std::string title;
    std::vector<std::string> user_review_criteria;
    friend bool operator==(const TeamWorkItemSummary&, const TeamWorkItemSummary&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamWorkItemSummary, (),
                      (assignee_member_id, agent_run_id, completion_criteria, depends_on, file_hints, id, instructions,
                       finished_at, started_at, status, summary, title, user_review_criteria))

struct TeamRun {
    std::optional<std::string> completed_at;
    std::string created_at;
    std::optional<std::string> error;
    std::optional<std::string> final_summary;
    std::string id;
    std::optional<std::string> integration_base_commit;
    std::optional<std::string> integration_worktree_path;
    std::vector<TeamOrchestratorMessage> orchestrator_messages;
    std::optional<std::string> orchestrator_agent_run_id;
    std::optional<TeamPlan> plan;
    std::string prompt;
    std::int64_t revision_round = 0;
    TeamRunStatus status = TeamRunStatus::planning;
    TeamSummary team;
    std::string team_id;
    std::string updated_at;
    std::vector<TeamWorkItemSummary> work_items;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(TeamRun, (),
                      (completed_at, created_at, error, final_summary, id, integration_base_commit,
                       integration_worktree_path, orchestrator_messages, orchestrator_agent_run_id, plan, prompt,
                       revision_round, status, team, team_id, updated_at, work_items, workspace_id))

// A field an update keeps (not given) or sets; for nullable columns, set to
// none clears it.
template <class T>
using Keep = std::optional<T>;
template <class T>
using KeepOrClear = std::optional<std::optional<T>>;

struct TeamRunUpdate {
    Keep<TeamRunStatus> status;
    KeepOrClear<TeamPlan> plan;
    Keep<std::vector<TeamWorkItemSummary>> work_items;
    Keep<std::vector<TeamOrchestratorMessage>> orchestrator_messages;
    KeepOrClear<std::string> integration_worktree_path;
    KeepOrClear<std::string> integration_base_commit;
    KeepOrClear<std::string> orchestrator_agent_run_id;
    KeepOrClear<std::string> final_summary;
    KeepOrClear<std::string> error;
    KeepOrClear<std::string> completed_at;
    Keep<std::int64_t> revision_round;
};

std::string team_run_status_text(TeamRunStatus status);
bool is_final_team_run_status(TeamRunStatus status);
Result<std::string, StorageError> team_work_items_json(const std::vector<TeamWorkItemSummary>& items);

// The run, or none when no row has the id. The caller holds the store lock.
Result<std::optional<TeamRun>, StorageError> load_team_run(Connection& connection, const std::string& run_id);
// The same in one hold of the store lock.
Result<std::optional<TeamRun>, StorageError> lock_and_load_team_run(Database& database, const std::string& run_id);
// A new run in planning; takes the store lock itself.
Result<TeamRun, StorageError> insert_team_run(Database& database, const std::string& prompt, const TeamSummary& team,
                                              const std::string& workspace_id);
// Applies the update under one hold of the store lock and gives the reloaded
// run; none (nothing written) when the run is gone.
Result<std::optional<TeamRun>, StorageError> update_team_run(Database& database, const std::string& run_id,
                                                             const TeamRunUpdate& update);

// The functions below expect the caller to hold the store lock.

// Writes the run's orchestrator messages and its update time.
Result<void, StorageError> write_orchestrator_messages_column(Connection& connection, const std::string& team_run_id,
                                                              const std::vector<TeamOrchestratorMessage>& messages);
// Removes the run's row; how many rows went (0 or 1).
Result<std::int64_t, StorageError> delete_team_run_row(Connection& connection, const std::string& run_id);
// The ids of the newest runs, newest first, at most `limit`.
Result<std::vector<std::string>, StorageError> recent_team_run_ids(Connection& connection, std::int64_t limit);
// Those of `ids` that may concern a task: the run `team_run_id`, or one whose
// orchestrator or work items name one of `agent_run_ids` (a text test on the
// stored items; the caller checks the loaded run). In the order of `ids`.
Result<std::vector<std::string>, StorageError> team_run_ids_naming(Connection& connection,
                                                                   const std::vector<std::string>& ids,
                                                                   const std::optional<std::string>& team_run_id,
                                                                   const std::vector<std::string>& agent_run_ids);
// The ids of failed runs whose work items may still read running or queued
// (a text test on the stored items; the caller checks the loaded run).
Result<std::vector<std::string>, StorageError> failed_team_run_ids_with_open_items(Connection& connection);
// How many of the team's runs are not completed, failed or cancelled.
Result<std::int64_t, StorageError> count_unfinished_team_runs(Connection& connection, const std::string& team_id);
// Whether a run integrates in the folder.
Result<bool, StorageError> team_run_holds_worktree(Connection& connection, const std::string& folder);

}  // namespace qm
