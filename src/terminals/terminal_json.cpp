#include "terminals/terminal_json.h"

namespace qm {

namespace {

template <class T>
boost::json::value optional_value(const std::optional<T>& value)
{
    if (!value)
        return nullptr;
    return boost::json::value(*value);
}

}  // namespace

boost::json::object terminal_snapshot_json(const TerminalSnapshot& s)
{
    boost::json::object out;
    if (s.agent_session_id)
        out["agentSessionId"] = *s.agent_session_id;
    if (s.codex_update_available)
        out["codexUpdateAvailable"] = true;
    if (s.effort)
        out["effort"] = *s.effort;
    out["exitCode"] = optional_value(s.exit_code);
    if (s.has_user_input)
        out["hasUserInput"] = true;
    out["id"] = s.id;
    out["kind"] = s.kind;
    if (s.model)
        out["model"] = *s.model;
    out["name"] = s.name;
    out["output"] = s.output;
    out["pid"] = optional_value(s.pid);
    if (!s.profile_id.empty())
        out["profileId"] = s.profile_id;
    if (s.permission_mode)
        out["permissionMode"] = *s.permission_mode;
    out["status"] = terminal_status_text(s.status);
    out["tabId"] = s.tab_id;
    out["workspaceId"] = s.workspace_id;
    return out;
}

boost::json::value serialize_terminal_session(const std::optional<std::string>& command,
                                              const TerminalSnapshot& terminal, const std::optional<std::string>& url)
{
    boost::json::object out;
    out["command"] = optional_value(command);
    out["terminal"] = terminal_snapshot_json(terminal);
    out["url"] = optional_value(url);
    return out;
}

}  // namespace qm
