#include "run_records/lifecycle_text.h"

#include "common/json/json_append.h"
#include "common/json/record.h"
#include "common/log.h"
#include "run_records/agent_run_store.h"
#include "run_records/run_rows.h"
#include "run_records/task_store.h"
#include "run_records/verification_store.h"
#include "storage/database.h"

#include <boost/mp11/algorithm.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qm {

namespace {

constexpr const char* CHANGED_FUNCTION = "qm_run_text_changed";
// Called with a run's id, a row's id and whether the row was inserted (1) or
// updated (0), for the run's output chunks and events.
constexpr const char* ROW_FUNCTION = "qm_run_row_changed";

// The tables whose rows make up a run's text, with the column naming the run.
struct RunTable {
    std::string_view table;
    std::string_view run_column;
};
constexpr RunTable RUN_TABLES[] = {{"agent_runs", "id"},
                                   {"run_output", "run_id"},
                                   {"agent_run_events", "run_id"},
                                   {"foundry_verifications", "run_id"},
                                   {"foundry_check_results", "run_id"}};
constexpr int TRIGGER_COUNT = 3 * static_cast<int>(std::size(RUN_TABLES));

}  // namespace

// Named, not anonymous: a plan's parts (declared in the header) hold them.
namespace run_text {

// Lookups by a column's text without making a string of it.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// Where each output chunk and event of a run stands in the run's text, from
// the run's start, by the row's id. Rows are never edited once stored, so
// the run's next text copies those it still lists instead of reading and
// writing them again: a run that streams changes with every write.
struct RowSpan {
    std::size_t offset = 0;
    std::size_t size = 0;
};
using RunRows = TextMap<RowSpan>;

// A run's text in the page's form and the run's revision when it was
// written. Small (it holds no rows), so it is kept as a copy.
struct PagePart {
    std::uint64_t revision = 0;
    std::string text;
};

// A run's part of a text: where it stands and the run's revision when it was
// written; its rows, once the run has changed after it was first written.
struct RunPart {
    std::uint64_t revision = 0;
    std::size_t offset = 0;
    std::size_t size = 0;
    std::shared_ptr<const RunRows> rows;
};

}  // namespace run_text

using run_text::PagePart;
using run_text::RowSpan;
using run_text::RunPart;
using run_text::RunRows;
using run_text::TextHash;
using run_text::TextMap;

// The runs' parts of a planned text, from the text's start, and whether it
// may be kept and shows a run under way.
struct LifecycleTextParts {
    TextMap<RunPart> parts;
    bool keep = false;
    bool live = false;
};

namespace {

// Reached only under the store lock: by the triggers' function during a
// write and by the writer below.
struct RunTextCache {
    std::uint64_t next_revision = 0;
    TextMap<std::uint64_t> revisions;
    // The last text handed back and the runs' parts in it. Its holders keep
    // it: callers that are still sending it let the next text reuse its
    // parts, and once the last lets it go its memory goes back. A small text
    // is also held here, so that a desktop polled in turn is not written
    // afresh each time.
    std::weak_ptr<const std::string> source;
    std::shared_ptr<const std::string> held;
    std::size_t last_size = 0;
    TextMap<RunPart> parts;
    // Each listed run's text in the page's form.
    TextMap<PagePart> page_parts;
    // The store's data version when the parts were checked: another
    // connection's commit changes it, and its writes fire none of our
    // triggers.
    std::int64_t data_version = -1;

