/*
 * Writes tasks with their runs as one JSON text straight from SQLite rows, reusing the bytes of
 * runs that did not change since the last text. Temporary triggers on the run tables call an SQL
 * function that gives the touched run a new revision in the connection's cache.
 * append_task_lifecycle_json copies a run whose revision still matches, writes the others from
 * their rows, and notes where each one stands. The caller then hands the finished text to
 * keep_task_lifecycle_text, which makes it the source for the next round; until that call the
 * older text stays the source.
 */
#include "runs/records/lifecycle_text.h"

#include "common/json/json_append.h"
#include "common/json/json_text.h"
#include "common/json/record.h"
#include "common/log.h"
#include "storage/database.h"

#include <boost/mp11/algorithm.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace qm {

namespace {

constexpr const char* CHANGED_FUNCTION = "qm_run_text_changed";

// The tables whose rows make up a run's text, with the column naming the run.
struct RunTable {
    std::string_view table;
    std::string_view run_column;
};
// The tasks table is not listed because put_tasks writes a task's own fields anew each time. If
// put_run comes to read another table, it has to be added here, or a change in it would leave the
// old bytes in use.
constexpr RunTable RUN_TABLES[] = {{"agent_runs", "id"},
                                   {"run_output", "run_id"},
                                   {"agent_run_events", "run_id"},
                                   {"foundry_verifications", "run_id"},
                                   {"foundry_check_results", "run_id"}};
// Insert, update and delete for each table: 3 * 5 = 15. cache_for compares the number of triggers
// it finds with this.
constexpr int TRIGGER_COUNT = 3 * static_cast<int>(std::size(RUN_TABLES));

// Lookups by a column's text without making a string of it.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// A run's part of a text: where it stands and the run's revision when it was
// written.
struct RunPart {
    std::uint64_t revision = 0;
    // Counted from the start of the whole string, including anything that stood in it before the
    // tasks were appended.
    std::size_t offset = 0;
    std::size_t size = 0;
};

// Reached only under the store lock: by the triggers' function during a
// write and by the writer below.
struct RunTextCache {
    // Grows with each change and is not reset by forget_parts, so no two changes on a connection
    // share a revision. The first one given out is 1, which leaves 0 for a run that no trigger has
    // reported.
    std::uint64_t next_revision = 0;
    TextMap<std::uint64_t> revisions;
    // The last text handed back and the runs' parts in it.
    std::shared_ptr<const std::string> source;
    // Offsets into `source`, so the two are replaced together and cleared together.
    TextMap<RunPart> parts;
    // The parts of the text being written, until it is handed back.
    TextMap<RunPart> pending;
    // The store's data version when the parts were checked: another
    // connection's commit changes it, and its writes fire none of our
    // triggers.
    std::int64_t data_version = -1;

