#pragma once
// Tasks and agent runs as the run life cycle reads them: loading one task
// with its runs, one run with its newest events, output and
// verification, inserting tasks and runs, timeline events and capability
// bindings. Every statement on `tasks` is in the task store
// (run_records/task_store.h), every one on `agent_runs` in the agent run
// store (run_records/agent_run_store.h); output, events and the task roll-up are
// written by the run output store.
//
// Every function that takes a Database takes the store lock for one
// statement or one short transaction; those that take a Connection expect
// the caller to hold it.

#include "common/result.h"
#include "run_output/run_output_store.h"
#include "run_records/agent_run_store.h"
#include "run_records/lifecycle_batch.h"
#include "run_records/task_store.h"
#include "skills/skill_store.h"
#include "storage/storage_error.h"
#include "timeline/timeline_recording.h"

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;
class Database;

std::string task_status_string(TaskStatus status);

// ---- loading ----
Result<std::optional<AgentTask>, StorageError> load_agent_task(Connection& connection, const std::string& task_id);
Result<std::optional<AgentTask>, StorageError> lock_and_load_task(Database& database, const std::string& task_id);
// The run with its verification and its newest events and output chunks.
Result<std::optional<AgentRun>, StorageError> load_agent_run_in_full(Connection& connection, const std::string& run_id);
Result<std::optional<AgentRun>, StorageError> lock_and_load_agent_run(Database& database, const std::string& run_id);

// ---- inserting ----
// A write that belongs with a new task's row, such as the link of whatever
// started the task to it; it runs in the row's transaction.
using TaskRowCompanion = std::function<Result<void, StorageError>(Connection& connection, const std::string& task_id)>;

// Stores the task's row, and `companion` (when given) in the same
// transaction: either both are written or neither.
Result<AgentTask, StorageError> insert_task_row(Database& database, const std::string& prompt,
                                                const std::string& workspace_id,
                                                const std::optional<std::string>& team_run_id,
                                                const TaskRowCompanion& companion = {});
Result<AgentRun, StorageError> insert_agent_run_row(Database& database, const std::string& task_id, AgentKind agent,
                                                    const std::optional<std::string>& model,
                                                    const std::optional<std::string>& provider_id,
                                                    const std::optional<std::string>& effort);

// ---- task rows ----
// The task and its unfinished runs become cancelled, in one transaction.
Result<void, StorageError> cancel_task_rows(Database& database, const std::string& task_id);

// ---- output and timeline ----
// The references of a task (and one of its runs); none when the task cannot
// be read.
std::optional<EventRefs> resolve_run_event_refs(Database& database, const std::string& task_id,
                                                const std::optional<std::string>& run_id);

// A JSON object's members as a history event's payload entries, in order.
TimelinePayloadEntries timeline_payload_entries(boost::json::object payload);

// Records one history event through the timeline's recording gate, with
// `payload` as the extra entries; failures are logged, never reported.
void record_timeline_event(Database& database, const EventRefs& refs, std::string_view type, std::string_view source,
                           std::string_view summary, boost::json::object payload);

// ---- skills and connectors chosen for a target ----
Result<std::vector<std::string>, StorageError> load_plugin_connection_ids(Database& database);
Result<void, StorageError> save_capability_bindings(Database& database, std::string_view target_kind,
                                                    const std::string& target_id,
                                                    const std::vector<std::string>& skill_ids,
                                                    const std::vector<std::string>& plugin_ids);

}  // namespace qm
