#pragma once
// Terminal transcripts: the screen text of a workspace terminal and the
// identity of the agent conversation in it, saved when the terminal starts
// and before it closes, and read back by its next launch. The rows live in
// transcript_store.h.

#include "terminals/terminal.h"
#include "transcript_store/transcript_store.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

class WorkspaceTerminalServices;

// The agent a terminal is recorded with: the kind of the resumable agents, and
// "codex" for a powershell terminal that carries a session id.
std::optional<std::string> transcript_agent_name(const TerminalSnapshot& snapshot);

// The row of a snapshot, stamped now.
TerminalTranscript transcript_of(const TerminalSnapshot& snapshot, std::optional<std::string> agent_session_id);

// Writes the transcript of a workspace terminal; `closing` is set for the
// save before a terminal closes, which also completes or finds the agent's
// session id. Every failure is swallowed: the terminal is never affected.
void persist_terminal_transcript(WorkspaceTerminalServices& services, const TerminalSnapshot& snapshot, bool closing);

}  // namespace qm
