#include "run_records/lifecycle_text.h"

#include "common/json/json_text.h"
#include "common/json/json_append.h"
#include "common/json/record.h"
#include "common/log.h"
#include "storage/database.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qm {

namespace {

constexpr const char* CHANGED_FUNCTION = "qm_run_text_changed";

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

struct KeptText {
    std::uint64_t revision = 0;
    std::string text;
};

// Reached only under the store lock: by the triggers' function during a
// write and by the writer below.
struct RunTextCache {
    std::uint64_t next_revision = 0;
    std::unordered_map<std::string, std::uint64_t> revisions;
    std::unordered_map<std::string, KeptText> texts;
    // The store's data version when the texts were checked: another
    // connection's commit changes it, and its writes fire none of our
    // triggers.
    std::int64_t data_version = -1;

    std::uint64_t revision_of(const std::string& run_id) const
    {
        auto found = revisions.find(run_id);
        return found == revisions.end() ? 0 : found->second;
    }
};

std::mutex caches_mutex;
std::unordered_map<sqlite3*, RunTextCache*> caches;

void note_change(sqlite3_context* context, int, sqlite3_value** values)
{
    auto* cache = static_cast<RunTextCache*>(sqlite3_user_data(context));
    const auto* text = sqlite3_value_text(values[0]);
    if (text) {
        std::string run_id(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(values[0])));
        cache->revisions[std::move(run_id)] = ++cache->next_revision;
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
        auto on = " ON main." + std::string(table) + " BEGIN ";
        sql += head + "_insert AFTER INSERT" + on + call("new") + " END;";
        sql += head + "_update AFTER UPDATE" + on + call("old") + call("new") + " END;";
        sql += head + "_delete AFTER DELETE" + on + call("old") + " END;";
    }
    return sql;
}

// The connection's cache with its triggers in place, or none when they could
// not be made (every run is then written afresh). A trigger that went away
// (its table was rebuilt) empties the cache before it is made again.
RunTextCache* cache_for(Connection& connection)
{
    sqlite3* handle = connection.handle();
    RunTextCache* cache = nullptr;
    {
        std::lock_guard lock(caches_mutex);
        if (auto found = caches.find(handle); found != caches.end())
            cache = found->second;
    }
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
    auto count = connection.prepare_cached(
        "SELECT count(*) FROM sqlite_temp_master WHERE type = 'trigger' AND name LIKE 'qm\\_run\\_text\\_%' "
        "ESCAPE '\\'");
    if (!count) {
        log::warnf("run texts are not kept: {}", count.error().message());
        return nullptr;
    }
    auto stepped = count->step();
    if (!stepped || !*stepped)
        return nullptr;
    auto present = count->int64(0);
    auto version = connection.prepare_cached("PRAGMA data_version");
    if (!version)
        return nullptr;
    auto version_read = version->step();
    if (!version_read || !*version_read)
        return nullptr;
    auto data_version = version->int64(0);
    if (!data_version)
        return nullptr;
    if (*data_version != cache->data_version) {
        cache->texts.clear();
        cache->data_version = *data_version;
    }
    if (present && *present == TRIGGER_COUNT)
        return cache;
    cache->texts.clear();
    if (auto made = connection.execute(trigger_sql().c_str()); !made) {
        log::warnf("run texts are not kept: {}", made.error().message());
        return nullptr;
    }
    return cache;
}

void append_run(std::string& out, const AgentRun& run)
{
    append_json_text(out, record::write(run));
}

template <class RunText>
void append_tasks(std::string& out, const std::vector<AgentTask>& tasks, RunText run_text)
{
    out += '[';
    bool first_task = true;
    for (const auto& task : tasks) {
        if (!first_task)
            out += ',';
        first_task = false;
        out += "{\"createdAt\":";
        append_json_string(out, task.created_at);
        out += ",\"id\":";
        append_json_string(out, task.id);
        out += ",\"prompt\":";
        append_json_string(out, task.prompt);
        out += ",\"runs\":[";
        bool first_run = true;
        for (const auto& run : task.runs) {
            if (!first_run)
                out += ',';
            first_run = false;
            run_text(out, run);
        }
        out += "],\"status\":";
        append_json_text(out, record::write(task.status));
        out += ",\"teamRunId\":";
        if (task.team_run_id)
            append_json_string(out, *task.team_run_id);
        else
            out += "null";
        out += ",\"updatedAt\":";
        append_json_string(out, task.updated_at);
        out += ",\"workspaceId\":";
        append_json_string(out, task.workspace_id);
        out += '}';
    }
    out += ']';
}

}  // namespace

std::string task_lifecycle_json(const std::vector<AgentTask>& tasks)
{
    std::string out;
    append_tasks(out, tasks, append_run);
    return out;
}

Result<std::string, StorageError> task_lifecycle_json(Connection& connection)
{
    auto* cache = cache_for(connection);
    if (!cache)
        return task_lifecycle_json(TRY(load_task_lifecycle_batch(connection)));

    auto kept = [&](const AgentRun& run) -> const KeptText* {
        auto found = cache->texts.find(run.id);
        if (found == cache->texts.end() || found->second.revision != cache->revision_of(run.id))
            return nullptr;
        return &found->second;
    };
    auto tasks = TRY(load_task_lifecycle_batch(connection, [&](const AgentRun& run) { return !kept(run); }));

    std::size_t size = 64;
    std::unordered_set<std::string_view> listed;
    for (const auto& task : tasks)
        for (const auto& run : task.runs) {
            listed.insert(run.id);
            if (const auto* text = kept(run))
                size += text->text.size();
            else
                size += 1024 + run.output.size() * 160 + (run.events ? run.events->size() * 320 : 0);
            size += 1;
        }
    size += tasks.size() * 256;
    // Runs no longer listed are not kept.
    std::erase_if(cache->texts, [&](const auto& entry) { return !listed.contains(entry.first); });

    std::string out;
    out.reserve(size);
    append_tasks(out, tasks, [&](std::string& text, const AgentRun& run) {
        if (const auto* found = kept(run)) {
            text += found->text;
            return;
        }
        auto start = text.size();
        append_run(text, run);
        cache->texts[run.id] = KeptText{cache->revision_of(run.id), text.substr(start)};
    });
    return out;
}

std::size_t kept_run_texts(Connection& connection)
{
    std::lock_guard lock(caches_mutex);
    auto found = caches.find(connection.handle());
    return found == caches.end() ? 0 : found->second->texts.size();
}

}  // namespace qm
