/*
 * Turns the current row of a stepped statement into record structs, reading columns by position. A
 * mapper stops at the first column it cannot read and returns that error, so a caller gets a whole
 * record or none. The positions are bound to the SELECT lists of the statements: reordering a list
 * without its mapper would put values into the wrong members. Mappers fill only what their own row
 * holds, and members fed from other tables stay empty for the caller to fill. Loaders can then
 * pass a mapper's error through `as_stored_text_error` to tell unreadable stored text from other
 * access errors.
 */
#include "run_records/run_record.h"

#include "common/json/wire_name.h"
#include "storage/database.h"

#include <boost/json/parse.hpp>

namespace qm {

namespace {

// The column's text must be a wire name of `E`; `what` only serves the message. The message has to
// keep its leading "unknown ", because `as_stored_text_error` recognises these errors by that
// text.
template <class E>
Result<E, StorageError> enum_column(const Statement& row, int column, std::string_view what)
{
    auto text = TRY(row.text(column));
    auto value = enum_from_wire_name<E>(text);
    if (!value)
        return tl::unexpected(storage_access_error("unknown " + std::string(what) + " `" + text + "`"));
    return *value;
}

// Any nonzero integer counts as true, not just 1.
Result<bool, StorageError> flag_column(const Statement& row, int column) { return TRY(row.int64(column)) != 0; }

}  // namespace

// The positions follow `QM_TASK_COLUMNS`, so the two change together. `runs` stays empty.
Result<AgentTask, StorageError> map_task_row(const Statement& row)
{
    AgentTask task;
    task.created_at = TRY(row.text(0));
    task.id = TRY(row.text(1));
    task.prompt = TRY(row.text(2));
    task.status = TRY(enum_column<TaskStatus>(row, 3, "task status"));
    task.team_run_id = TRY(row.optional_text(4));
    task.updated_at = TRY(row.text(5));
    task.workspace_id = TRY(row.text(6));
    return task;
}

PageAgentRun page_form_of(AgentRun&& run, const StoredRunRows& stored)
{
    PageAgentRun page;
    // Only the shared base part is moved here, so the members that `AgentRun` adds are still
    // intact for the lines below. The events and output chunks are not carried over.
    static_cast<AgentRunHead&>(page) = std::move(static_cast<AgentRunHead&>(run));
    page.pid = run.pid;
    page.started_at = std::move(run.started_at);
    page.status = run.status;
    page.stored_rows = stored;
    page.task_id = std::move(run.task_id);
    page.unread = run.unread;
    page.verification = std::move(run.verification);
    page.worktree_path = std::move(run.worktree_path);
    return page;
}

// Expects 18 columns, 0 to 17. A NULL `exit_code` stays an empty optional and so remains distinct
// from an exit code of 0. `events`, `output` and `verification` are not part of the row and keep
// their defaults.
Result<AgentRun, StorageError> map_agent_run_row(const Statement& row)
{
    AgentRun run;
    run.id = TRY(row.text(0));
    run.task_id = TRY(row.text(1));
    run.agent = TRY(enum_column<AgentKind>(row, 2, "agent"));
    run.status = TRY(enum_column<AgentRunStatus>(row, 3, "run status"));
    run.branch_name = TRY(row.text(4));
    run.worktree_path = TRY(row.text(5));
    run.base_commit = TRY(row.text(6));
    run.applied_at = TRY(row.optional_text(7));
    run.cleaned_at = TRY(row.optional_text(8));
    run.model = TRY(row.optional_text(9));
    run.provider_id = TRY(row.optional_text(10));
    run.effort = TRY(row.optional_text(11));
    run.unread = TRY(flag_column(row, 12));
    run.needs_input = TRY(flag_column(row, 13));
    run.pid = TRY(row.optional_int64(14));
    run.exit_code = TRY(row.optional_int64(15));
    run.started_at = TRY(row.optional_text(16));
    run.finished_at = TRY(row.optional_text(17));
    return run;
}

// `RunOutputChunk` has no member for its run, so the id travels beside it; without it, chunks of
// several runs read by one statement could not be told apart.
Result<std::pair<std::string, RunOutputChunk>, StorageError> map_run_output_row(const Statement& row)
{
    auto run_id = TRY(row.text(0));
    RunOutputChunk chunk;
    chunk.id = TRY(row.text(1));
    chunk.occurred_at = TRY(row.text(2));
    chunk.sequence = TRY(row.int64(3));
    chunk.stream = TRY(enum_column<RunOutputStream>(row, 4, "output stream"));
    chunk.text = TRY(row.text(5));
    return std::pair{std::move(run_id), std::move(chunk)};
}

Result<AgentRunEvent, StorageError> map_run_event_row(const Statement& row)
{
    AgentRunEvent event;
    event.id = TRY(row.text(0));
    event.run_id = TRY(row.text(1));
    event.sequence = TRY(row.int64(2));
    event.occurred_at = TRY(row.text(3));
    event.kind = TRY(enum_column<CanonicalEventKind>(row, 4, "event kind"));
    event.item_id = TRY(row.optional_text(5));
    event.turn_id = TRY(row.optional_text(6));
    event.role = TRY(row.optional_text(7));
    event.title = TRY(row.optional_text(8));
    event.text = TRY(row.optional_text(9));
    event.status = TRY(row.optional_text(10));
    auto payload_text = TRY(row.text(11));
    boost::system::error_code error;
    // The overload with an error code reports bad JSON without throwing. Text that parses is still
    // refused unless it is an object: `[1]` and `null` both end in the error below. That message
    // must keep the word "payload", which `as_stored_text_error` looks for.
    auto payload = boost::json::parse(payload_text, error);
    if (error || !payload.is_object())
        return tl::unexpected(storage_access_error("event payload is not a JSON object"));
    event.payload = std::move(payload.get_object());
    return event;
}

// `checks` is left empty: they are rows of their own, read by `map_check_row`, which returns the
// run id to match them with.
Result<RunVerification, StorageError> map_verification_row(const Statement& row)
{
    RunVerification verification;
    verification.run_id = TRY(row.text(0));
    verification.status = TRY(enum_column<VerificationStatus>(row, 1, "verification status"));
    verification.fingerprint = TRY(row.text(2));
    verification.started_at = TRY(row.optional_text(3));
    verification.finished_at = TRY(row.optional_text(4));
    return verification;
}

Result<std::pair<std::string, VerificationCheck>, StorageError> map_check_row(const Statement& row)
{
    auto run_id = TRY(row.text(0));
    VerificationCheck check;
    check.id = TRY(row.text(1));
    check.label = TRY(row.text(2));
    check.command = TRY(row.text(3));
    check.required = TRY(flag_column(row, 4));
    check.status = TRY(enum_column<VerificationStatus>(row, 5, "check status"));
    check.started_at = TRY(row.optional_text(6));
    check.finished_at = TRY(row.optional_text(7));
    check.exit_code = TRY(row.optional_int64(8));
    check.duration_ms = TRY(row.optional_int64(9));
    check.output = TRY(row.text(10));
    return std::pair{std::move(run_id), std::move(check)};
}

// Picks errors by kind and by words in their cause. For a status text `paused`, the cause "unknown
// task status `paused`" contains "unknown " and becomes a Json error with the same text. An error
// of another kind, without a cause or without either word is returned unchanged.
StorageError as_stored_text_error(StorageError error)
{
    if (error.kind() == StorageError::Kind::Sqlite)
        if (auto cause = error.cause();
            cause && (cause->find("unknown ") != std::string::npos || cause->find("payload") != std::string::npos))
            return StorageError::json(*cause);
    return error;
}

}  // namespace qm
