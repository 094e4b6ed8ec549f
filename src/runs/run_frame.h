#pragma once
// What every task and run command shares: the fixed agent error table and
// its mappings, the requests that name a run or a task, the check of
// messages sent to agents, the lookup of a run with its task and workspace,
// the browser screenshot that can come with a prompt, and the snapshot reply.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/record.h"
#include "common/result.h"
#include "common/uuid.h"
#include "runs/run_launch.h"
#include "runs/run_records.h"
#include "runs/run_services.h"
#include "storage/storage_error.h"
#include "workspaces/workspace.h"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// ---- the agent errors ----
CommandError agent_error_from_launch_failure(LaunchFailureKind kind);

// The result with a storage error turned into its agent error (and logged).
template <class T>
Result<T, CommandError> agent_result(Result<T, StorageError> result)
{
    return std::move(result).map_error(command_error_from_storage_error);
}

// ---- request records ----
struct BrowserContextRequest {
    std::string screenshot_data_url;
};
BOOST_DESCRIBE_STRUCT(BrowserContextRequest, (), (screenshot_data_url))
template <>
struct RecordTraits<BrowserContextRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct RunIdRequest {
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(RunIdRequest, (), (run_id))

struct TaskIdRequest {
    std::string task_id;
};
BOOST_DESCRIBE_STRUCT(TaskIdRequest, (), (task_id))

// ---- the frame ----
struct AgentRunContext {
    AgentRun run;
    AgentTask task;
    WorkspaceSummary workspace;
};

// The trimmed text has `minimum` to 20,000 bytes and no NUL.
bool is_valid_agent_message(std::string_view text, std::size_t minimum);
Result<WorkspaceSummary, CommandError> load_workspace_for_agent_request(const RunServices& services,
                                                                        const std::string& workspace_id);
Result<AgentRunContext, CommandError> load_agent_run_context(const RunServices& services, const std::string& run_id);
// The whole desktop snapshot as the agent commands answer it.
Result<boost::json::value, CommandError> agent_command_snapshot_reply(const RunServices& services,
                                                                      const std::optional<std::string>& workspace_id,
                                                                      DocumentForm form);

// The same as the JSON text the command answers with, written without a
// value tree and shared with concurrent callers.
Result<JsonReplyText, CommandError> agent_command_snapshot_text(const RunServices& services,
                                                                const std::optional<std::string>& workspace_id,
                                                                DocumentForm form);

// The prompt with the browser-context note when a screenshot comes with it.
Result<std::string, CommandError> append_browser_context_note(const std::string& prompt, bool has_context);

// The JPEG bytes of a screenshot request, or INVALID_ARGUMENT.
Result<std::string, CommandError> decode_browser_context(const BrowserContextRequest& context);
// The prompt with one block per skill; INVALID_ARGUMENT past 20,000 bytes.
Result<std::string, CommandError> with_skill_blocks(std::string prompt, const std::vector<AssignedSkillBlock>& skills);
// Stops the terminal of every run of the task; their results are ignored.
void stop_run_terminals(const RunServices& services, const AgentTask& task);
// The timeline row of an event of the task (and run), its time taken now, for
// a caller that stores it later; none when its references do not resolve or
// the user's settings keep no such event.
std::vector<TimelineRow> prepare_run_timeline_event(const RunServices& services, const std::string& task_id,
                                                    const std::optional<std::string>& run_id, std::string_view type,
                                                    std::string_view summary, boost::json::object payload);
// Records a timeline event of the task (and run) when its references resolve.
void record_run_timeline_event(const RunServices& services, const std::string& task_id,
                               const std::optional<std::string>& run_id, std::string_view type,
                               std::string_view summary, boost::json::object payload);

}  // namespace qm
