#pragma once
// The team run's JSON form, its status as a value, the history references of
// its events and the helpers the team commands share. The record and its
// store are in team_run_store.h.

#include "common/command_error.h"
#include "storage/storage_error.h"
#include "team_run_store/team_run_store.h"
#include "timeline/timeline_recording.h"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qm {

boost::json::value team_run_status_value(TeamRunStatus status);
boost::json::value serialize_team_run(const TeamRun& run);

EventRefs team_run_event_refs(const std::string& team_run_id, const std::string& workspace_id);
std::string short_id_prefix(std::string_view id);

inline tl::unexpected<CommandError> err_from_storage_error(const StorageError& error)
{
    return tl::unexpected(command_error_from_storage_error(error));
}

}  // namespace qm