    std::uint64_t revision_of(std::string_view run_id) const
    {
        auto found = revisions.find(run_id);
        return found == revisions.end() ? 0 : found->second;
    }
    // The run's kept part, when it is still current.
    const RunPart* kept(std::string_view run_id) const
    {
        if (!source)
            return nullptr;
        // A part written at revision 4 whose run is then touched finds, say, 9 in the map, no
        // longer matches, and the run is written afresh. A run that was never touched has 0 on
        // both sides and stays current. The pointer returned leads into `parts` and holds only
        // until that map changes.
        auto found = parts.find(run_id);
        if (found == parts.end() || found->second.revision != revision_of(run_id))
            return nullptr;
        return &found->second;
    }
    void forget_parts()
    {
        source.reset();
        parts.clear();
        pending.clear();
    }
};

// Guards the map from handles to caches, not what a cache holds; that relies on the store lock.
std::mutex caches_mutex;
std::unordered_map<sqlite3*, RunTextCache*> caches;

void note_change(sqlite3_context* context, int, sqlite3_value** values)
{
    auto* cache = static_cast<RunTextCache*>(sqlite3_user_data(context));
    const auto* text = sqlite3_value_text(values[0]);
    // A NULL id names no run, so nothing is marked.
    if (text) {
        std::string_view run_id(reinterpret_cast<const char*>(text),
                                static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
        auto revision = ++cache->next_revision;
        // Looked up by view first, so that a run already known costs no new string on each row
        // written.
        if (auto found = cache->revisions.find(run_id); found != cache->revisions.end())
            found->second = revision;
        else
            cache->revisions.emplace(std::string(run_id), revision);
    }
    sqlite3_result_null(context);
}

// SQLite calls this as the destructor of the registered function, for instance when the connection
// closes. It gets the cache and not the handle, so the entry is found by its value. The entry
// leaves the map before the cache is freed, because a later connection may get the same handle
// address and must not find the old cache there.
void forget_cache(void* data)
{
    auto* cache = static_cast<RunTextCache*>(data);
    {
        std::lock_guard lock(caches_mutex);
        for (auto it = caches.begin(); it != caches.end(); ++it)
            if (it->second == cache) {
                caches.erase(it);
                break;
            }
    }
    delete cache;
}

std::string trigger_sql()
{
    std::string sql;
    // For run_output the first statement reads `CREATE TEMP TRIGGER IF NOT EXISTS
    // qm_run_text_run_output_insert AFTER INSERT ON main.run_output BEGIN SELECT
    // qm_run_text_changed(new.run_id); END;`. Temporary triggers belong to this connection and are
    // not stored in the database file, so connections that lack the function can still write to
    // these tables.
    for (const auto& [table, column] : RUN_TABLES) {
        auto head = "CREATE TEMP TRIGGER IF NOT EXISTS qm_run_text_" + std::string(table);
        auto call = [&](std::string_view row) {
            return "SELECT " + std::string(CHANGED_FUNCTION) + "(" + std::string(row) + "." + std::string(column) +
                   ");";
        };
        auto on = " ON main." + std::string(table) + " BEGIN ";
        sql += head + "_insert AFTER INSERT" + on + call("new") + " END;";
        // Both ids are reported, since an update that moves a row from one run to another changes
        // the text of both.
        sql += head + "_update AFTER UPDATE" + on + call("old") + call("new") + " END;";
        sql += head + "_delete AFTER DELETE" + on + call("old") + " END;";
    }
    return sql;
}

RunTextCache* existing_cache(Connection& connection)
{
    std::lock_guard lock(caches_mutex);
    auto found = caches.find(connection.handle());
    return found == caches.end() ? nullptr : found->second;
}

Result<std::int64_t, StorageError> single_integer(Connection& connection, const char* sql)
{
    auto statement = TRY(connection.prepare_cached(sql));
    if (!TRY(statement.step()))
        return tl::unexpected(storage_access_error(std::string("no row from ") + sql));
    return TRY(statement.int64(0));
}

// The connection's cache with its triggers in place, or none when they could
// not be made (every run is then written afresh). A trigger that went away
// (its table was rebuilt) empties the cache before it is made again.
RunTextCache* cache_for(Connection& connection)
{
    sqlite3* handle = connection.handle();
    RunTextCache* cache = existing_cache(connection);
    if (!cache) {
        auto made = std::make_unique<RunTextCache>();
        int rc = sqlite3_create_function_v2(handle, CHANGED_FUNCTION, 1, SQLITE_UTF8, made.get(), note_change,
                                            nullptr, nullptr, forget_cache);
        if (rc != SQLITE_OK) {
            log::warnf("run texts are not kept: the change function was refused ({})", rc);
            return nullptr;
        }
        cache = made.release();
        std::lock_guard lock(caches_mutex);
        caches[handle] = cache;
    }
    // In LIKE a bare underscore matches any character, so each one is escaped to stand for itself.
    auto present = single_integer(connection,
                                  "SELECT count(*) FROM sqlite_temp_master WHERE type = 'trigger' AND name LIKE "
                                  "'qm\\_run\\_text\\_%' ESCAPE '\\'");
    auto data_version = single_integer(connection, "PRAGMA data_version");
    // Without both numbers nothing shows whether the parts are still current, so they are dropped
    // and this round is written without a cache.
    if (!present || !data_version) {
        log::warnf("run texts are not kept: {}",
                   (!present ? present.error() : data_version.error()).message());
        cache->forget_parts();
        return nullptr;
    }
    if (*data_version != cache->data_version) {
        cache->forget_parts();
        cache->data_version = *data_version;
    }
    if (*present == TRIGGER_COUNT)
        return cache;
    // While a trigger was missing, changes to its table went unnoticed, so no part can be relied
    // on. IF NOT EXISTS then lets the same SQL add just the missing triggers.
    cache->forget_parts();
    if (auto made = connection.execute(trigger_sql().c_str()); !made) {
        log::warnf("run texts are not kept: {}", made.error().message());
        return nullptr;
    }
    return cache;
}

// ---- Writing rows as the records' JSON form -------------------------------

// The wire names of an enumeration, as its records write them.
template <class E>
const std::vector<std::string>& wire_names()
{
    // Built on first use, once per enumeration, so that put_enum does not convert the names again
    // for every row.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>(
            [&](auto d) { all.push_back(record::convert_name(d.name, EnumTraits<E>::style)); });
        return all;
    }();
    return names;
}

