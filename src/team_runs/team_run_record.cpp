/*
 * Converts team run data for its readers: a status becomes JSON text, a record goes through the
 * generic record writer, and events get their run and workspace ids.
 */
#include "team_runs/team_run_record.h"

#include "common/json/record.h"

namespace qm {

boost::json::value team_run_status_value(TeamRunStatus status)
{
    return boost::json::string(team_run_status_text(status));
}

boost::json::value serialize_team_run(const TeamRun& run) { return record::write(run); }

EventRefs team_run_event_refs(const std::string& team_run_id, const std::string& workspace_id)
{
    EventRefs refs;
    refs.team_run_id = team_run_id;
    refs.workspace_id = workspace_id;
    return refs;
}

// An id shorter than 8 characters comes back whole.
std::string short_id_prefix(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace qm
