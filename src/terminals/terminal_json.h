#pragma once
// The JSON form of a terminal as the commands reply with it.

#include "common/json/record.h"
#include "terminals/terminal.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// Model, effort, permission mode, agent session, an empty profile id and
// false flags are left out; exitCode and pid are always written (null when
// unknown). The flags are written only as true.
struct TerminalReply {
    Omittable<std::string> agent_session_id;
    Omittable<bool> codex_update_available;
    Omittable<std::string> effort;
    std::optional<std::int32_t> exit_code;
    Omittable<bool> has_user_input;
    std::string id;
    std::string kind;
    Omittable<std::string> model;
    std::string name;
    std::string output;
    std::optional<std::uint32_t> pid;
    Omittable<std::string> profile_id;
    Omittable<std::string> permission_mode;
    TerminalStatus status = TerminalStatus::starting;
    std::string tab_id;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(TerminalReply, (),
                      (agent_session_id, codex_update_available, effort, exit_code, has_user_input, id, kind, model,
                       name, output, pid, profile_id, permission_mode, status, tab_id, workspace_id))

TerminalReply terminal_reply(const TerminalSnapshot& snapshot);

}  // namespace qm