// The row's text in `column`, read in place; a value of another type is the
// same error the record readers give.
Result<std::string_view, StorageError> text_at(const Statement& row, int column)
{
    auto* statement = row.handle();
    // The type is checked first because sqlite3_column_text would convert a number to text instead
    // of refusing it. The view points into SQLite's own buffer and ends when the row is stepped or
    // reset, so callers must be done with it by then.
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return tl::unexpected(row.text(column).error());
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

void put_integer(std::string& out, std::int64_t number)
{
    // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
    // cannot run out of room and `error` needs no check. to_chars writes no terminating NUL, hence
    // the append by range.
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, end);
}

// `"key":` is written by the callers as one literal with its comma.
Result<void, StorageError> put_text(std::string& out, const Statement& row, int column)
{
    append_json_string(out, TRY(text_at(row, column)));
    return {};
}

Result<void, StorageError> put_optional_text(std::string& out, const Statement& row, int column)
{
    if (row.is_null(column)) {
        out += "null";
        return {};
    }
    return put_text(out, row, column);
}

Result<void, StorageError> put_int(std::string& out, const Statement& row, int column)
{
    put_integer(out, TRY(row.int64(column)));
    return {};
}

Result<void, StorageError> put_optional_int(std::string& out, const Statement& row, int column)
{
    if (row.is_null(column)) {
        out += "null";
        return {};
    }
    return put_int(out, row, column);
}

Result<void, StorageError> put_flag(std::string& out, const Statement& row, int column)
{
    out += TRY(row.int64(column)) != 0 ? "true" : "false";
    return {};
}

template <class E>
Result<void, StorageError> put_enum(std::string& out, const Statement& row, int column, std::string_view what)
{
    auto text = TRY(text_at(row, column));
    // Only names the enumeration knows may reach the text. An unknown one is an error that ends
    // the whole text, not just this field.
    for (const auto& name : wire_names<E>())
        if (name == text) {
            append_json_string(out, text);
            return {};
        }
    return tl::unexpected(storage_access_error("unknown " + std::string(what) + " `" + std::string(text) + "`"));
}

// The per-run statements. The newest rows of a run are those from the
// sequence of its Nth newest on, read in ascending order along the
// (run_id, sequence) index.
constexpr const char* TASKS_SQL = "SELECT created_at, id, prompt, status, team_run_id, updated_at, workspace_id "
                                  "FROM tasks ORDER BY created_at DESC LIMIT ?";
constexpr const char* RUNS_SQL =
    "SELECT id, task_id, agent, status, branch_name, worktree_path, base_commit, applied_at, cleaned_at, model, "
    "provider_id, effort, unread, needs_input, pid, exit_code, started_at, finished_at FROM agent_runs "
    "WHERE task_id = ? ORDER BY rowid ASC";
// With ?2 = 2 and the sequences 1 to 10, the inner query skips 10 and 9 and yields 8, so 8, 9 and
// 10 are read. A run with fewer than three rows yields NULL there, and IFNULL puts the smallest
// 64-bit integer in its place, which lets every row through.
constexpr const char* OUTPUT_SQL =
    "SELECT id, occurred_at, sequence, stream, text FROM run_output WHERE run_id = ?1 AND sequence >= "
    "IFNULL((SELECT sequence FROM run_output WHERE run_id = ?1 ORDER BY sequence DESC LIMIT 1 OFFSET ?2), "
    "-9223372036854775807 - 1) ORDER BY sequence ASC";
constexpr const char* EVENTS_SQL =
    "SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json "
    "FROM agent_run_events WHERE run_id = ?1 AND sequence >= IFNULL((SELECT sequence FROM agent_run_events "
    "WHERE run_id = ?1 ORDER BY sequence DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1) ORDER BY sequence ASC";
constexpr const char* VERIFICATION_SQL =
    "SELECT status, fingerprint, started_at, finished_at FROM foundry_verifications WHERE run_id = ?";
constexpr const char* CHECKS_SQL = "SELECT check_id, label, command, required, status, started_at, finished_at, "
                                   "exit_code, duration_ms, output FROM foundry_check_results WHERE run_id = ? "
                                   "ORDER BY rowid ASC";

