/*
 * Writes, reads and deletes rows of one SQL table keyed by workspace and terminal. The upsert and
 * the load get their connection through lock_storage, while the delete runs on a connection the
 * caller already has, so it can join that caller's transaction. Each step that can fail hands its
 * StorageError straight back through TRY.
 */
#include "transcript_store/transcript_store.h"

#include "storage/database.h"

namespace qm {

namespace {

// The conflict target needs a unique index or primary key on exactly (workspace_id, terminal_id);
// the database rejects the statement without one. COALESCE takes the first non-null value, so only
// agent survives a null in the new row.
constexpr const char* UPSERT_TRANSCRIPT =
    "INSERT INTO terminal_transcripts "
    "(workspace_id,terminal_id,output,agent,agent_session_id,has_user_input,updated_at) VALUES (?,?,?,?,?,?,?) "
    "ON CONFLICT(workspace_id,terminal_id) DO UPDATE SET output=excluded.output,"
    "agent=COALESCE(excluded.agent,terminal_transcripts.agent),agent_session_id=excluded.agent_session_id,"
    "has_user_input=excluded.has_user_input,updated_at=excluded.updated_at";
// The column order is a contract with load_terminal_transcript, which reads the results by
// position 0 to 6.
constexpr const char* SELECT_TRANSCRIPT =
    "SELECT workspace_id,terminal_id,output,agent,agent_session_id,has_user_input,updated_at "
    "FROM terminal_transcripts WHERE workspace_id=? AND terminal_id=?";

}  // namespace

Result<void, StorageError> upsert_terminal_transcript(Database& database, const TerminalTranscript& transcript)
{
    auto connection = TRY(lock_storage(database));
    auto statement = TRY(connection->prepare_cached(UPSERT_TRANSCRIPT));
    // Parameters count from 1 and follow the column list of the INSERT, whereas result columns
    // count from 0.
    statement.bind(1, transcript.workspace_id)
        .bind(2, transcript.terminal_id)
        .bind(3, transcript.output)
        .bind(4, transcript.agent)
        .bind(5, transcript.agent_session_id)
        .bind(6, transcript.has_user_input ? 1 : 0)
        .bind(7, transcript.updated_at);
    return statement.run();
}

Result<std::optional<TerminalTranscript>, StorageError> load_terminal_transcript(Database& database,
                                                                                 std::string_view workspace_id,
                                                                                 std::string_view terminal_id)
{
    auto connection = TRY(lock_storage(database));
    auto statement = TRY(connection->prepare_cached(SELECT_TRANSCRIPT));
    statement.bind(1, workspace_id).bind(2, terminal_id);
    // A missing row is a success with an empty optional; only a failed step is an error.
    if (!TRY(statement.step()))
        return std::optional<TerminalTranscript>{};
    TerminalTranscript row;
    row.workspace_id = TRY(statement.text(0));
    row.terminal_id = TRY(statement.text(1));
    row.output = TRY(statement.text(2));
    row.agent = TRY(statement.optional_text(3));
    row.agent_session_id = TRY(statement.optional_text(4));
    row.has_user_input = TRY(statement.int64(5)) != 0;
    row.updated_at = TRY(statement.text(6));
    return std::optional<TerminalTranscript>(std::move(row));
}

Result<void, StorageError> delete_workspace_transcripts(Connection& connection, const std::string& workspace_id)
{
    auto transcripts = TRY(connection.prepare_cached("DELETE FROM terminal_transcripts WHERE workspace_id = ?"));
    transcripts.bind(1, workspace_id);
    return transcripts.run();
}

}  // namespace qm
