/*
 * Reads and writes text values by key in the runtime_meta table, and keeps a counter for the whole
 * process that tells readers when a value they hold may be stale. The overloads that take a
 * Database get a guard and pass its connection to the overloads that run the SQL. The general
 * write raises the counter itself, while the writers with a fixed key share one upsert helper and
 * leave the raise to their caller.
 */
#include "storage/runtime_meta.h"

#include "storage/database.h"

#include <atomic>

namespace qm {

Result<std::optional<std::string>, StorageError> read_runtime_meta(Database& database, std::string_view key)
{
    // One statement on a reader: it sees every commit made before.
    auto guard = TRY(read_storage(database));
    // The guard lives until this call has returned, so the connection stays held while the row is
    // read.
    return read_runtime_meta(*guard, key);
}

Result<std::optional<std::string>, StorageError> read_runtime_meta(Connection& connection, std::string_view key)
{
    auto statement = TRY(connection.prepare("SELECT value FROM runtime_meta WHERE key = ?"));
    statement.bind(1, key);
    // A missing key is a successful read with an empty optional. A failed step has already
    // returned its error through TRY.
    if (!TRY(statement.step()))
        return std::optional<std::string>();
    return TRY(statement.text(0));
}

Result<void, StorageError> write_runtime_meta(Database& database, std::string_view key, std::string_view value)
{
    // Unlike the read above, this takes the store lock, because the statement writes. A caller
    // that already holds the lock uses the Connection overload.
    auto guard = TRY(lock_storage(database));
    return write_runtime_meta(*guard, key, value);
}

Result<void, StorageError> write_runtime_meta(Connection& connection, std::string_view key, std::string_view value)
{
    // An existing key is updated in place, where `excluded.value` is the value this insert
    // offered. The update trigger that snapshot_revision.cpp puts on this table therefore fires
    // for an overwrite, and the insert trigger for a new key.
    auto statement = TRY(connection.prepare(
        "INSERT INTO runtime_meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    statement.bind(1, key).bind(2, value);
    auto ran = statement.run();
    // Raised after the statement, not before: a reader that saw the new number first could fetch
    // the old value and keep it as current. It is raised after a failed run too, which costs
    // readers one needless read.
    note_runtime_meta_change();
    return ran;
}

namespace {

// Starts at 1, so a reader whose remembered number begins at 0 finds a difference on its first
// comparison. Being atomic, it can be compared without the store lock.
std::atomic<std::uint64_t> generation{1};

// `sql` names its key as a literal and has one parameter, the value. The counter is not raised
// here, since the caller's transaction may still be open or roll back.
Result<void, StorageError> upsert_one(Connection& connection, const char* sql, std::string_view value)
{
    auto statement = TRY(connection.prepare_cached(sql));
    statement.bind(1, value);
    return statement.run();
}

}  // namespace

Result<void, StorageError> write_project_order(Connection& connection, std::string_view ids)
{
    // The literal key must stay equal to runtime_meta_keys::PROJECT_ORDER, or a reader that passes
    // the constant finds no row.
    return upsert_one(connection,
                      "INSERT INTO runtime_meta (key,value) VALUES ('project_order',?) ON CONFLICT(key) DO UPDATE SET "
                      "value=excluded.value",
                      ids);
}

Result<void, StorageError> write_workspace_order(Connection& connection, std::string_view ids)
{
    // Likewise tied to runtime_meta_keys::WORKSPACE_ORDER.
    return upsert_one(connection,
                      "INSERT INTO runtime_meta (key,value) VALUES ('workspace_order',?) ON CONFLICT(key) DO UPDATE "
                      "SET value=excluded.value",
                      ids);
}

Result<void, StorageError> write_timeline_last_cleanup_at(Connection& connection, std::string_view finished_at)
{
    // This key is the value of runtime_meta_keys::TIMELINE_LAST_CLEANUP_AT, whose name differs
    // from the stored text. Changing the text would leave the time in existing stores unread.
    return upsert_one(connection,
                      "INSERT INTO runtime_meta (key,value) VALUES ('blackbox_last_cleanup_at',?) ON CONFLICT(key) DO "
                      "UPDATE SET value=excluded.value",
                      finished_at);
}

// Take this number before reading the value it guards: a write that lands in between then shows as
// a difference at the next comparison.
std::uint64_t runtime_meta_generation() { return generation.load(); }

void note_runtime_meta_change() { generation.fetch_add(1); }

}  // namespace qm