Result<void, StorageError> put_events(std::string& out, Connection& connection, std::string_view run_id)
{
    auto row = TRY(connection.prepare_cached(EVENTS_SQL));
    // OFFSET counts from 0, so the Nth newest row is found by skipping N - 1. The column numbers
    // below are positions in the SELECT list, so a change to that list has to be followed here.
    row.bind(1, run_id).bind(2, LIFECYCLE_EVENTS_PER_RUN - 1);
    // Left out when the run has none.
    auto start = out.size();
    out += ",\"events\":[";
    bool first = true;
    while (TRY(row.step())) {
        out += first ? "{\"id\":" : ",{\"id\":";
        first = false;
        TRY(put_text(out, row, 0));
        out += ",\"itemId\":";
        TRY(put_optional_text(out, row, 5));
        out += ",\"kind\":";
        TRY(put_enum<CanonicalEventKind>(out, row, 4, "event kind"));
        out += ",\"occurredAt\":";
        TRY(put_text(out, row, 3));
        out += ",\"payload\":";
        // The column already holds JSON, so it goes in as an object and not as a quoted string.
        if (!append_json_object_text(out, TRY(text_at(row, 11))))
            return tl::unexpected(storage_access_error("event payload is not a JSON object"));
        out += ",\"role\":";
        TRY(put_optional_text(out, row, 7));
        out += ",\"runId\":";
        TRY(put_text(out, row, 1));
        out += ",\"sequence\":";
        TRY(put_int(out, row, 2));
        out += ",\"status\":";
        TRY(put_optional_text(out, row, 10));
        out += ",\"text\":";
        TRY(put_optional_text(out, row, 9));
        out += ",\"title\":";
        TRY(put_optional_text(out, row, 8));
        out += ",\"turnId\":";
        TRY(put_optional_text(out, row, 6));
        out += '}';
    }
    // `first` is still set only if no row came. Cutting back to `start` then removes the comma and
    // the key along with the bracket; put_output, by contrast, leaves an empty array.
    if (first)
        out.resize(start);
    else
        out += ']';
    return {};
}

Result<void, StorageError> put_output(std::string& out, Connection& connection, std::string_view run_id)
{
    auto row = TRY(connection.prepare_cached(OUTPUT_SQL));
    row.bind(1, run_id).bind(2, LIFECYCLE_OUTPUT_PER_RUN - 1);
    out += ",\"output\":[";
    bool first = true;
    while (TRY(row.step())) {
        out += first ? "{\"id\":" : ",{\"id\":";
        first = false;
        TRY(put_text(out, row, 0));
        out += ",\"occurredAt\":";
        TRY(put_text(out, row, 1));
        out += ",\"sequence\":";
        TRY(put_int(out, row, 2));
        out += ",\"stream\":";
        TRY(put_enum<RunOutputStream>(out, row, 3, "output stream"));
        out += ",\"text\":";
        TRY(put_text(out, row, 4));
        out += '}';
    }
    out += ']';
    return {};
}

Result<void, StorageError> put_verification(std::string& out, Connection& connection, std::string_view run_id)
{
    auto verification = TRY(connection.prepare_cached(VERIFICATION_SQL));
    verification.bind(1, run_id);
    // No row means that the run has no verification, written as null after the key that put_run
    // has already put out.
    if (!TRY(verification.step())) {
        out += "null";
        return {};
    }
    out += "{\"checks\":[";
    {
        auto row = TRY(connection.prepare_cached(CHECKS_SQL));
        row.bind(1, run_id);
        bool first = true;
        while (TRY(row.step())) {
            out += first ? "{\"id\":" : ",{\"id\":";
            first = false;
            TRY(put_text(out, row, 0));
            out += ",\"label\":";
            TRY(put_text(out, row, 1));
            out += ",\"command\":";
            TRY(put_text(out, row, 2));
            out += ",\"required\":";
            TRY(put_flag(out, row, 3));
            out += ",\"status\":";
            TRY(put_enum<FoundryStatus>(out, row, 4, "check status"));
            out += ",\"durationMs\":";
            TRY(put_optional_int(out, row, 8));
            out += ",\"exitCode\":";
            TRY(put_optional_int(out, row, 7));
            out += ",\"finishedAt\":";
            TRY(put_optional_text(out, row, 6));
            out += ",\"output\":";
            TRY(put_text(out, row, 9));
            out += ",\"startedAt\":";
            TRY(put_optional_text(out, row, 5));
            out += '}';
        }
    }
    out += "],\"finishedAt\":";
    // The verification statement was not stepped while the checks were read, so its row is still
    // there for the remaining fields.
    TRY(put_optional_text(out, verification, 3));
    out += ",\"fingerprint\":";
    TRY(put_text(out, verification, 1));
    out += ",\"runId\":";
    append_json_string(out, run_id);
    out += ",\"startedAt\":";
    TRY(put_optional_text(out, verification, 2));
    out += ",\"status\":";
    TRY(put_enum<FoundryStatus>(out, verification, 0, "verification status"));
    out += '}';
    return {};
}

