#pragma once
// The desktop snapshot: the one picture of the desktop that most commands
// answer with, its assembly from the store and the live terminals, and its
// JSON document.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/result.h"
#include "workspaces/workspace.h"
#include "workspaces/workspace_listings.h"
#include "workspaces/workspace_services.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::int64_t SNAPSHOT_PROTOCOL_VERSION = 71;

// Members in the order the document writes them. The JSON-valued members
// already hold their objects with keys in ascending order.
struct DesktopSnapshot {
    boost::json::array agents;
    // What each agent's recent runs used, in quarter-hour slots, for the
    // interface's usage budgets (`load_agent_usage`).
    boost::json::array agent_usage;
    boost::json::array checks;
    boost::json::array events;
    boost::json::value preferences;
    std::vector<ProjectSummary> projects;
    boost::json::value resources;
    // The store's revision as the snapshot shows it: never higher than the
    // state its members show.
    std::int64_t revision = 0;
    boost::json::value runtime;
    std::vector<std::string> running_workspace_ids;
    // Workspaces the user paused: a page does not start them on its own.
    std::vector<std::string> paused_workspace_ids;
    boost::json::array team_runs;
    boost::json::array team_boards;
    boost::json::array teams;
    boost::json::array tasks;
    boost::json::array terminal_profiles;
    boost::json::array terminals;
    boost::json::value usage_limits;
    std::optional<WorkspaceSummary> workspace;
    std::vector<WorkspaceSummary> workspaces;
};

// Every reply below that shows tasks is written in the caller's document
// form (common/document_form.h): in the page's form each run has no output
// chunks or events, only their stored figures (`storedRows`).
//
// Assembles the snapshot. `workspace` is the requested workspace when it is
// among the listed ones, else the most recently opened, else none. Every
// query step takes the store lock by itself; nothing is written. The
// revision is read before the steps and the snapshot read again when the
// store changed meanwhile, so that it names the state shown.
Result<DesktopSnapshot, CommandError> load_desktop_snapshot(const WorkspaceServices& services,
                                                            const std::optional<std::string>& requested_workspace_id,
                                                            DocumentForm form);

// The same without its tasks, for replies that do not show them (the
// workspace runtime reply): every run's rows would be read under the store
// lock, which a run monitor waits for, only to be dropped.
Result<DesktopSnapshot, CommandError> load_desktop_snapshot_without_tasks(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id);

// The members of the document that one task's view reads: `tasks` with that
// task alone, `teamRuns` with those of the snapshot's team runs that name it
// or its runs, and `workspaces` and `terminals` as the snapshot lists them.
// None when the snapshot would not list the task. Only that task's rows are
// read, however much work the store holds.
Result<std::optional<boost::json::value>, CommandError> load_task_snapshot_document(const WorkspaceServices& services,
                                                                                    std::string_view task_id);

// The reply form as a JSON value whose members stand in the document's
// order. The snapshot's members move into it: nothing is copied.
boost::json::value desktop_snapshot_document(DesktopSnapshot&& snapshot);
// The workspace runtime reply, {event: null, resources, revision,
// runningWorkspaceIds, terminals, workspace, workspaces}, moved out of the snapshot likewise.
boost::json::value workspace_runtime_document(DesktopSnapshot&& snapshot);
// The reply text, byte for byte what serialize_desktop_snapshot writes,
// written into one buffer under the store lock; each run's part is reused
// until a write touches the run's rows. While no row has changed and the
// rest of the snapshot reads the same (its sampling time aside), the last
// text is answered again: concurrent callers, who wait for the store lock
// while one writes, share that one text.
Result<std::shared_ptr<const std::string>, CommandError> desktop_snapshot_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id, DocumentForm form);
// The page's form with only the members changed after revision `since`
// (snapshot_changes.h); a `since` ahead of the store's revision gets the
// whole page form.
Result<std::shared_ptr<const std::string>, CommandError> desktop_snapshot_changes_reply_text(
    const WorkspaceServices& services, std::int64_t since);
// The same as a reply that the bridge writes without a copy.
Result<JsonReplyText, CommandError> shared_desktop_snapshot_reply_text(
    const WorkspaceServices& services, const std::optional<std::string>& requested_workspace_id, DocumentForm form);
// The reply form as compact JSON text.
std::string serialize_desktop_snapshot(DesktopSnapshot&& snapshot);
// A JSON value as compact text with members in their stored order; numbers
// that are not integers keep a fraction ("0.0") and non-finite ones are null.
std::string ordered_json_text(const boost::json::value& value);

boost::json::object project_summary_to_json(const ProjectSummary& project);

// The desktop snapshot as the agent commands answer it (with a freshly
// detected agent catalogue); any failure is OPERATION_FAILED.
Result<boost::json::value, CommandError> agent_command_snapshot_reply(const WorkspaceServices& services,
                                                                      const std::optional<std::string>& workspace_id,
                                                                      DocumentForm form);
// The same as the JSON text the command answers with, written without a
// value tree and shared with concurrent callers.
Result<JsonReplyText, CommandError> agent_command_snapshot_text(const WorkspaceServices& services,
                                                                const std::optional<std::string>& workspace_id,
                                                                DocumentForm form);

}  // namespace qm
