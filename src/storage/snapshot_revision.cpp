#include "storage/snapshot_revision.h"

#include "storage/database.h"

#include <fmt/format.h>

#include <string>

namespace qm {

namespace {

// Every table whose rows the page's document shows: its projects and
// workspaces, history events, tasks with their runs, teams with their runs
// and boards, and the preferences kept in runtime_meta. Counting a change
// the document happens not to show costs nothing but one more revision.
// A run's output and events are not among them: the page reads those rows
// per run after the sequence it holds, and a run streaming thousands of
// lines a second would otherwise have every page read the document again
// for each of them. The run's own row changes with its state.
constexpr const char* SHOWN_TABLES[] = {
    "projects", "workspaces", "events",           "tasks",           "agent_runs",
    "teams",    "team_runs",  "team_board_items", "team_board_sync", "runtime_meta",
};

// Tables counted once, whose triggers an older store still holds.
constexpr const char* NO_LONGER_SHOWN_TABLES[] = {"run_output", "agent_run_events"};

constexpr const char* COUNTER =
    "CREATE TABLE IF NOT EXISTS snapshot_revision (id INTEGER PRIMARY KEY CHECK (id = 1), revision INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO snapshot_revision (id, revision) VALUES (1, 0);";

}  // namespace

Result<void, StorageError> ensure_snapshot_revision(Connection& connection)
{
    struct Change {
        const char* name;
        const char* event;
    };
    constexpr Change CHANGES[] = {{"insert", "INSERT"}, {"update", "UPDATE"}, {"delete", "DELETE"}};
    std::string sql = COUNTER;
    for (const char* table : NO_LONGER_SHOWN_TABLES)
        for (const auto& change : CHANGES)
            sql += fmt::format("DROP TRIGGER IF EXISTS snapshot_revision_{0}_{1};", table, change.name);
    for (const char* table : SHOWN_TABLES)
        for (const auto& change : CHANGES)
            sql += fmt::format("CREATE TRIGGER IF NOT EXISTS snapshot_revision_{0}_{1} AFTER {2} ON {0} BEGIN "
                               "UPDATE snapshot_revision SET revision = revision + 1 WHERE id = 1; END;",
                               table, change.name, change.event);
    return connection.execute(sql.c_str());
}

Result<void, StorageError> keep_snapshot_revision(Connection& connection, std::int64_t revision)
{
    auto statement = TRY(connection.prepare("UPDATE snapshot_revision SET revision = ? WHERE id = 1"));
    statement.bind(1, revision);
    return statement.run();
}

Result<void, StorageError> raise_snapshot_revision(Connection& connection)
{
    auto statement = TRY(
        connection.prepare_cached("UPDATE snapshot_revision SET revision = revision + 1 WHERE id = 1"));
    return statement.run();
}

Result<std::int64_t, StorageError> read_snapshot_revision(Connection& connection)
{
    auto statement = TRY(connection.prepare_cached("SELECT revision FROM snapshot_revision WHERE id = 1"));
    if (!TRY(statement.step()))
        return tl::unexpected(storage_access_error("no snapshot revision"));
    return TRY(statement.int64(0));
}

}  // namespace qm