// One run from its row of RUNS_SQL and its own rows.
Result<void, StorageError> put_run(std::string& out, Connection& connection, const Statement& run)
{
    // This view stays valid to the end because the run's statement is not stepped in here; the
    // events, output and verification are read through other statements.
    auto run_id = TRY(text_at(run, 0));
    out += "{\"agent\":";
    TRY(put_enum<AgentKind>(out, run, 2, "agent"));
    out += ",\"appliedAt\":";
    TRY(put_optional_text(out, run, 7));
    out += ",\"baseCommit\":";
    TRY(put_text(out, run, 6));
    out += ",\"branchName\":";
    TRY(put_text(out, run, 4));
    out += ",\"cleanedAt\":";
    TRY(put_optional_text(out, run, 8));
    out += ",\"exitCode\":";
    TRY(put_optional_int(out, run, 15));
    out += ",\"finishedAt\":";
    TRY(put_optional_text(out, run, 17));
    out += ",\"id\":";
    append_json_string(out, run_id);
    out += ",\"effort\":";
    TRY(put_optional_text(out, run, 11));
    out += ",\"model\":";
    TRY(put_optional_text(out, run, 9));
    out += ",\"providerId\":";
    TRY(put_optional_text(out, run, 10));
    out += ",\"needsInput\":";
    TRY(put_flag(out, run, 13));
    // Both calls bring their own leading comma, since put_events may add nothing at all.
    TRY(put_events(out, connection, run_id));
    TRY(put_output(out, connection, run_id));
    out += ",\"pid\":";
    TRY(put_optional_int(out, run, 14));
    out += ",\"startedAt\":";
    TRY(put_optional_text(out, run, 16));
    out += ",\"status\":";
    TRY(put_enum<AgentRunStatus>(out, run, 3, "run status"));
    out += ",\"taskId\":";
    TRY(put_text(out, run, 1));
    out += ",\"unread\":";
    TRY(put_flag(out, run, 12));
    out += ",\"verification\":";
    TRY(put_verification(out, connection, run_id));
    out += ",\"worktreePath\":";
    TRY(put_text(out, run, 5));
    out += '}';
    return {};
}

// Writes the tasks; `run_text` writes one run from its row.
template <class RunText>
Result<void, StorageError> put_tasks(std::string& out, Connection& connection, RunText run_text)
{
    auto task = TRY(connection.prepare_cached(TASKS_SQL));
    task.bind(1, LIFECYCLE_TASK_LIMIT);
    out += '[';
    bool first_task = true;
    while (TRY(task.step())) {
        out += first_task ? "{\"createdAt\":" : ",{\"createdAt\":";
        first_task = false;
        TRY(put_text(out, task, 0));
        out += ",\"id\":";
        // Used as the parameter of the runs query below, which is finished before the task's
        // statement moves on and the view ends.
        auto task_id = TRY(text_at(task, 1));
        append_json_string(out, task_id);
        out += ",\"prompt\":";
        TRY(put_text(out, task, 2));
        out += ",\"runs\":[";
        {
            // The inner scope ends this statement before the next task prepares the same SQL with
            // its own id.
            auto run = TRY(connection.prepare_cached(RUNS_SQL));
            run.bind(1, task_id);
            bool first_run = true;
            while (TRY(run.step())) {
                if (!first_run)
                    out += ',';
                first_run = false;
                // The callback has to append one complete object without a comma; the separator is
                // written here.
                TRY(run_text(out, run));
            }
        }
        out += "],\"status\":";
        TRY(put_enum<TaskStatus>(out, task, 3, "task status"));
        out += ",\"teamRunId\":";
        TRY(put_optional_text(out, task, 4));
        out += ",\"updatedAt\":";
        TRY(put_text(out, task, 5));
        out += ",\"workspaceId\":";
        TRY(put_text(out, task, 6));
        out += '}';
    }
    out += ']';
    return {};
}

}  // namespace

