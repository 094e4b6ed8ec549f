#include "run_records/agent_usage.h"

#include "storage/database.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <map>
#include <utility>

namespace qm {

namespace {

// A run's tokens are the input and output its usage reports counted; a
// count that is missing, negative or not a number adds nothing. TOTAL never
// overflows, and the cap keeps the cast within 64 bits.
const std::string USAGE_SQL =
    "SELECT r.agent, COALESCE(r.started_at, t.created_at), "
    "(SELECT CAST(MIN(TOTAL(MAX(0, IFNULL(CAST(json_extract(e.payload_json, '$.inputTokens') AS REAL), 0)) + "
    "MAX(0, IFNULL(CAST(json_extract(e.payload_json, '$.outputTokens') AS REAL), 0))), 9.0e18) AS INTEGER) "
    "FROM agent_run_events e WHERE e.run_id = r.id AND e.kind = 'usage-updated' AND json_valid(e.payload_json)) "
    "FROM agent_runs r JOIN tasks t ON t.id = r.task_id WHERE COALESCE(r.started_at, t.created_at) >= ?";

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

}  // namespace qm
