#include "storage/migrations/timeline_search_migration.h"

#include "storage/database.h"

namespace qm {

namespace {

// Contentless: the text is computed from the row, so only the trigrams are
// kept; a deletion names the text the row had, computed the same way.
constexpr const char* SEARCH_TABLE =
    "CREATE VIRTUAL TABLE events_search USING fts5(text, content='', tokenize='trigram case_sensitive 1');"
    "INSERT INTO events_search(rowid, text) SELECT rowid, " QM_TIMELINE_SEARCH_TEXT("events") " FROM events;";

constexpr const char* SEARCH_TRIGGERS =
    "CREATE TRIGGER IF NOT EXISTS events_search_insert AFTER INSERT ON events BEGIN "
    "INSERT INTO events_search(rowid, text) VALUES (new.rowid, " QM_TIMELINE_SEARCH_TEXT("new") "); END;"
    "CREATE TRIGGER IF NOT EXISTS events_search_delete AFTER DELETE ON events BEGIN "
    "INSERT INTO events_search(events_search, rowid, text) VALUES ('delete', old.rowid, "
    QM_TIMELINE_SEARCH_TEXT("old") "); END;"
    "CREATE TRIGGER IF NOT EXISTS events_search_update AFTER UPDATE OF summary, type, source, payload_json ON events "
    "BEGIN "
    "INSERT INTO events_search(events_search, rowid, text) VALUES ('delete', old.rowid, "
    QM_TIMELINE_SEARCH_TEXT("old") "); "
    "INSERT INTO events_search(rowid, text) VALUES (new.rowid, " QM_TIMELINE_SEARCH_TEXT("new") "); END;";

// Only the events that have the member are in its index: most events lack
// some of them, and an index full of empty keys would read to the planner as
// one no equality narrows.
#define QM_TIMELINE_FIELD_INDEX(name, key) \
    "CREATE INDEX IF NOT EXISTS " name " ON events(" QM_TIMELINE_PAYLOAD_FIELD(key) ") WHERE " \
    QM_TIMELINE_PAYLOAD_FIELD(key) " IS NOT NULL;"

constexpr const char* FIELD_INDEXES = QM_TIMELINE_FIELD_INDEX("events_run_id_idx", "runId")
    QM_TIMELINE_FIELD_INDEX("events_previous_run_id_idx", "previousRunId")
    QM_TIMELINE_FIELD_INDEX("events_replacement_run_id_idx", "replacementRunId")
    QM_TIMELINE_FIELD_INDEX("events_task_id_idx", "taskId");

Result<bool, StorageError> search_table_exists(Connection& connection)
{
    auto found = TRY(connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'events_search'"));
    return TRY(found.step());
}

}  // namespace

Result<void, StorageError> ensure_timeline_search_indexes(Connection& connection)
{
    TRY(connection.execute(FIELD_INDEXES));
    // The table and its triggers go in together, so rows stored while one
    // existed without the other cannot be missing from the search.
    if (!TRY(search_table_exists(connection)))
        TRY(connection.execute(SEARCH_TABLE));
    return connection.execute(SEARCH_TRIGGERS);
}

}  // namespace qm
