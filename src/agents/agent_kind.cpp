/*
 * Answers questions about an agent kind from its facts record or its adapter entry, handing out
 * references and views into them instead of building new values.
 */
#include "agents/agent_kind.h"

#include "agents/agent_facts.h"

namespace qm {

const AgentLaunchFlags& agent_launch_flags(AgentKind kind, AgentLaunchMode mode)
{
    const auto& facts = agent_facts(kind);
    return mode == AgentLaunchMode::interactive ? facts.terminal.flags : facts.run.flags;
}

bool refuses_full_access_as_root(AgentKind kind) { return agent_facts(kind).refuses_full_access_as_root; }

std::span<const std::string_view> agent_identity_entries(AgentKind kind) { return agent_facts(kind).identity_entries; }

// An empty run line is the only mark of an unsupported agent here.
bool is_unsupported_agent(AgentKind kind) { return agent_facts(kind).run.line.empty(); }

// The pointer is null only for an unknown id; an unsupported kind such as gemini still gets the
// shared entry.
const AgentCliAdapter* find_agent_cli_adapter(std::string_view id)
{
    auto kind = agent_kind_from_id(id);
    return kind ? &agent_cli_adapter(*kind) : nullptr;
}

const AgentCliCapabilities& agent_cli_capabilities(AgentKind kind) { return agent_cli_adapter(kind).capabilities; }

}  // namespace qm
