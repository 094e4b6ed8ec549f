#pragma once
// Finding the conversation an agent program keeps for a terminal. Codex and
// OpenCode terminals started without a session id are watched by a short
// worker that compares the agent's session store before and after the start;
// Cline, Droid and Antigravity are asked when the terminal closes; and an
// abbreviated Codex id is completed from the store. The agents' stores are
// only read, never written.

#include "agents/agent_facts.h"
#include "common/command_error.h"
#include "common/result.h"
#include "terminals/terminal.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class WorkspaceTerminalServices;

// HOME when set, not empty and absolute.
std::optional<std::string> user_home_dir();

// How the session of a terminal of this kind is found (none for a shell).
SessionDiscovery session_discovery(std::string_view kind);

// The ids of the agent's unarchived sessions whose directory is `directory`
// (codex: $CODEX_HOME or ~/.codex/state_5.sqlite; opencode:
// $XDG_DATA_HOME or ~/.local/share, then opencode/opencode.db). Empty for any
// other kind and whenever the store cannot be read.
std::set<std::string> discover_agent_sessions(std::string_view kind, const std::string& directory);

// The one UUID among `ids` that begins with `abbreviated` (24 to 35 bytes).
std::optional<std::string> resolve_session_prefix(std::string_view abbreviated, const std::set<std::string>& ids);

// Asks `cline history` (2 seconds, 4 MiB at most) for the session of one of
// the terminal's processes.
std::optional<std::string> discover_cline_session(const std::vector<std::uint32_t>& process_ids,
                                                  const std::string& directory);

// The latest session of the directory in the agent's own index file (the
// agents whose record names one).
std::optional<std::string> discover_indexed_session(std::string_view kind, const std::string& directory);

// The terminal's process group members and its child, sorted and distinct.
Result<std::vector<std::uint32_t>, CommandError> terminal_process_ids(TerminalRegistry& registry,
                                                                      std::string_view terminal_id);

// INVALID_TERMINAL_REQUEST for an id that fails the session-id check.
Result<void, CommandError> set_terminal_session_id(TerminalRegistry& registry, std::string_view terminal_id,
                                                   std::string_view agent_session_id);

// start_terminal, the terminal's first transcript row, and for a codex or
// opencode terminal without a session id a discovery worker.
Result<TerminalSnapshot, CommandError> start_terminal_with_session_discovery(WorkspaceTerminalServices& services,
                                                                             const TerminalLaunchRequest& request);

}  // namespace qm
