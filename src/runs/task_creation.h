#pragma once
// Creating a task: one prompt handed to one to nine agents at once, each run
// in a worktree of its own, with the chosen skills and connectors.

#include "runs/run_frame.h"

#include <boost/describe/enum.hpp>

#include <functional>
#include <string>

namespace qm {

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

// Validates, stores the task, its bindings and its runs, and starts every
// run; the new task's id. Routines start their tasks through it, with their
// own auto-approval flag. `link`, when given, is written in the transaction
// of the task's row: a caller that names the task elsewhere names it there,
// so that no launch cut off at any point leaves a task that its caller's
// record does not name.
Result<std::string, CommandError> start_agent_task(const RunServices& services, const CreateTaskRequest& request,
                                                   bool connector_auto_approval, const TaskRowCompanion& link = {});

// `start_agent_task`, answered with the snapshot of the task's workspace.
Result<JsonReplyText, CommandError> create_agent_task(const RunServices& services, const CreateTaskRequest& request,
                                                      bool connector_auto_approval, DocumentForm form);

Result<JsonReplyText, CommandError> create_task_command(RunServices& services, const CreateTaskRequest& request,
                                                        DocumentForm form);

}  // namespace qm
