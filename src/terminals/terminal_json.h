#pragma once
// The JSON forms of terminals: the terminal snapshot object, the preview
// start reply and the workspace runtime reply.

#include "terminals/terminal.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

// Keys in the fixed order; model, effort, permission mode, agent session,
// an empty profile id and false flags are left out; exitCode and pid are
// always written (null when unknown).
boost::json::object terminal_snapshot_json(const TerminalSnapshot& snapshot);

// {command, terminal, url}.
boost::json::value serialize_terminal_session(const std::optional<std::string>& command,
                                              const TerminalSnapshot& terminal, const std::optional<std::string>& url);

}  // namespace qm