Result<void, StorageError> append_task_lifecycle_json(Connection& connection, std::string& out)
{
    auto* cache = cache_for(connection);
    // Without a cache every run is written from its rows and no parts are noted.
    if (!cache)
        return put_tasks(out, connection, [&](std::string& text, const Statement& run) {
            return put_run(text, connection, run);
        });

    // Cleared first, so that a failure further down leaves no parts of an unfinished text behind.
    // `source` and `parts` still describe the last text handed back. `out` may by then hold a
    // partial text, which the caller has to discard.
    cache->pending.clear();
    // Null when no text is kept; kept() then returns null as well, so the pointer is not used.
    const std::string* source = cache->source.get();
    TextMap<RunPart> written;
    auto put = [&](std::string& text, const Statement& run) -> Result<void, StorageError> {
        auto run_id = TRY(text_at(run, 0));
        auto start = text.size();
        if (const auto* part = cache->kept(run_id)) {
            text.append(*source, part->offset, part->size);
        } else {
            // A run's row is checked for its task before its text is written.
            TRY(put_run(text, connection, run));
        }
        // Copied and newly written runs are both noted, at their place in the new text. A run that
        // begins when `text` holds 120 bytes and ends at 520 gets offset 120 and size 400, even if
        // it was copied from another offset in the old text.
        written.insert_or_assign(std::string(run_id), RunPart{cache->revision_of(run_id), start, text.size() - start});
        return {};
    };
    auto done = put_tasks(out, connection, put);
    if (!done)
        return done;
    // Runs no longer listed are neither kept nor followed.
    std::erase_if(cache->revisions, [&](const auto& entry) { return !written.contains(entry.first); });
    cache->pending = std::move(written);
    return {};
}

// Expects the very string the last append wrote to, with nothing inserted or removed in front of
// the runs, because the offsets are taken over as they are. The shared pointer keeps the text
// alive for as long as parts refer to it.
void keep_task_lifecycle_text(Connection& connection, std::shared_ptr<const std::string> text)
{
    auto* cache = existing_cache(connection);
    if (!cache || !text)
        return;
    for (const auto& [run_id, part] : cache->pending)
        if (part.offset + part.size > text->size()) {
            cache->forget_parts();
            return;
        }
    cache->source = std::move(text);
    cache->parts = std::move(cache->pending);
    // A moved-from map is valid but may still hold entries, so it is emptied explicitly.
    cache->pending.clear();
}

std::size_t task_lifecycle_text_reserve(Connection& connection)
{
    constexpr std::size_t MINIMUM = 64 * 1024;
    constexpr std::size_t MAXIMUM = std::size_t{512} * 1024 * 1024;
    // The last text plus a quarter leaves room for growth without a new allocation: 1000000 bytes
    // give 1250000.
    if (auto* cache = existing_cache(connection); cache && cache->source)
        return std::max(MINIMUM, cache->source->size() + cache->source->size() / 4);
    auto pages = single_integer(connection, "PRAGMA page_count");
    auto page_size = single_integer(connection, "PRAGMA page_size");
    if (!pages || !page_size || *pages <= 0 || *page_size <= 0)
        return MINIMUM;
    // With no earlier text the size of the database serves as a guide. 1000 pages of 4096 bytes
    // make 4096000, doubled to 8192000; the result is kept between 64 KiB and 512 MiB.
    auto store = static_cast<std::size_t>(*pages) * static_cast<std::size_t>(*page_size);
    return std::clamp(2 * store, MINIMUM, MAXIMUM);
}

Result<std::string, StorageError> task_lifecycle_json(Connection& connection)
{
    std::string out;
    out.reserve(task_lifecycle_text_reserve(connection));
    TRY(append_task_lifecycle_json(connection, out));
    // The text must be finished before it is shared, since the cache refers to it by offsets from
    // now on. The caller gets a copy of its own, so changing it cannot disturb the kept one.
    auto shared = std::make_shared<const std::string>(std::move(out));
    keep_task_lifecycle_text(connection, shared);
    return *shared;
}

std::size_t kept_run_texts(Connection& connection)
{
    auto* cache = existing_cache(connection);
    // Counts the parts of the last text handed back, including any whose run has changed since; it
    // is 0 before the first one and after forget_parts.
    return cache ? cache->parts.size() : 0;
}

}  // namespace qm
