#include "storage/migrations/timeline_search_migration.h"

#include "storage/database.h"

namespace qm {

namespace {

// The full-text table of a store from before the head counts: it held the
// whole searched text, so its triggers go with it.
constexpr const char* WHOLE_TEXT_SEARCH = "DROP TRIGGER IF EXISTS events_search_insert;"
                                          "DROP TRIGGER IF EXISTS events_search_delete;"
                                          "DROP TRIGGER IF EXISTS events_search_update;"
                                          "DROP TABLE IF EXISTS events_search;";

// Contentless: the text is computed from the row, so only the trigrams are
// kept; a deletion names the text the row had, computed the same way.
constexpr const char* SEARCH_TABLES =
    "CREATE TABLE IF NOT EXISTS events_search_heads (head TEXT PRIMARY KEY, events INTEGER NOT NULL) WITHOUT ROWID;"
    "DELETE FROM events_search_heads;"
    "INSERT INTO events_search_heads (head, events) SELECT " QM_TIMELINE_HEAD_TEXT(
        "") ", COUNT(*) FROM events "
            "GROUP BY 1;"
            "CREATE VIRTUAL TABLE events_payload_search USING fts5(text, content='', tokenize='trigram case_sensitive 1');"
            "INSERT INTO events_payload_search(rowid, text) SELECT rowid, " QM_TIMELINE_PAYLOAD_SEARCH_TEXT(
                "") " FROM events;";

#define QM_TIMELINE_ADD_HEAD(row)                                                                                      \
    "INSERT INTO events_search_heads (head, events) VALUES (" QM_TIMELINE_HEAD_TEXT(                                   \
        row) ", 1) "                                                                                                   \
             "ON CONFLICT(head) DO UPDATE SET events = events + 1; "
#define QM_TIMELINE_REMOVE_HEAD(row)                                                                                   \
    "UPDATE events_search_heads SET events = events - 1 WHERE head = " QM_TIMELINE_HEAD_TEXT(                          \
        row) "; "                                                                                                      \
             "DELETE FROM events_search_heads WHERE head = " QM_TIMELINE_HEAD_TEXT(row) " AND events <= 0; "
#define QM_TIMELINE_ADD_PAYLOAD(row)                                                                                   \
    "INSERT INTO events_payload_search(rowid, text) VALUES (" row "rowid, " QM_TIMELINE_PAYLOAD_SEARCH_TEXT(row) "); "
#define QM_TIMELINE_REMOVE_PAYLOAD(row)                                                                                \
    "INSERT INTO events_payload_search(events_payload_search, rowid, text) VALUES ('delete', " row                     \
    "rowid, " QM_TIMELINE_PAYLOAD_SEARCH_TEXT(row) "); "

// Each member of the payload with its slot's occurrence, for one row.
#define QM_TIMELINE_MEMBER_ROWS(row)                                                                                             \
    "SELECT " QM_TIMELINE_HEAD_TEXT(row) " AS head, value AS member, row_number() OVER (PARTITION BY " QM_TIMELINE_MEMBER_LABEL( \
        "value") " ORDER BY key) AS occurrence FROM json_each(" QM_TIMELINE_PAYLOAD_MEMBERS(row) ")"
// The same counts per workspace: an event with no workspace counts under ''
// (no workspace a listing can name).
#define QM_TIMELINE_WORKSPACE(row) "ifnull(" row "workspace_id, '')"
#define QM_TIMELINE_ADD_WORKSPACE_HEAD(row)                                                                            \
    "INSERT INTO events_search_workspace_heads (workspace, head, events) VALUES (" QM_TIMELINE_WORKSPACE(              \
        row) ", " QM_TIMELINE_HEAD_TEXT(row) ", 1) ON CONFLICT(workspace, head) DO UPDATE SET events = events + 1; "
#define QM_TIMELINE_REMOVE_WORKSPACE_HEAD(row)                                                                                               \
    "UPDATE events_search_workspace_heads SET events = events - 1 WHERE workspace = " QM_TIMELINE_WORKSPACE(                                 \
        row) " AND head = " QM_TIMELINE_HEAD_TEXT(row) "; "                                                                                  \
                                                       "DELETE FROM events_search_workspace_heads WHERE workspace = " QM_TIMELINE_WORKSPACE( \
                                                           row) " AND head = " QM_TIMELINE_HEAD_TEXT(row) " AND events <= 0; "
#define QM_TIMELINE_WORKSPACE_MEMBER_ROWS(row)                                                                         \
    "SELECT head, member, occurrence, " QM_TIMELINE_WORKSPACE(row) " AS workspace FROM (" QM_TIMELINE_MEMBER_ROWS(     \
        row) ")"
#define QM_TIMELINE_ADD_WORKSPACE_MEMBERS(row)                                                                         \
    "INSERT INTO events_search_workspace_members (head, member, occurrence, workspace, events) SELECT head, member, "  \
    "occurrence, workspace, 1 FROM (" QM_TIMELINE_WORKSPACE_MEMBER_ROWS(                                               \
        row) ") WHERE true ON CONFLICT(head, "                                                                         \
             "member, occurrence, workspace) DO UPDATE SET events = events + 1; "
#define QM_TIMELINE_REMOVE_WORKSPACE_MEMBERS(row)                                                                                                        \
    "UPDATE events_search_workspace_members SET events = events - 1 WHERE (head, member, occurrence, workspace) IN (" QM_TIMELINE_WORKSPACE_MEMBER_ROWS( \
        row) "); "                                                                                                                                       \
             "DELETE FROM events_search_workspace_members WHERE (head, member, occurrence, workspace) IN (" QM_TIMELINE_WORKSPACE_MEMBER_ROWS(           \
                 row) ") AND events <= 0; "
#define QM_TIMELINE_ADD_ALL(row)                                                                                       \
    QM_TIMELINE_ADD_HEAD(row) QM_TIMELINE_ADD_WORKSPACE_HEAD(row) QM_TIMELINE_ADD_WORKSPACE_MEMBERS(row)
#define QM_TIMELINE_REMOVE_ALL(row)                                                                                    \
    QM_TIMELINE_REMOVE_HEAD(row) QM_TIMELINE_REMOVE_WORKSPACE_HEAD(row) QM_TIMELINE_REMOVE_WORKSPACE_MEMBERS(row)

// An update follows the workspace too (a removed workspace leaves its events
// without one); the payload's trigrams are only redone when it changed.
constexpr const char* SEARCH_TRIGGERS =
    "CREATE TRIGGER IF NOT EXISTS events_search_insert AFTER INSERT ON events BEGIN " QM_TIMELINE_ADD_PAYLOAD("new.") QM_TIMELINE_ADD_ALL(
        "new.") "END;"
                "CREATE TRIGGER IF NOT EXISTS events_search_delete AFTER DELETE ON events BEGIN " QM_TIMELINE_REMOVE_PAYLOAD(
                    "old.")
                    QM_TIMELINE_REMOVE_ALL(
                        "old.") "END;"
                                "CREATE TRIGGER IF NOT EXISTS events_search_update AFTER UPDATE OF workspace_id, summary, type, source, "
                                "payload_json ON events BEGIN "
                                "INSERT INTO events_payload_search(events_payload_search, rowid, text) SELECT 'delete', old.rowid, " QM_TIMELINE_PAYLOAD_SEARCH_TEXT(
                                    "old.") " WHERE old.payload_json IS NOT new.payload_json; "
                                            "INSERT INTO events_payload_search(rowid, text) SELECT new.rowid, " QM_TIMELINE_PAYLOAD_SEARCH_TEXT(
                                                "new.") " WHERE old.payload_json IS NOT new.payload_json; " QM_TIMELINE_REMOVE_ALL("old.")
                                                QM_TIMELINE_ADD_ALL(
                                                    "new.") "END;"
                                                            // The member counts in all follow those per workspace:
                                                            // cutting a payload into members is what an event's
                                                            // triggers spend most on, so it is done once.
                                                            "CREATE TRIGGER IF NOT EXISTS events_search_workspace_members_insert AFTER INSERT ON "
                                                            "events_search_workspace_members BEGIN INSERT INTO events_search_members (head, member, occurrence, events) "
                                                            "VALUES (new.head, new.member, new.occurrence, new.events) ON CONFLICT(head, member, occurrence) DO UPDATE SET "
                                                            "events = events + excluded.events; END;"
                                                            "CREATE TRIGGER IF NOT EXISTS events_search_workspace_members_update AFTER UPDATE OF events ON "
                                                            "events_search_workspace_members BEGIN UPDATE events_search_members SET events = events + new.events - "
                                                            "old.events WHERE head = new.head AND member = new.member AND occurrence = new.occurrence; "
                                                            "DELETE FROM events_search_members WHERE head = new.head AND member = new.member AND occurrence = "
                                                            "new.occurrence AND events <= 0; END;";

// The member counts came after the head counts: a store that has the heads
// but not the members has triggers that do not keep them, so those go too
// and come back with the members.
constexpr const char* MEMBER_TABLE =
    "DROP TRIGGER IF EXISTS events_search_insert;"
    "DROP TRIGGER IF EXISTS events_search_delete;"
    "DROP TRIGGER IF EXISTS events_search_update;"
    "CREATE TABLE events_search_members (head TEXT NOT NULL, member TEXT NOT NULL, occurrence INTEGER NOT NULL, "
    "events INTEGER NOT NULL, PRIMARY KEY (head, member, occurrence)) WITHOUT ROWID;"
    "INSERT INTO events_search_members (head, member, occurrence, events) "
    "SELECT head, member, occurrence, COUNT(*) FROM (SELECT " QM_TIMELINE_HEAD_TEXT(
        "events.") " AS head, "
                   "parts.value AS member, row_number() OVER (PARTITION BY events.rowid, " QM_TIMELINE_MEMBER_LABEL(
                       "parts.value") " ORDER BY parts.key) AS occurrence FROM events, json_each(" QM_TIMELINE_PAYLOAD_MEMBERS("events.") ") AS parts) "
                                                                                                                                          "GROUP BY head, member, occurrence;";

// The counts per workspace came after the member counts: the triggers that
// do not keep them go, and come back with them.
constexpr const char* WORKSPACE_TABLES =
    "DROP TRIGGER IF EXISTS events_search_insert;"
    "DROP TRIGGER IF EXISTS events_search_delete;"
    "DROP TRIGGER IF EXISTS events_search_update;"
    "CREATE TABLE IF NOT EXISTS events_search_workspace_heads (workspace TEXT NOT NULL, head TEXT NOT NULL, "
    "events INTEGER NOT NULL, PRIMARY KEY (workspace, head)) WITHOUT ROWID;"
    "DELETE FROM events_search_workspace_heads;"
    "INSERT INTO events_search_workspace_heads (workspace, head, events) SELECT " QM_TIMELINE_WORKSPACE("") ", " QM_TIMELINE_HEAD_TEXT(
        "") ", COUNT(*) FROM events GROUP BY 1, 2;"
            "CREATE TABLE events_search_workspace_members (head TEXT NOT NULL, member TEXT NOT NULL, occurrence INTEGER "
            "NOT NULL, workspace TEXT NOT NULL, events INTEGER NOT NULL, PRIMARY KEY (head, member, occurrence, "
            "workspace)) WITHOUT ROWID;"
            "INSERT INTO events_search_workspace_members (head, member, occurrence, workspace, events) "
            "SELECT head, member, occurrence, workspace, COUNT(*) FROM (SELECT " QM_TIMELINE_HEAD_TEXT("events.") " AS head, " QM_TIMELINE_WORKSPACE(
                "events.") " AS workspace, parts.value AS member, row_number() OVER "
                           "(PARTITION BY events.rowid, " QM_TIMELINE_MEMBER_LABEL(
                               "parts.value") " ORDER BY parts.key) AS occurrence "
                                              "FROM events, json_each(" QM_TIMELINE_PAYLOAD_MEMBERS(
                                                  "events.") ") AS parts) "
                                                             "GROUP BY head, member, occurrence, workspace;";

// Only the events that have the member are in its index: most events lack
// some of them, and an index full of empty keys would read to the planner as
// one no equality narrows.
#define QM_TIMELINE_FIELD_INDEX(name, key)                                                                             \
    "CREATE INDEX IF NOT EXISTS " name                                                                                 \
    " ON events(" QM_TIMELINE_PAYLOAD_FIELD(key) ") WHERE " QM_TIMELINE_PAYLOAD_FIELD(key) " IS NOT NULL;"

constexpr const char* FIELD_INDEXES = QM_TIMELINE_FIELD_INDEX("events_run_id_idx", "runId")
    QM_TIMELINE_FIELD_INDEX("events_previous_run_id_idx", "previousRunId")
        QM_TIMELINE_FIELD_INDEX("events_replacement_run_id_idx", "replacementRunId")
            QM_TIMELINE_FIELD_INDEX("events_task_id_idx", "taskId")
    // The events of a head, for a text found in a rare head.
    "CREATE INDEX IF NOT EXISTS events_search_head_idx ON events(" QM_TIMELINE_HEAD_TEXT("") ");";

Result<bool, StorageError> table_exists(Connection& connection, const char* name)
{
    auto found = TRY(connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    found.bind(1, name);
    return TRY(found.step());
}

}  // namespace

Result<void, StorageError> ensure_timeline_search_indexes(Connection& connection)
{
    TRY(connection.execute(FIELD_INDEXES));
    // The tables and their triggers go in together, so rows stored while one
    // existed without the other cannot be missing from the search.
    if (!TRY(table_exists(connection, "events_payload_search"))) {
        TRY(connection.execute(WHOLE_TEXT_SEARCH));
        TRY(connection.execute(SEARCH_TABLES));
    }
    if (!TRY(table_exists(connection, "events_search_members")))
        TRY(connection.execute(MEMBER_TABLE));
    if (!TRY(table_exists(connection, "events_search_workspace_members")))
        TRY(connection.execute(WORKSPACE_TABLES));
    return connection.execute(SEARCH_TRIGGERS);
}

}  // namespace qm
