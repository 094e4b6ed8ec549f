#pragma once
// The one store of `terminal_transcripts`: the screen text of a workspace
// terminal and the identity of the agent conversation in it. A library of its
// own (qm_transcript_store) so that the project commands, which drop a hidden
// workspace's transcripts inside their own transaction, reach it without the
// terminals' heavy libraries.

#include "common/result.h"
#include "storage/storage_error.h"

#include <optional>
#include <string>
#include <string_view>

namespace qm {

class Connection;
class Database;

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

// Removes every transcript of the workspace, inside the caller's transaction.
Result<void, StorageError> delete_workspace_transcripts(Connection& connection, const std::string& workspace_id);

}  // namespace qm
