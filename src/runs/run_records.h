#pragma once
// Tasks and agent runs as stored: loading one task with its runs, one run
// with its newest events, output and verification, the status texts, and
// the writes of the run rows (inserting, the guarded status changes,
// timeline events and capability bindings). Output, events and the task
// roll-up are written by the run output store.
//
// Every function that takes a Database takes the store lock for one
// statement or one short transaction; those that take a Connection expect
// the caller to hold it.

#include "common/result.h"
#include "run_output/run_output_store.h"
#include "run_records/lifecycle_batch.h"
#include "skills/skill_store.h"
#include "storage/storage_error.h"
#include "timeline/timeline_recording.h"

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

std::string task_status_string(TaskStatus status);
std::string agent_run_status_text(AgentRunStatus status);
bool is_final_run_status(AgentRunStatus status);

// ---- loading ----
Result<std::optional<AgentTask>, StorageError> load_agent_task(Connection& connection, const std::string& task_id);
Result<std::optional<AgentTask>, StorageError> lock_and_load_task(Database& database, const std::string& task_id);
Result<std::optional<AgentRun>, StorageError> load_agent_run(Connection& connection, const std::string& run_id);
Result<std::optional<AgentRun>, StorageError> lock_and_load_agent_run(Database& database, const std::string& run_id);
Result<std::optional<FoundryVerification>, StorageError> load_foundry_verification(Connection& connection,
                                                                                   const std::string& run_id);

// ---- inserting ----
Result<AgentTask, StorageError> insert_task_row(Database& database, const std::string& prompt,
                                                const std::string& workspace_id,
                                                const std::optional<std::string>& team_run_id);
Result<AgentRun, StorageError> insert_agent_run_row(Database& database, const std::string& task_id, AgentKind agent,
                                                    const std::optional<std::string>& model,
                                                    const std::optional<std::string>& provider_id,
                                                    const std::optional<std::string>& effort);

// ---- guarded status changes: whether a row changed ----
Result<bool, StorageError> mark_agent_run_preparing(Database& database, const std::string& run_id,
                                                    const std::string& worktree_path, const std::string& branch,
                                                    const std::string& base_commit);
// `pid` is none when the agent had already ended by the time its terminal
// reported back.
Result<bool, StorageError> mark_agent_run_running(Database& database, const std::string& run_id,
                                                  std::optional<std::int64_t> pid);
Result<bool, StorageError> finish_agent_run(Database& database, const std::string& run_id, AgentRunStatus status,
                                            std::optional<std::int64_t> exit_code);
// Reopens a finished run that still has its worktree as hibernated.
Result<bool, StorageError> mark_agent_run_hibernated(Database& database, const std::string& run_id);
// Pauses a queued, preparing or running run.
Result<bool, StorageError> hibernate_agent_run_row(Database& database, const std::string& run_id);
Result<bool, StorageError> mark_agent_run_cleaned(Database& database, const std::string& run_id);
// The task and its unfinished runs become cancelled, in one transaction.
Result<void, StorageError> cancel_task_rows(Database& database, const std::string& task_id);
Result<bool, StorageError> delete_task_row(Database& database, const std::string& task_id);
Result<bool, StorageError> delete_agent_run_row(Database& database, const std::string& run_id);
// Sets or clears the unread mark of every listed run, all or none.
Result<void, StorageError> set_agent_runs_unread(Database& database, const std::vector<std::string>& run_ids,
                                                 bool unread);

// ---- output and timeline ----
// The references of a task (and one of its runs); none when the task cannot
// be read.
std::optional<EventRefs> resolve_run_event_refs(Database& database, const std::string& task_id,
                                                const std::optional<std::string>& run_id);

// Records one history event through the timeline's recording gate, with
// `payload` as the extra entries; failures are logged, never reported.
void record_timeline_event(Database& database, const EventRefs& refs, std::string_view type,
                           std::string_view source, std::string_view summary, boost::json::object payload);

// ---- skills and connectors chosen for a target ----
struct AssignedSkillBlock {
    std::string slug;
    std::int64_t version = 0;
    std::string markdown;
};

Result<std::vector<std::string>, StorageError> load_plugin_connection_ids(Database& database);
// The enabled skills bound to the target, by name ignoring case.
Result<std::vector<AssignedSkillBlock>, StorageError> load_assigned_skills(Database& database,
                                                                          std::string_view target_kind,
                                                                          const std::string& target_id);
Result<void, StorageError> save_capability_bindings(Database& database, std::string_view target_kind,
                                                    const std::string& target_id,
                                                    const std::vector<std::string>& skill_ids,
                                                    const std::vector<std::string>& plugin_ids);

}  // namespace qm
