#pragma once
// The task and run commands: creating a task, replying to and retrying a
// run, hibernating and resuming it, cancelling and removing tasks, removing
// and cleaning up runs, the unread mark and the agents refresh. Each answers
// with the agents snapshot reply or one error of the fixed agent table.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "runs/run_launch.h"
#include "runs/run_services.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

// ---- the agent error table ----
inline constexpr CommandError AGENT_INVALID_ARGUMENT{"INVALID_ARGUMENT", "The agent request is invalid."};
inline constexpr CommandError AGENT_NOT_FOUND{"NOT_FOUND", "The requested task or agent run no longer exists."};
inline constexpr CommandError AGENT_INVALID_STATE{"INVALID_STATE",
                                                  "The agent run is not in a valid state for this operation."};
inline constexpr CommandError AGENT_STORAGE_BUSY{"STORAGE_BUSY", "Persistent state is busy. Try again."};
inline constexpr CommandError AGENT_STORAGE_FAILED{"STORAGE_FAILED", "Persistent agent state could not be updated."};
inline constexpr CommandError AGENT_UNAVAILABLE{"AGENT_UNAVAILABLE",
                                                "A requested coding agent is not installed or compatible."};
inline constexpr CommandError AGENT_WORKTREE_FAILED{"WORKTREE_FAILED",
                                                    "The isolated agent worktree could not be prepared."};
inline constexpr CommandError AGENT_PROCESS_FAILED{"PROCESS_FAILED", "The coding agent process could not be started."};

CommandError agent_error_from_storage_error(const StorageError& error);
CommandError agent_error_from_launch_failure(LaunchFailureKind kind);

// ---- request records ----
struct BrowserContextRequest {
    std::string screenshot_data_url;
};
BOOST_DESCRIBE_STRUCT(BrowserContextRequest, (), (screenshot_data_url))
template <>
struct RecordTraits<BrowserContextRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct AgentConfigurationRequest {
    AgentKind agent = AgentKind::codex;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> provider_id;
};
BOOST_DESCRIBE_STRUCT(AgentConfigurationRequest, (), (agent, model, effort, provider_id))

enum class TaskPermissionMode : std::uint8_t { standard, yolo };
BOOST_DESCRIBE_ENUM(TaskPermissionMode, standard, yolo)

struct CreateTaskRequest {
    std::string workspace_id;
    std::string prompt;
    std::vector<AgentKind> agents;
    std::optional<TaskPermissionMode> permission_mode;
    std::optional<BrowserContextRequest> browser_context;
    std::vector<AgentConfigurationRequest> configurations;
    std::vector<std::string> skill_ids;
    std::vector<std::string> plugin_ids;
};
BOOST_DESCRIBE_STRUCT(CreateTaskRequest, (),
                      (workspace_id, prompt, agents, permission_mode, browser_context, configurations, skill_ids,
                       plugin_ids))
template <>
struct RecordTraits<CreateTaskRequest> : DefaultRecordTraits {
    static constexpr bool has_default(std::string_view member)
    {
        return member == "configurations" || member == "skill_ids" || member == "plugin_ids";
    }
};

struct RunIdRequest {
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(RunIdRequest, (), (run_id))

struct TaskIdRequest {
    std::string task_id;
};
BOOST_DESCRIBE_STRUCT(TaskIdRequest, (), (task_id))

struct ReplyRunRequest {
    std::string run_id;
    std::string message;
    std::optional<BrowserContextRequest> browser_context;
};
BOOST_DESCRIBE_STRUCT(ReplyRunRequest, (), (run_id, message, browser_context))

struct RetryRunRequest {
    std::string run_id;
    std::string prompt;
};
BOOST_DESCRIBE_STRUCT(RetryRunRequest, (), (run_id, prompt))

struct AttentionRequest {
    std::vector<std::string> run_ids;
    bool unread = false;
};
BOOST_DESCRIBE_STRUCT(AttentionRequest, (), (run_ids, unread))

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
                                                                      const std::optional<std::string>& workspace_id);

// The JPEG bytes of a "data:image/jpeg;base64," URL, or a text saying why not.
Result<std::string, std::string> decode_jpeg_data_url(std::string_view text);
// The prompt with the browser-context note when a screenshot comes with it.
Result<std::string, CommandError> append_browser_context_note(const std::string& prompt, bool has_context);

// ---- bodies ----
Result<boost::json::value, CommandError> create_agent_task(const RunServices& services,
                                                           const CreateTaskRequest& request,
                                                           bool connector_auto_approval);
Result<boost::json::value, CommandError> reply_to_agent_run(const RunServices& services, const std::string& run_id,
                                                            const std::string& message,
                                                            const std::optional<BrowserContextRequest>& context);

// ---- commands ----
Result<boost::json::value, CommandError> phase_seven_create_task(RunServices& services,
                                                                 const CreateTaskRequest& request);
Result<boost::json::value, CommandError> phase_seven_refresh_agents(RunServices& services,
                                                                    const boost::json::value& request);
Result<boost::json::value, CommandError> phase_seven_update_agent_run_attention(RunServices& services,
                                                                                const AttentionRequest& request);
Result<boost::json::value, CommandError> phase_seven_reply_agent_run(RunServices& services,
                                                                     const ReplyRunRequest& request);
Result<boost::json::value, CommandError> phase_seven_retry_agent_run(RunServices& services,
                                                                     const RetryRunRequest& request);
Result<boost::json::value, CommandError> phase_seven_hibernate_agent_run(RunServices& services,
                                                                         const RunIdRequest& request);
Result<boost::json::value, CommandError> phase_seven_resume_agent_run(RunServices& services,
                                                                      const RunIdRequest& request);
Result<boost::json::value, CommandError> phase_seven_cancel_task(RunServices& services,
                                                                 const TaskIdRequest& request);
Result<boost::json::value, CommandError> phase_seven_remove_task(RunServices& services,
                                                                 const TaskIdRequest& request);
Result<boost::json::value, CommandError> phase_seven_remove_agent_run(RunServices& services,
                                                                      const RunIdRequest& request);
Result<boost::json::value, CommandError> phase_seven_cleanup_agent_run(RunServices& services,
                                                                       const RunIdRequest& request);

}  // namespace qm
