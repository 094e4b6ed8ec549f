#include "storage/snapshot_revision.h"

#include "storage/database.h"

#include <fmt/format.h>

#include <string>

namespace qm {

namespace {

// Every table whose rows the desktop snapshot shows: its projects and
// workspaces, history events, tasks with their runs, output and events,
// teams with their runs and boards, and the preferences kept in
// runtime_meta. Counting a change the snapshot happens not to show costs
// nothing but one more revision.
constexpr const char* SHOWN_TABLES[] = {
    "projects", "workspaces", "events",           "tasks",           "agent_runs",   "run_output", "agent_run_events",
    "teams",    "team_runs",  "team_board_items", "team_board_sync", "runtime_meta",
};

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

Result<std::int64_t, StorageError> read_snapshot_revision(Connection& connection)
{
    auto statement = TRY(connection.prepare_cached("SELECT revision FROM snapshot_revision WHERE id = 1"));
    if (!TRY(statement.step()))
        return tl::unexpected(storage_access_error("no snapshot revision"));
    return TRY(statement.int64(0));
}

}  // namespace qm
