#pragma once
// Terminal transcripts: the screen text of a workspace terminal and the
// identity of the agent conversation in it, saved in `terminal_transcripts`
// when the terminal starts and before it closes, and read back by its next
// launch.

#include "common/result.h"
#include "storage/storage_error.h"
#include "terminals/terminal.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

class Database;
class WorkspaceTerminalServices;

struct TerminalTranscript {
    std::string workspace_id;
    std::string terminal_id;
    std::string output;
    std::optional<std::string> agent;
    // A real id of the agent, a pseudo id ("quillmarrow:latest",
    // "quillmarrow:fresh") or none.
    std::optional<std::string> agent_session_id;
    bool has_user_input = false;
    // UTC, RFC 3339 with "+00:00".
    std::string updated_at;
};

// Inserts or replaces the row; a NULL agent keeps the stored one, a NULL
// session id clears it.
Result<void, StorageError> upsert_terminal_transcript(Database& database, const TerminalTranscript& transcript);

Result<std::optional<TerminalTranscript>, StorageError> load_terminal_transcript(Database& database,
                                                                               std::string_view workspace_id,
                                                                               std::string_view terminal_id);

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
