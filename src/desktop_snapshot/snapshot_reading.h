#pragma once
// The pieces that every reading of the desktop snapshot shares, whole or in
// parts: the members written from memory, the workspace in front, and where
// the store stood as a reading began.

#include "common/command_error.h"
#include "common/result.h"
#include "storage/database.h"
#include "workspaces/workspace.h"
#include "workspaces/workspace_store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// A month's budget began at most 31 days and a time zone's offset ago.
inline constexpr auto AGENT_USAGE_DAYS_KEPT = std::chrono::days(33);

// The steps release the store lock between them, so a write can land
// among them: the revision read first is then lower than what some members
// show. Reading again while the store keeps changing gets a snapshot whose
// revision names its state exactly; the last try keeps the lower revision,
// which still never claims a state newer than the one shown.
inline constexpr int SNAPSHOT_READ_TRIES = 4;

// The figures the resource monitor would measure are not part of the
// snapshot; only the process id and the sampling time vary.
boost::json::object resources_object(std::int64_t pid, const std::string& sampled_at, boost::json::array terminals);
boost::json::object runtime_object(std::int64_t pid);
boost::json::object usage_limits_object(const std::string& updated_at);

// The row opened last; on equal times the later one in the list.
std::optional<std::string> most_recently_opened(const std::vector<StoredWorkspaceRow>& rows);

// The requested workspace when listed, else the one opened last, else the
// first listed; none when nothing was ever opened.
std::optional<WorkspaceSummary> workspace_in_front(const std::vector<WorkspaceSummary>& workspaces,
                                                   const std::optional<std::string>& requested,
                                                   const std::optional<std::string>& latest);

// Where the store stood, on its writing connection, as a snapshot's
// reading began: the same generation read after the reading shows that no
// commit came between.
struct ReadStart {
    StoreGeneration generation;
    std::int64_t revision = 0;
};

}  // namespace qm
