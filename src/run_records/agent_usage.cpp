#include "run_records/agent_usage.h"

#include "storage/database.h"
#include "storage/snapshot_revision.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

namespace {

// A run's tokens are the input and output its usage reports counted; a
// count that is missing, negative or not a number adds nothing. TOTAL never
// overflows, and the cap keeps the cast within 64 bits.
const std::string RUN_TOKENS =
    "(SELECT CAST(MIN(TOTAL(MAX(0, IFNULL(CAST(json_extract(e.payload_json, '$.inputTokens') AS REAL), 0)) + "
    "MAX(0, IFNULL(CAST(json_extract(e.payload_json, '$.outputTokens') AS REAL), 0))), 9.0e18) AS INTEGER) "
    "FROM agent_run_events e WHERE e.run_id = r.id AND e.kind = 'usage-updated' AND json_valid(e.payload_json))";

// A run counts from its start, or from its task's creation while it has not
// started: the runs started since, then the runs not started of the tasks
// made since, each through its index, so that older runs are not read.
const std::string USAGE_SQL = "SELECT r.agent, r.started_at, " + RUN_TOKENS +
                              " FROM agent_runs r JOIN tasks t ON t.id = r.task_id WHERE r.started_at >= ?1 "
                              "UNION ALL SELECT r.agent, t.created_at, " +
                              RUN_TOKENS +
                              " FROM tasks t JOIN agent_runs r ON r.task_id = t.id WHERE t.created_at >= ?1 AND "
                              "r.started_at IS NULL";

std::int64_t saturating_sum(std::int64_t a, std::int64_t b)
{
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum))
        return INT64_MAX;
    return sum;
}

SystemTime slot_start(SystemTime time)
{
    auto seconds = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
    auto slot = seconds - (seconds % AGENT_USAGE_SLOT_SECONDS + AGENT_USAGE_SLOT_SECONDS) % AGENT_USAGE_SLOT_SECONDS;
    return SystemTime(std::chrono::seconds(slot));
}

}  // namespace

Result<std::vector<AgentUsageSlot>, StorageError> load_agent_usage(Connection& connection, SystemTime since)
{
    auto statement = TRY(connection.prepare_cached(USAGE_SQL));
    // Stored times are of one fixed width, so text order is time order.
    statement.bind(1, format_rfc3339(since, FractionDigits::Milliseconds));
    std::map<std::pair<std::string, SystemTime>, AgentUsageSlot> slots;
    while (TRY(statement.step())) {
        auto agent = TRY(statement.text(0));
        auto began = parse_rfc3339(TRY(statement.text(1)));
        // A time that does not read belongs to no period.
        if (!began || began->time < since)
            continue;
        auto tokens = TRY(statement.int64(2));
        auto start = slot_start(began->time);
        auto& slot = slots[{agent, start}];
        if (slot.agent.empty()) {
            slot.agent = agent;
            slot.since = format_rfc3339(start);
        }
        slot.runs += 1;
        slot.tokens = saturating_sum(slot.tokens, tokens);
    }
    std::vector<AgentUsageSlot> out;
    out.reserve(slots.size());
    for (auto& [key, slot] : slots)
        out.push_back(std::move(slot));
    return out;
}

boost::json::array agent_usage_values(const std::vector<AgentUsageSlot>& slots)
{
    boost::json::array values;
    values.reserve(slots.size());
    for (const auto& slot : slots)
        values.push_back(boost::json::object{
            {"agent", slot.agent}, {"runs", slot.runs}, {"since", slot.since}, {"tokens", slot.tokens}});
    return values;
}

namespace {

// What the usage is computed from, besides the time. Usage reports are
// inserted and pruned, never edited, so their count and newest row name
// their set; the partial index on them answers without reading a payload.
struct UsageSources {
    std::int64_t revision = 0;
    std::int64_t reports = 0;
    std::int64_t newest_report = 0;
    bool operator==(const UsageSources&) const = default;
};

Result<UsageSources, StorageError> usage_sources(Connection& connection)
{
    UsageSources sources;
    sources.revision = TRY(read_snapshot_revision(connection));
    auto statement = TRY(connection.prepare_cached(
        "SELECT COUNT(*), IFNULL(MAX(rowid), 0) FROM agent_run_events WHERE kind = 'usage-updated'"));
    if (!TRY(statement.step()))
        return tl::unexpected(storage_access_error("no usage report count"));
    sources.reports = TRY(statement.int64(0));
    sources.newest_report = TRY(statement.int64(1));
    return sources;
}

struct KeptUsage {
    // The store's owner, compared by identity: a store opened later at the
    // same address is another store.
    std::weak_ptr<Database> database;
    UsageSources sources;
    SystemTime since;
    // The earliest slot's start: every run counted began then or later, so
    // a later `since` up to it drops none of them.
    std::optional<SystemTime> earliest_slot;
    boost::json::array values;

    bool answers(const std::shared_ptr<Database>& store, const UsageSources& now, SystemTime asked) const
    {
        bool same_store = !database.owner_before(store) && !store.owner_before(database);
        return same_store && sources == now && asked >= since && (!earliest_slot || asked <= *earliest_slot);
    }
};

// A handful of stores at most are open at once (tests and benchmarks open
// several in turn).
constexpr std::size_t KEPT_USAGES = 4;

std::mutex kept_mutex;
std::vector<KeptUsage> kept_usages;

}  // namespace

Result<boost::json::array, StorageError> recent_agent_usage_values(const std::shared_ptr<Database>& database,
                                                                   Connection& connection, SystemTime since)
{
    auto sources = TRY(usage_sources(connection));
    {
        std::lock_guard lock(kept_mutex);
        std::erase_if(kept_usages, [](const KeptUsage& kept) { return kept.database.expired(); });
        for (const auto& kept : kept_usages)
            if (kept.answers(database, sources, since))
                return kept.values;
    }
    auto slots = TRY(load_agent_usage(connection, since));
    KeptUsage kept{database, sources, since, std::nullopt, agent_usage_values(slots)};
    for (const auto& slot : slots)
        if (auto start = parse_rfc3339(slot.since); start && (!kept.earliest_slot || start->time < *kept.earliest_slot))
            kept.earliest_slot = start->time;
    auto values = kept.values;
    std::lock_guard lock(kept_mutex);
    std::erase_if(kept_usages, [&](const KeptUsage& other) {
        return !other.database.owner_before(database) && !database.owner_before(other.database);
    });
    if (kept_usages.size() >= KEPT_USAGES)
        kept_usages.erase(kept_usages.begin());
    kept_usages.push_back(std::move(kept));
    return values;
}

}  // namespace qm
