/*
 * Turns comment requests into checked reads and guarded writes of two SQLite tables, one for
 * threads and one for their messages. A request first passes the workspace check and the rules for
 * its text and paths; where an anchor comes in, its revision is compared with the file on disk.
 * The store lock is taken afresh for the final statements, after those checks. Writes to an
 * existing thread match on id and expected `updated_at`, so a change made in between shows up as
 * zero changed rows. Inner steps fail with StorageError, which `fail` or `valid` turns into the
 * CommandError that callers receive.
 */
#include "comments/comment_store.h"

#include "app_state/application_state.h"
#include "common/time.h"
#include "common/uuid.h"
#include "storage/database.h"
#include "storage/storage_command_errors.h"
#include "threads/thread_errors.h"
#include "workspace_files/workspace_files.h"
#include "workspace_files/workspace_paths.h"
#include "workspaces/workspace_storage.h"
#include "workspaces/workspace_store.h"

namespace qm {

namespace {

// The two overloads let each early return read the same whichever error is at hand; a storage
// error passes through `thread_command_error` on the way out.
tl::unexpected<CommandError> fail(const CommandError& error) { return tl::unexpected(error); }
tl::unexpected<CommandError> fail(const StorageError& error) { return tl::unexpected(thread_command_error(error)); }

const std::string& thread_select_sql()
{
    static const std::string sql = std::string("SELECT ") + COMMENT_THREAD_COLUMNS +
                                   " FROM workspace_file_comment_threads WHERE id = ?";
    return sql;
}

// Copies the current row into owned strings, so the result outlives the statement's next step or
// reset.
Result<CommentThreadRow, StorageError> read_thread_row(const Statement& statement)
{
    CommentThreadRow row;
    // The pointers must stay in the order of COMMENT_THREAD_COLUMNS. All nine columns are text, so
    // a swapped pair would still compile and fill the wrong fields.
    std::string* columns[] = {&row.id,         &row.workspace_id, &row.relative_path, &row.status,    &row.anchor_state,
                              &row.confidence, &row.anchor_json,  &row.created_at,    &row.updated_at};
    for (int i = 0; i < 9; ++i)
        *columns[i] = TRY(statement.text(i));
    return row;
}

// The thread with its messages, or none; the store lock is already held.
Result<std::optional<WorkspaceFileCommentThread>, StorageError> load_comment_thread(Connection& connection,
                                                                                    std::string_view id)
{
    auto statement = TRY(connection.prepare_cached(thread_select_sql()));
    statement.bind(1, id);
    if (!TRY(statement.step()))
        return std::nullopt;
    auto row = TRY(read_thread_row(statement));
    // The row has been copied out by now, so the cached statement can be released before the
    // second query reads the messages.
    statement.reset();
    auto thread = TRY(decode_comment_thread_row(row));
    thread.messages = TRY(load_comment_messages(connection, thread.id));
    return thread;
}

// Runs `body` between "BEGIN IMMEDIATE" and "COMMIT". A body that fails is
// rolled back; a COMMIT that fails is a store failure whatever SQLite said.
template <class Body>
auto in_immediate_transaction(Connection& connection, Body body) -> decltype(body(connection))
{
    // IMMEDIATE takes SQLite's write lock at the start, so what the body reads cannot be changed
    // by another writer before its own writes commit.
    if (auto begun = connection.begin_immediate(); !begun)
        return fail(begun.error());
    auto outcome = body(connection);
    if (!outcome) {
        // "If open" matters because `guard_missed` has already ended the transaction when it
        // returns its conflict.
        connection.rollback_if_open();
        return outcome;
    }
    if (!connection.finish_transaction())
        return fail(StorageError::migration());
    return outcome;
}

// A missed concurrency guard: the transaction is rolled back explicitly, and
// a rollback that fails is a store failure rather than a conflict.
tl::unexpected<CommandError> guard_missed(Connection& connection)
{
    if (!connection.execute("ROLLBACK"))
        return fail(StorageError::migration());
    return fail(COMMENT_CONFLICT);
}

// Reads the thread back before COMMIT, so the caller gets the row as stored, including the new
// `updated_at` it needs for its next change. A stored row that cannot be decoded fails here, and
// the write is rolled back with it.
Result<WorkspaceFileCommentThread, CommandError> reload_in_transaction(Connection& connection, std::string_view id)
{
    auto thread = load_comment_thread(connection, id);
    if (!thread)
        return fail(thread.error());
    // The outer result tells whether the read worked, the inner optional whether a row was there;
    // the two lead to different errors.
    if (!*thread)
        return fail(THREAD_NOT_FOUND);
    return std::move(**thread);
}

// A missing workspace, a hidden one and one whose row cannot be decoded give the same
// invalid-state error; a failed read keeps its storage error.
Result<WorkspaceSummary, CommandError> load_comment_workspace(const ApplicationState& state, std::string_view id)
{
    auto row = load_workspace_row(state.database(), id);
    if (!row)
        return fail(row.error());
    if (!*row || !(*row)->is_visible)
        return fail(THREAD_INVALID_STATE);
    auto summary = decode_workspace_summary(std::move(**row));
    if (!summary)
        return fail(THREAD_INVALID_STATE);
    return std::move(*summary);
}

Result<std::string, CommandError> current_file_revision(const WorkspaceSummary& workspace,
                                                        const std::string& relative_path)
{
    auto revision = workspace_file_revision(workspace.path, relative_path);
    if (!revision)
        return fail(THREAD_FILE_FAILED);
    return std::move(*revision);
}

// Checks that the workspace is visible and that the thread belongs to it. The lock is released on
// return, so the thread can still change before the caller's write; the `updated_at` match in that
// write covers the gap.
Result<WorkspaceFileCommentThread, CommandError> load_comment_thread_for_request(const ApplicationState& state,
                                                                                 std::string_view thread_id,
                                                                                 std::string_view workspace_id)
{
    auto workspace = TRY(load_comment_workspace(state, workspace_id));
    if (!is_comment_id(thread_id))
        return fail(THREAD_INVALID_ARGUMENT);
    auto guard = lock_storage(state.database());
    if (!guard)
        return fail(guard.error());
    auto thread = load_comment_thread(**guard, thread_id);
    if (!thread)
        return fail(thread.error());
    if (!*thread)
        return fail(THREAD_NOT_FOUND);
    // The later UPDATE and DELETE statements match only id and `updated_at`, not the workspace.
    // This comparison is what keeps a request for one workspace from changing a thread of another.
    if ((*thread)->workspace_id != workspace.id)
        return fail(THREAD_INVALID_STATE);
    return std::move(**thread);
}

Result<void, CommandError> require(bool condition)
{
    if (!condition)
        return fail(THREAD_INVALID_ARGUMENT);
    return {};
}

// For checks on the caller's input: the storage error of a broken rule is dropped and reported as
// an invalid argument. Errors from real store work go through `fail` instead, so that they are not
// blamed on the request.
template <class T>
Result<T, CommandError> valid(Result<T, StorageError> result)
{
    if (!result)
        return fail(THREAD_INVALID_ARGUMENT);
    return std::move(*result);
}

Result<void, CommandError> valid(Result<void, StorageError> result) { return require(result.has_value()); }

Result<std::string, CommandError> new_id()
{
    auto id = new_uuid_v4();
    if (!id)
        return fail(THREAD_STORAGE_FAILED);
    return id->hyphenated();
}

// The guarded change of one thread row: `sql` sets its columns from
// `values`, then the new `updated_at`, and matches the thread id and the
// expected `updated_at`.
Result<WorkspaceFileCommentThread, CommandError> update_comment_thread_row(const ApplicationState& state,
                                                                           const std::string& sql,
                                                                           const std::vector<std::string>& values,
                                                                           const std::string& thread_id,
                                                                           const std::string& expected_updated_at)
{
    // The guard lives until the function returns, so the lock covers the update, the read-back and
    // the COMMIT.
    auto guard = lock_storage(state.database());
    if (!guard)
        return fail(guard.error());
    return in_immediate_transaction(**guard,
                                    [&](Connection& connection) -> Result<WorkspaceFileCommentThread, CommandError> {
                                        auto statement = connection.prepare_cached(sql);
                                        if (!statement)
                                            return fail(statement.error());
                                        // Placeholders are numbered from 1. With the two values of
                                        // a status change, the loop fills 1 and 2, the thread id
                                        // goes to 3 and the expected token to 4; the four values
                                        // of an anchor change move those to 5 and 6. Callers put
                                        // the new `updated_at` last in `values`, to match their
                                        // SET list.
                                        int index = 1;
                                        for (const auto& value : values)
                                            statement->bind(index++, value);
                                        statement->bind(index, thread_id);
                                        statement->bind(index + 1, expected_updated_at);
                                        if (auto ran = statement->run(); !ran)
                                            return fail(ran.error());
                                        // No row matched: the thread was deleted or its
                                        // `updated_at` moved on since the caller read it. Both are
                                        // reported as a conflict.
                                        if (connection.changes() == 0)
                                            return guard_missed(connection);
                                        return reload_in_transaction(connection, thread_id);
                                    });
}

}  // namespace

// A workspace folder that cannot be resolved and a file that cannot be read both give none.
// Callers choose the error: `current_file_revision` reports a file failure, while the second look
// during creation reports an invalid argument.
std::optional<std::string> workspace_file_revision(const std::string& workspace_path, const std::string& relative_path)
{
    auto root = canonical_workspace_root(workspace_path);
    if (!root)
        return std::nullopt;
    auto content = read_workspace_file(*root, relative_path);
    if (!content)
        return std::nullopt;
    return std::move(content->revision);
}

Result<std::vector<WorkspaceFileCommentThread>, CommandError> list_file_comment_threads(
    const ApplicationState& state, const ListFileCommentThreadsInput& input)
{
    auto workspace = TRY(load_comment_workspace(state, input.workspace_id));
    auto path = TRY(valid(normalize_comment_relative_path(input.relative_path)));
    auto limit = input.limit.value_or(static_cast<std::int64_t>(MAX_COMMENT_MESSAGES));
    TRY(require(limit >= 1 && limit <= 500));
    // The revision itself is not used; the call makes the listing fail when the file cannot be
    // read. Stored anchors are returned as they are, without comparison to the current content.
    TRY(current_file_revision(workspace, path));
    TRY(valid(check_comment_workspace_id(workspace.id)));

    static const std::string sql = std::string("SELECT ") + COMMENT_THREAD_COLUMNS +
                                   " FROM workspace_file_comment_threads WHERE workspace_id = ? AND relative_path = ? "
                                   "ORDER BY updated_at DESC, rowid DESC LIMIT ?";
    auto guard = lock_storage(state.database());
    if (!guard)
        return fail(guard.error());
    // The lambda gathers the storage steps under one error type, so TRY can leave it early and the
    // conversion to CommandError happens once below.
    auto listed = [&]() -> Result<std::vector<WorkspaceFileCommentThread>, StorageError> {
        auto statement = TRY((*guard)->prepare_cached(sql));
        statement.bind(1, workspace.id).bind(2, path).bind(3, limit);
        std::vector<WorkspaceFileCommentThread> threads;
        while (TRY(statement.step()))
            threads.push_back(TRY(decode_comment_thread_row(TRY(read_thread_row(statement)))));
        // The thread query is read to its end and reset before the messages are loaded, one query
        // per thread. One broken thread or message row fails the whole list.
        statement.reset();
        for (auto& thread : threads)
            thread.messages = TRY(load_comment_messages(**guard, thread.id));
        return threads;
    }();
    if (!listed)
        return fail(listed.error());
    return std::move(*listed);
}

Result<WorkspaceFileCommentThread, CommandError> create_file_comment_thread(const ApplicationState& state,
                                                                            const CreateFileCommentThreadInput& input)
{
    auto workspace = TRY(load_comment_workspace(state, input.workspace_id));
    auto path = TRY(valid(normalize_comment_relative_path(input.relative_path)));
    auto anchor_path = TRY(valid(normalize_comment_relative_path(input.anchor.relative_path)));
    // Both paths are compared after normalizing, so `src\a.cpp` and `src/a.cpp` count as the same
    // file.
    TRY(require(path == anchor_path));
    if (TRY(current_file_revision(workspace, path)) != input.anchor.base_revision)
        return fail(EDITOR_CONTEXT_STALE);

    auto thread_id = TRY(new_id());
    auto message_id = TRY(new_id());
    auto now = now_rfc3339();

    TRY(valid(check_comment_workspace_id(workspace.id)));
    TRY(valid(validate_comment_anchor(input.anchor)));
    auto anchor_json = TRY(valid(comment_anchor_to_json(input.anchor)));
    auto body = TRY(valid(normalize_comment_body(input.body)));
    TRY(valid(check_comment_token(now)));
    // The file is read again just before the insert: one that changed since
    // the first look is refused as an invalid request.
    auto row = load_workspace_row(state.database(), workspace.id);
    TRY(require(row && *row && (*row)->is_visible));
    auto revision = workspace_file_revision((*row)->path, path);
    TRY(require(revision && *revision == input.anchor.base_revision));

    // The lock is taken only after the disk reads above, so a slow file does not hold up other
    // users of the store.
    auto guard = lock_storage(state.database());
    if (!guard)
        return fail(guard.error());
    return in_immediate_transaction(
        **guard, [&](Connection& connection) -> Result<WorkspaceFileCommentThread, CommandError> {
            auto steps = [&]() -> Result<bool, StorageError> {
                // The workspace was checked before the lock was held and may have been hidden or
                // removed since; this repeats the check inside the transaction that inserts.
                if (!TRY(find_visible_workspace_id(connection, workspace.id)))
                    return false;
                auto thread = TRY(connection.prepare_cached(
                    "INSERT INTO workspace_file_comment_threads (id, workspace_id, relative_path, status, anchor_state, "
                    "confidence, anchor_json, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
                // `created_at` and `updated_at` start out equal, and the first message carries the
                // same time.
                thread.bind(1, thread_id).bind(2, workspace.id).bind(3, path).bind(4, "open").bind(5, "active");
                thread.bind(6, "exact").bind(7, anchor_json).bind(8, now).bind(9, now);
                TRY(thread.run());
                auto message = TRY(connection.prepare_cached(
                    "INSERT INTO workspace_file_comment_messages (id, thread_id, sequence, author, body, created_at) "
                    "VALUES (?, ?, 0, ?, ?, ?)"));
                message.bind(1, message_id).bind(2, thread_id).bind(3, "user").bind(4, body).bind(5, now);
                TRY(message.run());
                return true;
            }();
            if (!steps)
                return fail(steps.error());
            // False means that the workspace is no longer visible. Returning an error here makes
            // the surrounding transaction roll back.
            if (!*steps)
                return fail(THREAD_INVALID_ARGUMENT);
            return reload_in_transaction(connection, thread_id);
        });
}

Result<WorkspaceFileCommentThread, CommandError> reply_to_file_comment_thread(const ApplicationState& state,
                                                                              const ReplyFileCommentThreadInput& input)
{
    TRY(load_comment_thread_for_request(state, input.thread_id, input.workspace_id));
    auto message_id = TRY(new_id());
    auto now = now_rfc3339();
    auto body = TRY(valid(normalize_comment_body(input.body)));
    TRY(valid(check_comment_token(input.expected_updated_at)));
    TRY(valid(check_comment_token(now)));
    // The new token is later than the expected one even if the clock stands still or runs back:
    // with .500 expected and .200 on the clock, the result is .501. An older token therefore
    // cannot match again after this change.
    auto updated_at = TRY(valid(next_comment_updated_at(input.expected_updated_at, now)));

    auto guard = lock_storage(state.database());
    if (!guard)
        return fail(guard.error());
    return in_immediate_transaction(
        **guard, [&](Connection& connection) -> Result<WorkspaceFileCommentThread, CommandError> {
            // The thread row is updated first, so a conflict is found before a message is written.
            // If the append fails afterwards, the rollback also restores the old `updated_at`.
            auto touch = connection.prepare_cached(
                "UPDATE workspace_file_comment_threads SET updated_at = ? WHERE id = ? AND updated_at = ?");
            if (!touch)
                return fail(touch.error());
            touch->bind(1, updated_at).bind(2, input.thread_id).bind(3, input.expected_updated_at);
            if (auto ran = touch->run(); !ran)
                return fail(ran.error());
            if (connection.changes() == 0)
                return guard_missed(connection);

            auto appended = [&]() -> Result<bool, StorageError> {
                // MAX over no rows is NULL, which COALESCE turns into -1, so an empty thread
                // starts at 0; a highest sequence of 4 gives 5. The write lock already held keeps
                // two replies from drawing the same number.
                auto next = TRY(connection.prepare_cached(
                    "SELECT COALESCE(MAX(sequence), -1) + 1 FROM workspace_file_comment_messages WHERE thread_id = ?"));
                next.bind(1, input.thread_id);
                TRY(next.step());
                auto sequence = TRY(next.int64(0));
                next.reset();
                // Sequences run from 0 to 499. When 499 is taken the next would be 500, and the
                // reply is refused, which keeps a thread within the 500 messages that a load
                // accepts.
                if (sequence >= static_cast<std::int64_t>(MAX_COMMENT_MESSAGES))
                    return false;
                auto insert = TRY(connection.prepare_cached(
                    "INSERT INTO workspace_file_comment_messages (id, thread_id, sequence, author, body, created_at) "
                    "VALUES (?, ?, ?, ?, ?, ?)"));
                insert.bind(1, message_id).bind(2, input.thread_id).bind(3, sequence).bind(4, "user");
                // The message's `created_at` is the thread's new `updated_at`, not the raw clock
                // time, so the two agree even when the token was pushed past the clock.
                insert.bind(5, body).bind(6, updated_at);
                TRY(insert.run());
                return true;
            }();
            if (!appended)
                return fail(appended.error());
            if (!*appended)
                return fail(THREAD_INVALID_ARGUMENT);
            return reload_in_transaction(connection, input.thread_id);
        });
}

Result<WorkspaceFileCommentThread, CommandError> set_file_comment_thread_status(
    const ApplicationState& state, const SetFileCommentThreadStatusInput& input)
{
    TRY(load_comment_thread_for_request(state, input.thread_id, input.workspace_id));
    auto now = now_rfc3339();
    // The status is stored exactly as sent, so it must be in the closed set before it reaches the
    // row; decoding would otherwise refuse the thread on later reads.
    TRY(require(is_comment_status(input.status)));
    TRY(valid(check_comment_token(input.expected_updated_at)));
    TRY(valid(check_comment_token(now)));
    auto updated_at = TRY(valid(next_comment_updated_at(input.expected_updated_at, now)));
    return update_comment_thread_row(
        state, "UPDATE workspace_file_comment_threads SET status = ?, updated_at = ? WHERE id = ? AND updated_at = ?",
        {input.status, updated_at}, input.thread_id, input.expected_updated_at);
}

Result<WorkspaceFileCommentThread, CommandError> update_file_comment_thread_anchor(
    const ApplicationState& state, const UpdateFileCommentThreadAnchorInput& input)
{
    auto thread = TRY(load_comment_thread_for_request(state, input.thread_id, input.workspace_id));
    auto anchor_path = TRY(valid(normalize_comment_relative_path(input.anchor.relative_path)));
    // The update leaves the `relative_path` column alone, so an anchor for another file would make
    // the row disagree with itself.
    TRY(require(anchor_path == thread.relative_path));
    auto workspace = TRY(load_comment_workspace(state, input.workspace_id));
    // The new anchor must have been computed on the file's present content; otherwise the caller
    // is told its view is stale and nothing is written.
    if (TRY(current_file_revision(workspace, thread.relative_path)) != input.anchor.base_revision)
        return fail(EDITOR_CONTEXT_STALE);

    auto now = now_rfc3339();
    TRY(require(is_comment_anchor_state(input.anchor_state) && is_comment_confidence(input.confidence)));
    TRY(valid(check_comment_token(input.expected_updated_at)));
    TRY(valid(check_comment_token(now)));
    auto updated_at = TRY(valid(next_comment_updated_at(input.expected_updated_at, now)));
    // Writing the JSON also checks the anchor, so no separate validation call is needed here.
    auto anchor_json = TRY(valid(comment_anchor_to_json(input.anchor)));
    return update_comment_thread_row(state,
                                     "UPDATE workspace_file_comment_threads SET anchor_state = ?, confidence = ?, "
                                     "anchor_json = ?, updated_at = ? WHERE id = ? AND updated_at = ?",
                                     {input.anchor_state, input.confidence, anchor_json, updated_at}, input.thread_id,
                                     input.expected_updated_at);
}

Result<bool, CommandError> delete_file_comment_thread(const ApplicationState& state,
                                                      const DeleteFileCommentThreadInput& input)
{
    TRY(load_comment_thread_for_request(state, input.thread_id, input.workspace_id));
    TRY(valid(check_comment_token(input.expected_updated_at)));
    auto guard = lock_storage(state.database());
    if (!guard)
        return fail(guard.error());
    // A single statement needs no explicit transaction, since SQLite runs it as one of its own.
    // The change count is read under the same lock, before another statement can replace it.
    auto removed = [&]() -> Result<std::int64_t, StorageError> {
        auto statement = TRY(
            (*guard)->prepare_cached("DELETE FROM workspace_file_comment_threads WHERE id = ? AND updated_at = ?"));
        statement.bind(1, input.thread_id).bind(2, input.expected_updated_at);
        TRY(statement.run());
        return (*guard)->changes();
    }();
    if (!removed)
        return fail(removed.error());
    // The thread existed at the check above, so zero rows means that it was changed or deleted in
    // the meantime.
    if (*removed == 0)
        return fail(COMMENT_CONFLICT);
    return true;
}

}  // namespace qm
