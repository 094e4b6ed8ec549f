/*
 * Copies a terminal snapshot into the reply record, with two small helpers that turn an empty text
 * or a false flag into an omitted field.
 */
#include "terminals/terminal_json.h"

namespace qm {

namespace {

Omittable<std::string> unless_empty(const std::string& text)
{
    if (text.empty())
        return {};
    return text;
}

Omittable<bool> only_true(bool flag)
{
    if (!flag)
        return {};
    return true;
}

}  // namespace

TerminalReply terminal_reply(const TerminalSnapshot& s)
{
    TerminalReply reply;
    if (s.agent_session_id)
        reply.agent_session_id = *s.agent_session_id;
    reply.codex_update_available = only_true(s.codex_update_available);
    if (s.effort)
        reply.effort = *s.effort;
    // Assigned without a check, unlike the omittable fields: an empty optional must reach the
    // reply so that the key is still written.
    reply.exit_code = s.exit_code;
    reply.has_user_input = only_true(s.has_user_input);
    reply.id = s.id;
    reply.kind = s.kind;
    if (s.model)
        reply.model = *s.model;
    reply.name = s.name;
    reply.output = s.output;
    reply.pid = s.pid;
    reply.profile_id = unless_empty(s.profile_id);
    if (s.permission_mode)
        reply.permission_mode = *s.permission_mode;
    reply.status = s.status;
    reply.tab_id = s.tab_id;
    reply.workspace_id = s.workspace_id;
    return reply;
}

}  // namespace qm