    std::uint64_t revision_of(std::string_view run_id) const
    {
        auto found = revisions.find(run_id);
        return found == revisions.end() ? 0 : found->second;
    }
    // The run's part, current or not.
    const RunPart* part_of(std::string_view run_id) const
    {
        auto found = parts.find(run_id);
        return found == parts.end() ? nullptr : &found->second;
    }
    // The run's kept part, when it is still current.
    const RunPart* kept(std::string_view run_id) const
    {
        const auto* part = part_of(run_id);
        return part && part->revision == revision_of(run_id) ? part : nullptr;
    }
    void forget_parts()
    {
        source.reset();
        held.reset();
        parts.clear();
        page_parts.clear();
    }
};

// A run's rows are copied from its last text by their ids: an edited row,
// or one inserted again under an id the text holds, makes the run's rows be
// read afresh.
void note_row_change(sqlite3_context* context, int, sqlite3_value** values)
{
    auto* cache = static_cast<RunTextCache*>(sqlite3_user_data(context));
    const auto* run = sqlite3_value_text(values[0]);
    const auto* row = sqlite3_value_text(values[1]);
    bool inserted = sqlite3_value_int(values[2]) == 1;
    if (run) {
        std::string_view run_id(reinterpret_cast<const char*>(run),
                                static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
        if (auto found = cache->parts.find(run_id); found != cache->parts.end() && found->second.rows) {
            std::string_view row_id(row ? reinterpret_cast<const char*>(row) : "",
                                    row ? static_cast<std::size_t>(sqlite3_value_bytes(values[1])) : 0);
            if (!inserted || !row || found->second.rows->contains(row_id))
                found->second.rows.reset();
        }
    }
    sqlite3_result_null(context);
}

std::mutex caches_mutex;
std::unordered_map<sqlite3*, RunTextCache*> caches;

void note_change(sqlite3_context* context, int, sqlite3_value** values)
{
    auto* cache = static_cast<RunTextCache*>(sqlite3_user_data(context));
    const auto* text = sqlite3_value_text(values[0]);
    if (text) {
        std::string_view run_id(reinterpret_cast<const char*>(text),
                                static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
        auto revision = ++cache->next_revision;
        if (auto found = cache->revisions.find(run_id); found != cache->revisions.end())
            found->second = revision;
        else
            cache->revisions.emplace(std::string(run_id), revision);
    }
    sqlite3_result_null(context);
}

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
    for (const auto& [table, column] : RUN_TABLES) {
        auto head = "CREATE TEMP TRIGGER IF NOT EXISTS qm_run_text_" + std::string(table);
        auto call = [&](std::string_view row) {
            return "SELECT " + std::string(CHANGED_FUNCTION) + "(" + std::string(row) + "." + std::string(column) +
                   ");";
        };
        auto rows = [&](std::string_view row, std::string_view inserted) {
            if (table != "run_output" && table != "agent_run_events")
                return std::string();
            return "SELECT " + std::string(ROW_FUNCTION) + "(" + std::string(row) + ".run_id, " + std::string(row) +
                   ".id, " + std::string(inserted) + ");";
        };
        auto on = " ON main." + std::string(table) + " BEGIN ";
        sql += head + "_insert AFTER INSERT" + on + call("new") + rows("new", "1") + " END;";
        sql += head + "_update AFTER UPDATE" + on + call("old") + call("new") + rows("old", "0") + rows("new", "0") +
               " END;";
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
        // The connection owns the cache from here on: it goes with the
        // function, and SQLite frees it when the function is refused too.
        cache = new RunTextCache();
        int rc = sqlite3_create_function_v2(handle, CHANGED_FUNCTION, 1, SQLITE_UTF8, cache, note_change, nullptr,
                                            nullptr, forget_cache);
        if (rc != SQLITE_OK) {
            log::warnf("run texts are not kept: the change function was refused ({})", rc);
            return nullptr;
        }
        rc = sqlite3_create_function_v2(handle, ROW_FUNCTION, 3, SQLITE_UTF8, cache, note_row_change, nullptr, nullptr,
                                        nullptr);
        if (rc != SQLITE_OK) {
            log::warnf("run texts are not kept: the row change function was refused ({})", rc);
            return nullptr;
        }
        std::lock_guard lock(caches_mutex);
        caches[handle] = cache;
    }
    auto present = single_integer(connection,
                                  "SELECT count(*) FROM sqlite_temp_master WHERE type = 'trigger' AND name LIKE "
                                  "'qm\\_run\\_text\\_%' ESCAPE '\\'");
    auto data_version = single_integer(connection, "PRAGMA data_version");
    if (!present || !data_version) {
        log::warnf("run texts are not kept: {}", (!present ? present.error() : data_version.error()).message());
        cache->forget_parts();
        return nullptr;
    }
    if (*data_version != cache->data_version) {
        cache->forget_parts();
        cache->data_version = *data_version;
    }
    if (*present == TRIGGER_COUNT)
        return cache;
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
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return tl::unexpected(row.text(column).error());
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

void put_integer(std::string& out, std::int64_t number)
{
    char buffer[24];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, number);
    out.append(buffer, end);
}

template <class E>
Result<void, StorageError> put_enum(std::string& out, std::string_view text, std::string_view what)
{
    for (const auto& name : wire_names<E>())
        if (name == text) {
            append_json_string(out, text);
            return {};
        }
    return tl::unexpected(storage_access_error("unknown " + std::string(what) + " `" + std::string(text) + "`"));
}

// How a column is written: its JSON form and the checks its value passes.
enum class Form : std::uint8_t {
    text,
    optional_text,
    integer,
    optional_integer,
    flag,
    agent,
    run_status,
    task_status,
    stream,
    event_kind,
    verification_status,
    payload,
};

// One member of a record: its key with the punctuation before it, and the
// column it comes from.
struct Field {
    std::string_view key;
    int column;
    Form form;
};

Result<void, StorageError> put_field(std::string& out, const Statement& row, const Field& field)
{
    out += field.key;
    const auto column = field.column;
    switch (field.form) {
    case Form::optional_text:
    case Form::optional_integer:
        if (row.is_null(column)) {
            out += "null";
            return {};
        }
        break;
    case Form::integer: put_integer(out, TRY(row.int64(column))); return {};
    case Form::flag: out += TRY(row.int64(column)) != 0 ? "true" : "false"; return {};
    default: break;
    }
    if (field.form == Form::optional_integer) {
        put_integer(out, TRY(row.int64(column)));
        return {};
    }
    auto text = TRY(text_at(row, column));
    switch (field.form) {
    case Form::agent: return put_enum<AgentKind>(out, text, "agent");
    case Form::run_status: return put_enum<AgentRunStatus>(out, text, "run status");
    case Form::task_status: return put_enum<TaskStatus>(out, text, "task status");
    case Form::stream: return put_enum<RunOutputStream>(out, text, "output stream");
    case Form::event_kind: return put_enum<CanonicalEventKind>(out, text, "event kind");
    case Form::verification_status: return put_enum<VerificationStatus>(out, text, "status");
    case Form::payload:
        if (!append_json_object_text(out, text))
            return tl::unexpected(storage_access_error("event payload is not a JSON object"));
        return {};
    default: append_json_string(out, text); return {};
    }
}

template <std::size_t N>
Result<void, StorageError> put_fields(std::string& out, const Statement& row, const Field (&fields)[N])
{
    for (const auto& field : fields)
        TRY(put_field(out, row, field));
    return {};
}

// Every row of `row` as an object of `fields`, comma-separated.
template <std::size_t N>
Result<bool, StorageError> put_objects(std::string& out, Statement& row, const Field (&fields)[N])
{
    bool any = false;
    while (TRY(row.step())) {
        if (any)
            out += ',';
        any = true;
        TRY(put_fields(out, row, fields));
        out += '}';
    }
    return any;
}

// The statements, with the records' members in their JSON order. The
// newest rows of a run are those from the sequence of its Nth newest on,
// read in ascending order along the (run_id, sequence) index.
constexpr const char* TASKS_SQL = "SELECT " QM_TASK_COLUMNS " FROM tasks ORDER BY created_at DESC LIMIT ?";
constexpr Field TASK_HEAD[] = {{"{\"createdAt\":", 0, Form::text},
                               {",\"id\":", 1, Form::text},
                               {",\"prompt\":", 2, Form::text}};
constexpr Field TASK_TAIL[] = {{"],\"status\":", 3, Form::task_status},
                               {",\"teamRunId\":", 4, Form::optional_text},
                               {",\"updatedAt\":", 5, Form::text},
                               {",\"workspaceId\":", 6, Form::text}};

constexpr int RUN_STATUS_COLUMN = 3;
constexpr const char* RUNS_SQL = "SELECT " QM_AGENT_RUN_COLUMNS " FROM agent_runs WHERE task_id = ? ORDER BY rowid ASC";
constexpr Field RUN_HEAD[] = {{"{\"agent\":", 2, Form::agent},
                              {",\"appliedAt\":", 7, Form::optional_text},
                              {",\"baseCommit\":", 6, Form::text},
                              {",\"branchName\":", 4, Form::text},
                              {",\"cleanedAt\":", 8, Form::optional_text},
                              {",\"exitCode\":", 15, Form::optional_integer},
                              {",\"finishedAt\":", 17, Form::optional_text},
                              {",\"id\":", 0, Form::text},
                              {",\"effort\":", 11, Form::optional_text},
                              {",\"model\":", 9, Form::optional_text},
                              {",\"providerId\":", 10, Form::optional_text},
                              {",\"needsInput\":", 13, Form::flag}};
// The page's form writes the run's stored figures between the two.
constexpr Field RUN_MIDDLE_HEAD[] = {{",\"pid\":", 14, Form::optional_integer},
                                     {",\"startedAt\":", 16, Form::optional_text},
                                     {",\"status\":", RUN_STATUS_COLUMN, Form::run_status}};
constexpr Field RUN_MIDDLE_TAIL[] = {{",\"taskId\":", 1, Form::text}, {",\"unread\":", 12, Form::flag}};
constexpr Field RUN_TAIL[] = {{",\"worktreePath\":", 5, Form::text}};

// A run whose monitor may be storing rows now.
bool is_under_way(std::string_view status)
{
    return status == "queued" || status == "preparing" || status == "running";
}

constexpr const char* OUTPUT_SQL =
    "SELECT id, occurred_at, sequence, stream, text FROM run_output WHERE run_id = ?1 AND sequence >= "
    "IFNULL((SELECT sequence FROM run_output WHERE run_id = ?1 ORDER BY sequence DESC LIMIT 1 OFFSET ?2), "
    "-9223372036854775807 - 1) ORDER BY sequence ASC";
constexpr Field CHUNK[] = {{"{\"id\":", 0, Form::text},
                           {",\"occurredAt\":", 1, Form::text},
                           {",\"sequence\":", 2, Form::integer},
                           {",\"stream\":", 3, Form::stream},
                           {",\"text\":", 4, Form::text}};

// The same rows' ids, and one row by its id.
constexpr const char* OUTPUT_IDS_SQL =
    "SELECT id FROM run_output WHERE run_id = ?1 AND sequence >= "
    "IFNULL((SELECT sequence FROM run_output WHERE run_id = ?1 ORDER BY sequence DESC LIMIT 1 OFFSET ?2), "
    "-9223372036854775807 - 1) ORDER BY sequence ASC";
constexpr const char* OUTPUT_ROW_SQL = "SELECT id, occurred_at, sequence, stream, text FROM run_output WHERE id = ?";

constexpr const char* EVENTS_SQL =
    "SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json "
    "FROM agent_run_events WHERE run_id = ?1 AND sequence >= IFNULL((SELECT sequence FROM agent_run_events "
    "WHERE run_id = ?1 ORDER BY sequence DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1) ORDER BY sequence ASC";
constexpr const char* EVENT_IDS_SQL =
    "SELECT id FROM agent_run_events WHERE run_id = ?1 AND sequence >= IFNULL((SELECT sequence FROM "
    "agent_run_events WHERE run_id = ?1 ORDER BY sequence DESC LIMIT 1 OFFSET ?2), -9223372036854775807 - 1) "
    "ORDER BY sequence ASC";
constexpr const char* EVENT_ROW_SQL =
    "SELECT id, run_id, sequence, occurred_at, kind, item_id, turn_id, role, title, text, status, payload_json "
    "FROM agent_run_events WHERE id = ?";
constexpr Field EVENT[] = {{"{\"id\":", 0, Form::text},
                           {",\"itemId\":", 5, Form::optional_text},
                           {",\"kind\":", 4, Form::event_kind},
                           {",\"occurredAt\":", 3, Form::text},
                           {",\"payload\":", 11, Form::payload},
                           {",\"role\":", 7, Form::optional_text},
                           {",\"runId\":", 1, Form::text},
                           {",\"sequence\":", 2, Form::integer},
                           {",\"status\":", 10, Form::optional_text},
                           {",\"text\":", 9, Form::optional_text},
                           {",\"title\":", 8, Form::optional_text},
                           {",\"turnId\":", 6, Form::optional_text}};

constexpr const char* VERIFICATION_SQL =
    "SELECT status, fingerprint, started_at, finished_at, run_id FROM foundry_verifications WHERE run_id = ?";
constexpr Field VERIFICATION_TAIL[] = {{"],\"finishedAt\":", 3, Form::optional_text},
                                       {",\"fingerprint\":", 1, Form::text},
                                       {",\"runId\":", 4, Form::text},
                                       {",\"startedAt\":", 2, Form::optional_text},
                                       {",\"status\":", 0, Form::verification_status}};

constexpr const char* CHECKS_SQL = "SELECT check_id, label, command, required, status, started_at, finished_at, "
                                   "exit_code, duration_ms, output FROM foundry_check_results WHERE run_id = ? "
                                   "ORDER BY rowid ASC";
constexpr Field CHECK[] = {{"{\"id\":", 0, Form::text},
                           {",\"label\":", 1, Form::text},
                           {",\"command\":", 2, Form::text},
                           {",\"required\":", 3, Form::flag},
                           {",\"status\":", 4, Form::verification_status},
                           {",\"durationMs\":", 8, Form::optional_integer},
                           {",\"exitCode\":", 7, Form::optional_integer},
                           {",\"finishedAt\":", 6, Form::optional_text},
                           {",\"output\":", 9, Form::text},
                           {",\"startedAt\":", 5, Form::optional_text}};

// One kind of a run's rows: its newest rows, their ids, one row by its id.
struct RowStatements {
    const char* rows;
    const char* ids;
    const char* one;
};
constexpr RowStatements OUTPUT_ROWS{OUTPUT_SQL, OUTPUT_IDS_SQL, OUTPUT_ROW_SQL};
constexpr RowStatements EVENT_ROWS{EVENTS_SQL, EVENT_IDS_SQL, EVENT_ROW_SQL};

// A run's text as it was last written, and where its rows stand in it.
struct EarlierRun {
    std::string_view text;
    const RunRows* rows = nullptr;
};

// The run's newest `limit` rows as a list, comma-separated; false when it
// has none. Rows the earlier text holds are copied from it; each row's place
// (from `run_start`) goes into `written` when given.
template <std::size_t N>
Result<bool, StorageError> put_rows(std::string& out, Connection& connection, const RowStatements& sql,
                                    std::string_view run_id, int limit, const Field (&fields)[N],
                                    const EarlierRun* earlier, RunRows* written, std::size_t run_start)
{
    bool any = false;
    auto begin_row = [&] {
        if (any)
            out += ',';
        any = true;
        return out.size();
    };
    auto end_row = [&](std::string_view id, std::size_t start) {
        if (written)
            written->insert_or_assign(std::string(id), RowSpan{start - run_start, out.size() - start});
    };
    if (!earlier) {
        auto row = TRY(connection.prepare_cached(sql.rows));
        row.bind(1, run_id).bind(2, limit - 1);
        while (TRY(row.step())) {
            auto start = begin_row();
            TRY(put_fields(out, row, fields));
            out += '}';
            end_row(TRY(text_at(row, 0)), start);
        }
        return any;
    }
    auto ids = TRY(connection.prepare_cached(sql.ids));
    ids.bind(1, run_id).bind(2, limit - 1);
    while (TRY(ids.step())) {
        auto id = TRY(text_at(ids, 0));
        auto start = begin_row();
        if (auto found = earlier->rows->find(id);
            found != earlier->rows->end() && found->second.offset + found->second.size <= earlier->text.size()) {
            out.append(earlier->text.substr(found->second.offset, found->second.size));
        } else {
            auto row = TRY(connection.prepare_cached(sql.one));
            row.bind(1, id);
            if (!TRY(row.step()))
                return tl::unexpected(storage_access_error("a listed row of run " + std::string(run_id) + " is gone"));
            TRY(put_fields(out, row, fields));
            out += '}';
        }
        end_row(id, start);
    }
    return any;
}

Result<void, StorageError> put_verification(std::string& out, Connection& connection, std::string_view run_id)
{
    auto verification = TRY(connection.prepare_cached(VERIFICATION_SQL));
    verification.bind(1, run_id);
    if (!TRY(verification.step())) {
        out += "null";
        return {};
    }
    out += "{\"checks\":[";
    {
        auto checks = TRY(connection.prepare_cached(CHECKS_SQL));
        checks.bind(1, run_id);
        TRY(put_objects(out, checks, CHECK));
    }
    TRY(put_fields(out, verification, VERIFICATION_TAIL));
    out += '}';
    return {};
}

// A run's members from its task's id on.
Result<void, StorageError> put_run_end(std::string& out, Connection& connection, const Statement& run,
                                       std::string_view run_id)
{
    TRY(put_fields(out, run, RUN_MIDDLE_TAIL));
    out += ",\"verification\":";
    TRY(put_verification(out, connection, run_id));
    TRY(put_fields(out, run, RUN_TAIL));
    out += '}';
    return {};
}

// One run from its row of RUNS_SQL and its own rows, copying those that its
// earlier text holds; its rows' places go into `written` when given.
Result<void, StorageError> put_run(std::string& out, Connection& connection, const Statement& run,
                                   const EarlierRun* earlier = nullptr, RunRows* written = nullptr)
{
    auto run_id = TRY(text_at(run, 0));
    auto run_start = out.size();
    TRY(put_fields(out, run, RUN_HEAD));
    // The events are left out when the run has none.
    auto events_start = out.size();
    out += ",\"events\":[";
    if (TRY(put_rows(out, connection, EVENT_ROWS, run_id, LIFECYCLE_EVENTS_PER_RUN, EVENT, earlier, written,
                     run_start)))
        out += ']';
    else
        out.resize(events_start);
    out += ",\"output\":[";
    TRY(put_rows(out, connection, OUTPUT_ROWS, run_id, LIFECYCLE_OUTPUT_PER_RUN, CHUNK, earlier, written, run_start));
    out += ']';
    TRY(put_fields(out, run, RUN_MIDDLE_HEAD));
    return put_run_end(out, connection, run, run_id);
}

// One run as the page's form writes it, through its record: no rows, their
// stored figures.
Result<void, StorageError> put_page_run(std::string& out, Connection& connection, const Statement& run,
                                        const StoredRunRows& stored)
{
    auto record = TRY(map_agent_run_row(run));
    record.verification = TRY(load_verification(connection, record.id));
    append_json_text(out, record::write(page_form_of(std::move(record), stored)));
    return {};
}

Result<void, StorageError> put_page_run(std::string& out, Connection& connection, const Statement& run)
{
    return put_page_run(out, connection, run, TRY(stored_run_rows(connection, TRY(text_at(run, 0)))));
}

// Every listed task is written.
constexpr auto EVERY_TASK = [](std::string_view) { return true; };

// Writes the `task_limit` newest tasks; `run_text` writes one run from its
// row. `listed` is told each listed task's id and says whether to write it.
template <class RunText, class Listed = decltype(EVERY_TASK)>
Result<void, StorageError> put_tasks(std::string& out, Connection& connection, RunText run_text,
                                     Listed listed = EVERY_TASK, int task_limit = LIFECYCLE_TASK_LIMIT)
{
    auto task = TRY(connection.prepare_cached(TASKS_SQL));
    task.bind(1, task_limit);
    out += '[';
    bool first_task = true;
    while (TRY(task.step())) {
        if (!listed(TRY(text_at(task, 1))))
            continue;
        if (!first_task)
            out += ',';
        first_task = false;
        TRY(put_fields(out, task, TASK_HEAD));
        out += ",\"runs\":[";
        {
            auto run = TRY(connection.prepare_cached(RUNS_SQL));
            run.bind(1, TRY(text_at(task, 1)));
            bool first_run = true;
            while (TRY(run.step())) {
                if (!first_run)
                    out += ',';
                first_run = false;
                TRY(run_text(out, run));
            }
        }
        TRY(put_fields(out, task, TASK_TAIL));
        out += '}';
    }
    out += ']';
    return {};
}

// Room to reserve for the next text's changed runs: a little over the last
// text's size, or before there is one, twice the store's size (at most
// 512 MiB). Reserved pages cost no memory until they are written, and a
// buffer that never has to grow is never copied into fresh pages under the
// store lock.
std::size_t text_reserve(Connection& connection)
{
    constexpr std::size_t MINIMUM = 64 * 1024;
    constexpr std::size_t MAXIMUM = std::size_t{512} * 1024 * 1024;
    if (auto* cache = existing_cache(connection); cache && cache->last_size > 0)
        return std::max(MINIMUM, cache->last_size + cache->last_size / 4);
    auto pages = single_integer(connection, "PRAGMA page_count");
    auto page_size = single_integer(connection, "PRAGMA page_size");
    if (!pages || !page_size || *pages <= 0 || *page_size <= 0)
        return MINIMUM;
    auto store = static_cast<std::size_t>(*pages) * static_cast<std::size_t>(*page_size);
    return std::clamp(2 * store, MINIMUM, MAXIMUM);
}

}  // namespace

LifecycleTextPlan::LifecycleTextPlan() = default;
LifecycleTextPlan::LifecycleTextPlan(LifecycleTextPlan&&) noexcept = default;
LifecycleTextPlan& LifecycleTextPlan::operator=(LifecycleTextPlan&&) noexcept = default;
LifecycleTextPlan::~LifecycleTextPlan() = default;

std::size_t LifecycleTextPlan::size() const
{
    std::size_t size = fresh.size();
    for (const auto& insert : inserts)
        size += insert.size;
    return size;
}

void LifecycleTextPlan::append_to(std::string& out) const
{
    std::size_t written = 0;
    for (const auto& insert : inserts) {
        out.append(fresh, written, insert.at - written);
        out.append(*source, insert.offset, insert.size);
        written = insert.at;
    }
    out.append(fresh, written);
}

Result<LifecycleTextPlan, StorageError> plan_task_lifecycle_json(Connection& connection)
{
    LifecycleTextPlan plan;
    plan.parts = std::make_unique<LifecycleTextParts>();
    plan.fresh.reserve(text_reserve(connection));
    auto* cache = cache_for(connection);
    if (!cache) {
        TRY(put_tasks(plan.fresh, connection,
                      [&](std::string& text, const Statement& run) { return put_run(text, connection, run); }));
        return plan;
    }

    // Text written inside a transaction may show rows that a rollback takes
    // back without firing a trigger: it is not kept.
    plan.parts->keep = sqlite3_get_autocommit(connection.handle()) != 0;
    // Held until the kept parts are copied out of it.
    plan.source = cache->source.lock();
    if (!plan.source)
        cache->parts.clear();
    const auto& source = plan.source;
    auto& written = plan.parts->parts;
    // The bytes of kept parts that go before the end of `fresh`.
    std::size_t inserted = 0;
    auto put = [&](std::string& text, const Statement& run) -> Result<void, StorageError> {
        auto run_id = TRY(text_at(run, 0));
        plan.parts->live = plan.parts->live || is_under_way(TRY(text_at(run, RUN_STATUS_COLUMN)));
        auto start = text.size() + inserted;
        const auto* part = source ? cache->part_of(run_id) : nullptr;
        std::shared_ptr<const RunRows> rows;
        std::size_t size = 0;
        if (part && part->revision == cache->revision_of(run_id)) {
            plan.inserts.push_back({text.size(), part->offset, part->size});
            inserted += part->size;
            size = part->size;
            rows = part->rows;
        } else if (part) {
            // A run that changes once tends to change again (it is
            // running): its rows' places are kept from now on.
            std::optional<EarlierRun> earlier;
            if (part->rows && part->offset + part->size <= source->size())
                earlier = EarlierRun{std::string_view(*source).substr(part->offset, part->size), part->rows.get()};
            auto places = std::make_shared<RunRows>();
            auto at = text.size();
            TRY(put_run(text, connection, run, earlier ? &*earlier : nullptr, places.get()));
            size = text.size() - at;
            rows = std::move(places);
        } else {
            auto at = text.size();
            TRY(put_run(text, connection, run));
            size = text.size() - at;
        }
        written.insert_or_assign(std::string(run_id),
                                 RunPart{cache->revision_of(run_id), start, size, std::move(rows)});
        return {};
    };
    TRY(put_tasks(plan.fresh, connection, put));
    // Runs no longer listed are neither kept nor followed.
    if (plan.parts->keep)
        std::erase_if(cache->revisions, [&](const auto& entry) { return !written.contains(entry.first); });
    return plan;
}

std::shared_ptr<const std::string> keep_task_lifecycle_text(Connection& connection, LifecycleTextPlan&& plan,
                                                            std::shared_ptr<const std::string> text, std::size_t at)
{
    auto* cache = existing_cache(connection);
    if (!cache || !text || !plan.parts || !plan.parts->keep)
        return nullptr;
    auto& parts = plan.parts->parts;
    for (auto& [run_id, part] : parts) {
        part.offset += at;
        if (part.offset + part.size > text->size()) {
            auto earlier = std::move(cache->held);
            cache->forget_parts();
            return earlier;
        }
        // A write since the plan was made changed the run: its part is not
        // reused, and its rows may have been edited too.
        if (part.revision != cache->revision_of(run_id))
            part.rows.reset();
    }
    auto earlier = std::move(cache->held);
    cache->last_size = text->size();
    // While a run is under way its monitor waits for the store lock: a held
    // text lets the next one copy the kept parts without reading them again.
    // Once no run is under way, a large text goes with its last caller.
    cache->held = text->size() <= HELD_LIFECYCLE_TEXT_BYTES || plan.parts->live ? text : nullptr;
    cache->source = std::move(text);
    cache->parts = std::move(parts);
    return earlier;
}

Result<std::string, StorageError> task_lifecycle_json(Connection& connection)
{
    auto plan = TRY(plan_task_lifecycle_json(connection));
    std::string out;
    out.reserve(plan.size());
    plan.append_to(out);
    auto shared = std::make_shared<const std::string>(std::move(out));
    // The text held before goes with the caller's lock: this one is small
    // or written for a test.
    auto earlier = keep_task_lifecycle_text(connection, std::move(plan), shared, 0);
    return *shared;
}

namespace {

// A run's page text as a reading connection wrote it, with what it was
// written from: the mark of the run's task (raised in the same transaction
// as any change of the task's runs, their verifications and checks) and the
// run's stored figures, the only part of the text that changes apart from
// those rows. Both are read in the reading's own transaction, so a kept
// text is reused only while it shows what that transaction sees.
struct ReaderPagePart {
    std::int64_t task_mark = 0;
    StoredRunRows stored;
    std::string text;
};

bool same_figures(const StoredRunRows& a, const StoredRunRows& b)
{
    return a.event_count == b.event_count && a.last_event_sequence == b.last_event_sequence &&
           a.last_output_sequence == b.last_output_sequence && a.output_count == b.output_count;
}

// Each reading connection's page texts, reached only by the holder of that
// connection. A reader refuses the triggers the writer's cache needs, and
// needs none: what it reads is checked against the marks.
struct ReaderPageParts {
    TextMap<ReaderPagePart> parts;
};

constexpr const char* READER_PARTS_FUNCTION = "qm_reader_page_parts";

std::mutex reader_parts_mutex;
std::unordered_map<sqlite3*, ReaderPageParts*> reader_parts;

void forget_reader_parts(void* data)
{
    auto* parts = static_cast<ReaderPageParts*>(data);
    {
        std::lock_guard lock(reader_parts_mutex);
        std::erase_if(reader_parts, [&](const auto& entry) { return entry.second == parts; });
    }
    delete parts;
}

void unused_function(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

// The reading connection's kept texts, made with it and gone with it (its
// function's destructor frees them); none when they could not be made.
ReaderPageParts* reader_parts_for(Connection& connection)
{
    sqlite3* handle = connection.handle();
    {
        std::lock_guard lock(reader_parts_mutex);
        if (auto found = reader_parts.find(handle); found != reader_parts.end())
            return found->second;
    }
    auto* parts = new ReaderPageParts();
    int rc = sqlite3_create_function_v2(handle, READER_PARTS_FUNCTION, 0, SQLITE_UTF8, parts, unused_function, nullptr,
                                        nullptr, forget_reader_parts);
    if (rc != SQLITE_OK) {
        log::warnf("page run texts are not kept on a reader: its function was refused ({})", rc);
        return nullptr;
    }
    std::lock_guard lock(reader_parts_mutex);
    reader_parts[handle] = parts;
    return parts;
}

bool is_reading_connection(Connection& connection)
{
    auto only = single_integer(connection, "PRAGMA query_only");
    return only && *only != 0;
}

Result<std::optional<std::int64_t>, StorageError> task_mark(Connection& connection, std::string_view task_id)
{
    auto mark = TRY(connection.prepare_cached("SELECT revision FROM snapshot_task_revisions WHERE task_id = ?"));
    mark.bind(1, task_id);
    if (!TRY(mark.step()))
        return std::nullopt;
    return TRY(mark.int64(0));
}

// page_json on a reading connection, inside its read transaction.
template <class Listed>
Result<std::string, StorageError> reader_page_json(Connection& connection, ReaderPageParts& kept, Listed listed,
                                                   bool every_task)
{
    std::string out;
    TextMap<ReaderPagePart> written;
    auto put = [&](std::string& text, const Statement& run) -> Result<void, StorageError> {
        auto run_id = TRY(text_at(run, 0));
        auto stored = TRY(stored_run_rows(connection, run_id));
        auto mark = TRY(task_mark(connection, TRY(text_at(run, 1))));
        auto found = kept.parts.find(run_id);
        if (mark && found != kept.parts.end() && found->second.task_mark == *mark &&
            same_figures(found->second.stored, stored)) {
            text += found->second.text;
            if (every_task)
                written.insert(kept.parts.extract(found));
            return {};
        }
        auto at = text.size();
        TRY(put_page_run(text, connection, run, stored));
        if (mark)
            written.insert_or_assign(std::string(run_id), ReaderPagePart{*mark, stored, text.substr(at)});
        return {};
    };
    TRY(put_tasks(out, connection, put, listed));
    if (every_task) {
        kept.parts = std::move(written);
    } else {
        for (auto& [run_id, part] : written)
            kept.parts.insert_or_assign(run_id, std::move(part));
    }
    return out;
}

// The page's form of the listed tasks that `listed` lets through. Each run's
// text is kept until a write touches the run; a walk of every task also lets
// go of those of runs no longer listed.
template <class Listed>
Result<std::string, StorageError> page_json(Connection& connection, Listed listed, bool every_task)
{
    std::string out;
    if (is_reading_connection(connection)) {
        if (auto* kept = reader_parts_for(connection))
            return reader_page_json(connection, *kept, listed, every_task);
        TRY(put_tasks(
            out, connection,
            [&](std::string& text, const Statement& run) { return put_page_run(text, connection, run); }, listed));
        return out;
    }
    auto* cache = cache_for(connection);
    if (!cache) {
        TRY(put_tasks(
            out, connection,
            [&](std::string& text, const Statement& run) { return put_page_run(text, connection, run); }, listed));
        return out;
    }
    // As for the whole form: what a transaction shows may be rolled back
    // without a trigger firing.
    bool keep = sqlite3_get_autocommit(connection.handle()) != 0;
    TextMap<PagePart> written;
    auto put = [&](std::string& text, const Statement& run) -> Result<void, StorageError> {
        auto run_id = TRY(text_at(run, 0));
        auto revision = cache->revision_of(run_id);
        if (auto found = cache->page_parts.find(run_id);
            found != cache->page_parts.end() && found->second.revision == revision) {
            text += found->second.text;
            // Moved, not copied: the parts of this call replace the cache.
            if (keep && every_task)
                written.insert(cache->page_parts.extract(found));
            return {};
        }
        auto at = text.size();
        TRY(put_page_run(text, connection, run));
        if (keep)
            written.insert_or_assign(std::string(run_id), PagePart{revision, text.substr(at)});
        return {};
    };
    TRY(put_tasks(out, connection, put, listed));
    if (keep && every_task) {
        cache->page_parts = std::move(written);
    } else if (keep) {
        for (auto& [run_id, part] : written)
            cache->page_parts.insert_or_assign(run_id, std::move(part));
    }
    return out;
}

}  // namespace

Result<std::string, StorageError> task_lifecycle_page_json(Connection& connection)
{
    return page_json(connection, EVERY_TASK, true);
}

Result<PageTaskChanges, StorageError> task_lifecycle_page_changes_json(Connection& connection,
                                                                       const std::vector<std::string>& changed)
{
    std::unordered_set<std::string_view> wanted(changed.begin(), changed.end());
    PageTaskChanges answer;
    answer.task_ids = "[";
    auto listed = [&](std::string_view id) {
        if (answer.task_ids.size() > 1)
            answer.task_ids += ',';
        append_json_string(answer.task_ids, id);
        return wanted.contains(id);
    };
    answer.changed_tasks = TRY(page_json(connection, listed, false));
    answer.task_ids += ']';
    return answer;
}

namespace {

// The tasks in the order TASKS_SQL lists them (the index on created_at keeps
// ties in rowid order), each with its runs in the order they were made. That
// index and the runs' index on their task give the rows in this order, so
// nothing is sorted: the rows come as they are stepped, and the reader stops
// after the newest tasks it wants, whatever the store holds.
constexpr const char* GLANCES_SQL =
    "SELECT t.id, t.prompt, t.status, t.team_run_id, t.updated_at, t.workspace_id, r.id, r.agent, r.model, "
    "r.needs_input, r.status, v.status FROM tasks t LEFT JOIN agent_runs r ON r.task_id = t.id "
    "LEFT JOIN foundry_verifications v ON v.run_id = r.id ORDER BY t.created_at DESC, t.rowid, r.rowid";

Result<std::string, StorageError> text_of(const Statement& row, int column)
{
    return std::string(TRY(text_at(row, column)));
}

Result<std::optional<std::string>, StorageError> optional_text_of(const Statement& row, int column)
{
    if (row.is_null(column))
        return std::nullopt;
    return TRY(text_of(row, column));
}

// The stored name when the records know it, as put_enum checks it.
template <class E>
Result<std::string, StorageError> enum_name(const Statement& row, int column, std::string_view what)
{
    auto text = TRY(text_at(row, column));
    const auto& names = wire_names<E>();
    if (std::find(names.begin(), names.end(), text) == names.end())
        return tl::unexpected(storage_access_error("unknown " + std::string(what) + " `" + std::string(text) + "`"));
    return std::string(text);
}

Result<TaskGlance, StorageError> glance_task(const Statement& row)
{
    TaskGlance task;
    task.id = TRY(text_of(row, 0));
    task.prompt = TRY(text_of(row, 1));
    task.status = TRY(enum_name<TaskStatus>(row, 2, "task status"));
    task.team_run_id = TRY(optional_text_of(row, 3));
    task.updated_at = TRY(text_of(row, 4));
    task.workspace_id = TRY(text_of(row, 5));
    return task;
}

Result<RunGlance, StorageError> glance_run(const Statement& row)
{
    RunGlance run;
    run.agent = TRY(enum_name<AgentKind>(row, 7, "agent"));
    run.id = TRY(text_of(row, 6));
    run.model = TRY(optional_text_of(row, 8));
    run.needs_input = TRY(row.int64(9)) != 0;
    run.status = TRY(enum_name<AgentRunStatus>(row, 10, "run status"));
    if (!row.is_null(11))
        run.verification_status = TRY(enum_name<VerificationStatus>(row, 11, "status"));
    return run;
}

}  // namespace

Result<std::vector<TaskGlance>, StorageError> newest_task_glances(Connection& connection, int task_limit)
{
    std::vector<TaskGlance> tasks;
    if (task_limit <= 0)
        return tasks;
    const auto limit = static_cast<std::size_t>(task_limit);
    tasks.reserve(std::min<std::size_t>(limit, 256));
    auto row = TRY(connection.prepare_cached(GLANCES_SQL));
    while (TRY(row.step())) {
        if (tasks.empty() || TRY(text_at(row, 0)) != tasks.back().id) {
            if (tasks.size() == limit)
                break;
            tasks.push_back(TRY(glance_task(row)));
        }
        if (!row.is_null(6))
            tasks.back().runs.push_back(TRY(glance_run(row)));
    }
    return tasks;
}

Result<TaskRunCounts, StorageError> task_run_counts(Connection& connection)
{
    // Only the runs that count are read (through the index of live runs,
    // whose condition the filter repeats word for word), each kept when fewer
    // tasks than the limit are newer than its own: the cost is that of the
    // runs under way, not of the store.
    auto counts = TRY(connection.prepare_cached(
        "SELECT COALESCE(SUM(r.status IN ('running', 'queued', 'preparing')), 0), "
        "COALESCE(SUM(r.needs_input != 0), 0) FROM agent_runs r JOIN tasks t ON t.id = r.task_id "
        "WHERE (r.status IN ('running', 'queued', 'preparing') OR r.needs_input != 0) AND "
        "(SELECT COUNT(*) FROM (SELECT 1 FROM tasks n WHERE n.created_at > t.created_at LIMIT ?)) < ?"));
    counts.bind(1, LIFECYCLE_TASK_LIMIT).bind(2, LIFECYCLE_TASK_LIMIT);
    TaskRunCounts out;
    if (TRY(counts.step())) {
        out.active = TRY(counts.int64(0));
        out.needs_input = TRY(counts.int64(1));
    }
    return out;
}

std::size_t kept_run_texts(Connection& connection)
{
    auto* cache = existing_cache(connection);
    return cache && !cache->source.expired() ? cache->parts.size() : 0;
}

std::size_t kept_run_rows(Connection& connection)
{
    auto* cache = existing_cache(connection);
    if (!cache || cache->source.expired())
        return 0;
    return static_cast<std::size_t>(std::count_if(cache->parts.begin(), cache->parts.end(),
                                                  [](const auto& entry) { return entry.second.rows != nullptr; }));
}

}  // namespace qm
