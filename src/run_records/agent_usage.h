#pragma once
// What each agent's runs used lately, for the interface's usage budgets: the
// runs started and the tokens their usage reports counted, per agent in
// quarter-hour slots. Every time zone's day and month begin on a quarter
// hour, so the interface sums whole slots for any period in the user's zone.

#include "common/result.h"
#include "common/time.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>
#include <boost/json/array.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qm {

class Connection;
class Database;

inline constexpr std::int64_t AGENT_USAGE_SLOT_SECONDS = 15 * 60;

struct AgentUsageSlot {
    std::string agent;
    // The slot's first instant, "YYYY-MM-DDTHH:MM:SSZ".
    std::string since;
    std::int64_t runs = 0;
    // Input and output tokens of the runs started in the slot.
    std::int64_t tokens = 0;

    bool operator==(const AgentUsageSlot&) const = default;
};
BOOST_DESCRIBE_STRUCT(AgentUsageSlot, (), (agent, since, runs, tokens))

// The slots of runs started (or, not yet started, created) at `since` or
// later, by agent and then time. The caller holds the store lock.
Result<std::vector<AgentUsageSlot>, StorageError> load_agent_usage(Connection& connection, SystemTime since);

// [{agent, runs, since, tokens}, …]
boost::json::array agent_usage_values(const std::vector<AgentUsageSlot>& slots);

// agent_usage_values(load_agent_usage(connection, since)) for the store
// `database` whose locked connection is `connection`, computed again only
// when what it depends on changed: a run or task (the snapshot revision,
// which every connection's writes raise), the usage reports stored, or the
// passing of time past the earliest slot kept.
Result<boost::json::array, StorageError> recent_agent_usage_values(const std::shared_ptr<Database>& database,
                                                                   Connection& connection, SystemTime since);

}  // namespace qm
