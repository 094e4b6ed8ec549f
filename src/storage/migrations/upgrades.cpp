#include "storage/migrations/upgrades.h"

#include "storage/database.h"
#include "storage/migrations/projects_migration.h"
#include "storage/migrations/terminal_layout_migration.h"
#include "storage/migrations/timeline_search_migration.h"
#include "storage/schema.h"
#include "storage/snapshot_revision.h"

#include <fmt/format.h>

#include <string_view>

namespace qm {

namespace {

struct UpgradeColumn {
    const char* table;
    const char* column;
    const char* declaration;
};

// Columns that later versions added, in the order they are applied. Each
// declaration equals the column's CREATE declaration, except that
// `workspaces.project_id` exists only here (so it is always the table's last
// column), and `terminal_transcripts.has_user_input` defaults to 1 here:
// transcripts older than the column count as having had user input.
constexpr UpgradeColumn UPGRADE_LIST[] = {
    {"projects", "kind", "TEXT NOT NULL DEFAULT 'git'"},
    {"workspaces", "is_git_repository", "INTEGER NOT NULL DEFAULT 1"},
    {"workspaces", "repository_path", "TEXT"},
    {"workspaces", "project_id", "TEXT"},
    {"workspaces", "terminal_profiles_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"workspaces", "active_tab_id", "TEXT"},
    {"workspaces", "pane_layout_json", "TEXT"},
    {"workspaces", "is_visible", "INTEGER NOT NULL DEFAULT 1"},
    {"agent_runs", "base_commit", "TEXT NOT NULL DEFAULT ''"},
    {"agent_runs", "applied_at", "TEXT"},
    {"agent_runs", "cleaned_at", "TEXT"},
    {"agent_runs", "model", "TEXT"},
    {"agent_runs", "effort", "TEXT"},
    {"agent_runs", "provider_id", "TEXT"},
    {"agent_runs", "unread", "INTEGER NOT NULL DEFAULT 0"},
    {"agent_runs", "needs_input", "INTEGER NOT NULL DEFAULT 0"},
    {"tasks", "team_run_id", "TEXT"},
    {"teams", "workspace_id", "TEXT"},
    {"team_runs", "orchestrator_agent_run_id", "TEXT"},
    {"team_runs", "integration_base_commit", "TEXT"},
    {"team_runs", "orchestrator_messages_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"terminal_transcripts", "agent", "TEXT"},
    {"terminal_transcripts", "agent_session_id", "TEXT"},
    {"terminal_transcripts", "has_user_input", "INTEGER NOT NULL DEFAULT 1"},
    {"workspace_threads", "applied_at", "TEXT"},
    {"workspace_threads", "folder_id", "TEXT"},
    {"workspace_threads", "title_is_custom", "INTEGER NOT NULL DEFAULT 0"},
    {"routines", "execution_mode", "TEXT NOT NULL DEFAULT 'terminal'"},
    {"routines", "thread_folder_id", "TEXT"},
    {"routine_runs", "thread_id", "TEXT"},
};

// Which thread events count as activity; the thread event store uses the
// same condition when it stores an event.
constexpr const char* LAST_ACTIVITY_BACKFILL =
    "UPDATE workspace_threads SET last_activity_at = COALESCE((SELECT MAX(occurred_at) FROM workspace_thread_events "
    "WHERE thread_id = workspace_threads.id AND COALESCE(role, '') <> 'system' AND kind IN ('user-message', "
    "'assistant-message', 'assistant-delta', 'reasoning', 'plan', 'tool-started', 'tool-progress', 'tool-result', "
    "'file-change', 'approval-requested', 'approval-resolved', 'question-requested', 'question-resolved')), "
    "created_at)";

constexpr const char* TEAM_DATA_FIXES =
    "UPDATE teams SET workspace_id = (SELECT workspace_id FROM team_runs WHERE team_runs.team_id = teams.id "
    "ORDER BY created_at DESC LIMIT 1) WHERE workspace_id IS NULL;"
    "UPDATE team_board_items SET run_id = NULL WHERE run_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM team_runs "
    "WHERE team_runs.id = team_board_items.run_id);";

// Paths once stored in the extended-length form of another platform: the
// network prefix \\?\UNC\ becomes \\, and the plain prefix \\?\ is dropped.
// SQL string literals have no escapes, so each backslash here is one
// character of the prefix.
constexpr const char* PATH_PREFIX_FIXES = R"sql(
UPDATE projects SET path = '\\' || substr(path, 9) WHERE substr(path, 1, 8) = '\\?\UNC\';
UPDATE projects SET repository_path = '\\' || substr(repository_path, 9) WHERE substr(repository_path, 1, 8) = '\\?\UNC\';
UPDATE projects SET path = substr(path, 5) WHERE substr(path, 1, 4) = '\\?\';
UPDATE projects SET repository_path = substr(repository_path, 5) WHERE substr(repository_path, 1, 4) = '\\?\';
UPDATE workspaces SET path = '\\' || substr(path, 9) WHERE substr(path, 1, 8) = '\\?\UNC\';
UPDATE workspaces SET repository_path = '\\' || substr(repository_path, 9) WHERE substr(repository_path, 1, 8) = '\\?\UNC\';
UPDATE workspaces SET path = substr(path, 5) WHERE substr(path, 1, 4) = '\\?\';
UPDATE workspaces SET repository_path = substr(repository_path, 5) WHERE substr(repository_path, 1, 4) = '\\?\';
)sql";

Result<void, StorageError> attach_teams_without_workspace(Connection& connection)
{
    auto workspace_id = TRY(latest_workspace_id(connection));
    if (!workspace_id)
        return {};
    auto statement = TRY(connection.prepare("UPDATE teams SET workspace_id = ? WHERE workspace_id IS NULL"));
    statement.bind(1, *workspace_id);
    return statement.run();
}

// Stores from before board cards were keyed by team and item rebuild the two
// board tables with that key; their rows are kept as they are.
constexpr const char* TEAM_BOARD_REKEY = R"sql(
CREATE TABLE team_board_items_rekeyed (
  id TEXT NOT NULL,
  team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  issue_number INTEGER,
  repository TEXT,
  title TEXT NOT NULL,
  body TEXT NOT NULL DEFAULT '',
  url TEXT,
  column_name TEXT NOT NULL,
  labels_json TEXT NOT NULL DEFAULT '[]',
  assignee TEXT,
  source TEXT NOT NULL DEFAULT 'github',
  run_id TEXT,
  pending_sync INTEGER NOT NULL DEFAULT 0,
  github_updated_at TEXT,
  PRIMARY KEY (team_id, id)
);
INSERT INTO team_board_items_rekeyed (id, team_id, issue_number, repository, title, body, url, column_name,
  labels_json, assignee, source, run_id, pending_sync, github_updated_at)
  SELECT id, team_id, issue_number, repository, title, body, url, column_name, labels_json, assignee, source, run_id,
  pending_sync, github_updated_at FROM team_board_items;
DROP TABLE team_board_items;
ALTER TABLE team_board_items_rekeyed RENAME TO team_board_items;
CREATE INDEX IF NOT EXISTS team_board_team_idx ON team_board_items(team_id, column_name);
CREATE TABLE team_github_outbox_rekeyed (
  id TEXT NOT NULL,
  team_id TEXT NOT NULL REFERENCES teams(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (team_id, id)
);
INSERT INTO team_github_outbox_rekeyed SELECT id, team_id, kind, payload_json, attempts, last_error, created_at,
  updated_at FROM team_github_outbox;
DROP TABLE team_github_outbox;
ALTER TABLE team_github_outbox_rekeyed RENAME TO team_github_outbox;
)sql";

Result<void, StorageError> rekey_team_board_tables(Connection& connection)
{
    auto columns = TRY(connection.prepare("PRAGMA table_info(team_board_items)"));
    while (TRY(columns.step())) {
        if (TRY(columns.text(1)) == "team_id" && TRY(columns.int64(5)) > 0)
            return {};
    }
    return connection.execute(TEAM_BOARD_REKEY);
}

// The runs under way or waiting for input, which the phone's summary counts
// on every request without reading the finished runs. Made once the columns
// it reads exist: an older store gains `needs_input` above.
constexpr const char* LIVE_RUNS_INDEX = "CREATE INDEX IF NOT EXISTS agent_runs_live_idx ON agent_runs(task_id) WHERE "
                                        "status IN ('running', 'queued', 'preparing') OR needs_input != 0";

Result<void, StorageError> upgrade_inside_transaction(Connection& connection)
{
    TRY(connection.execute(SCHEMA_BATCH));
    TRY(ensure_snapshot_revision(connection));
    auto revision = TRY(read_snapshot_revision(connection));

    bool added_repository_path = false;
    bool added_project_id = false;
    for (const auto& entry : UPGRADE_LIST) {
        bool added = TRY(ensure_column(connection, entry.table, entry.column, entry.declaration));
        if (added && std::string_view(entry.column) == "repository_path")
            added_repository_path = true;
        if (added && std::string_view(entry.column) == "project_id")
            added_project_id = true;
    }

    TRY(connection.execute(LIVE_RUNS_INDEX));

    if (TRY(ensure_column(connection, "workspace_threads", "last_activity_at", "TEXT")))
        TRY(connection.execute(LAST_ACTIVITY_BACKFILL));

    TRY(rekey_team_board_tables(connection));
    TRY(connection.execute(TEAM_DATA_FIXES));
    if (added_repository_path)
        TRY(connection.execute("UPDATE workspaces SET repository_path = path WHERE repository_path IS NULL"));
    if (added_project_id)
        TRY(migrate_workspaces_to_projects(connection));
    TRY(connection.execute(PATH_PREFIX_FIXES));
    TRY(attach_teams_without_workspace(connection));
    TRY(migrate_terminal_layouts(connection));
    TRY(apply_terminal_grid_default(connection));
    TRY(ensure_timeline_search_indexes(connection));
    // Again for tables the steps above rebuilt. The steps rewrite rows on
    // every start without changing them, which no page can have seen: the
    // revision stays where it stood.
    TRY(ensure_snapshot_revision(connection));
    return keep_snapshot_revision(connection, revision);
}

}  // namespace

Result<bool, StorageError> ensure_column(Connection& connection, const char* table, const char* column,
                                         const char* declaration)
{
    auto columns = TRY(connection.prepare(fmt::format("PRAGMA table_info({})", table)));
    while (TRY(columns.step())) {
        if (TRY(columns.text(1)) == column)
            return false;
    }
    TRY(connection.execute(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, declaration).c_str()));
    return true;
}

Result<void, StorageError> migrate_schema(Connection& connection)
{
    TRY(connection.begin_immediate());
    auto upgraded = upgrade_inside_transaction(connection);
    if (!upgraded) {
        connection.rollback_if_open();
        return upgraded;
    }
    if (auto finished = connection.finish_transaction(); !finished)
        return unexpected(StorageError::migration().caused_by(finished.error()));
    return {};
}

}  // namespace qm
