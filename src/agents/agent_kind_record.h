#pragma once
// `AgentKind` for the shared record reader and writer: requests and records
// carry an agent as its id ("codex", …, "command-code", "pi", "kilo").

#include "agents/agent_kind.h"
#include "common/json/record.h"

#include <boost/describe/enum.hpp>

namespace qm {

BOOST_DESCRIBE_ENUM(AgentKind, codex, claude, opencode, gemini, copilot, aider, goose, cline, amp, cursor, droid,
                    deepseek, grok, antigravity, omp, command_code, pi, kilo)

template <>
struct EnumTraits<AgentKind> {
    static constexpr NameStyle style = NameStyle::kebab;
};

namespace record {
// An agent id, or the externally tagged form {"codex": null}.
template <>
Result<AgentKind, Error> read<AgentKind>(const boost::json::value& value);
}  // namespace record

}  // namespace qm
