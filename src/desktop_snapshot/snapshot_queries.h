#pragma once
// The smaller queries and conversions that fill the desktop snapshot: teams
// and their boards, the newest history events, recent team runs, the live
// terminals as snapshot objects, and the built-in terminal profiles with the
// PATH lookup behind them.

#include "common/command_error.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "terminals/terminal.h"
#include "timeline/timeline_event.h"
#include "workspaces/workspace_services.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class Connection;

inline constexpr std::int64_t SNAPSHOT_EVENT_LIMIT = 120;
inline constexpr std::int64_t SNAPSHOT_TEAM_RUN_LIMIT = 200;

// Each reads through a connection whose lock the caller holds.

// Teams attached to a workspace, by name without regard to case, then by
// creation time. No loader: none.
Result<boost::json::array, StorageError> list_teams(Connection& connection, const SnapshotSources& sources);
Result<boost::json::array, StorageError> load_snapshot_team_boards(Connection& connection,
                                                                   const boost::json::array& teams,
                                                                   const SnapshotSources& sources);
// The newest `limit` team runs, newest first. An id listed but not loaded is
// a Validation failure.
Result<boost::json::array, StorageError> list_recent_team_runs(Connection& connection, std::int64_t limit,
                                                               const SnapshotSources& sources);

// The 120 newest history events, newest first.
Result<std::vector<TimelineEvent>, StorageError> load_snapshot_events(Connection& connection);
boost::json::array snapshot_event_values(const std::vector<TimelineEvent>& events);

std::vector<std::string> without_global_terminal(std::vector<std::string> workspace_ids);
boost::json::array id_array(std::vector<std::string> ids);
boost::json::array terminal_resource_entries(const std::vector<TerminalSnapshot>& terminals);
// Output is kept only for agent-run terminals and their previews, cut to its
// last 16,000 bytes at a character boundary; other terminals send "".
Result<boost::json::array, CommandError> terminal_snapshot_values(const std::vector<TerminalSnapshot>& terminals);

}  // namespace qm
