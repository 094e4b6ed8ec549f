#pragma once
// The agent catalogue's commands: signing an agent program in or out in the
// global terminal, diagnosing every installed agent program, and listing the
// models an agent offers.

#include "agents/agent_diagnostics.h"
#include "agents/agent_kind_record.h"
#include "agents/model_discovery.h"
#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

class WorkspaceServices;

struct AgentAccountActionRequest {
    std::string action;
    AgentKind agent = AgentKind::codex;
    std::string cwd;
};
BOOST_DESCRIBE_STRUCT(AgentAccountActionRequest, (), (action, agent, cwd))

template <>
struct RecordTraits<AgentAccountActionRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct ListAgentModelsRequest {
    AgentKind agent = AgentKind::codex;
    bool global = false;
    std::optional<std::string> project_id;
    bool refresh = false;
    std::optional<std::string> workspace_id;
};
BOOST_DESCRIBE_STRUCT(ListAgentModelsRequest, (), (agent, global, project_id, refresh, workspace_id))

template <>
struct RecordTraits<ListAgentModelsRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
    static constexpr bool has_default(std::string_view member) { return member == "global" || member == "refresh"; }
};

// The terminal that account actions replace.
inline constexpr const char* ACCOUNT_ACTION_TERMINAL_ID = "00000000-0000-4000-8000-000000000001";
inline constexpr const char* ACCOUNT_ACTION_TAB_ID = "00000000-0000-4000-8000-000000000002";

// The canonical folder named by a request text: 1 to 4,096 bytes without
// NUL, CR or LF, an existing directory.
Result<std::filesystem::path, CommandError> parse_absolute_request_path(const std::string& text);

Result<JsonReplyText, CommandError> start_agent_account_action(WorkspaceServices& services,
                                                               const AgentAccountActionRequest& request,
                                                               DocumentForm form);
Result<std::vector<AgentDiagnostic>, CommandError> diagnose_agents(const boost::json::value& request);
Result<ModelCatalog, CommandError> list_agent_models(WorkspaceServices& services,
                                                     const ListAgentModelsRequest& request);

}  // namespace qm
