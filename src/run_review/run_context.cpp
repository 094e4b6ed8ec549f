/*
 * Gathers the records a run command needs: the run, then its task's owners, then the workspace
 * row, since each lookup takes its key from the one before. A step that finds nothing ends the
 * load with a not-found error and storage failures become command errors, so a caller gets a full
 * context or none. The finished context also supplies the ids for the history event.
 */
#include "run_review/run_context.h"

#include "agents/agent_errors.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/uuid.h"
#include "run_records/task_store.h"
#include "storage/database.h"
#include "timeline/timeline_recording.h"
#include "workspaces/workspace_storage.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qm::run_records {

Result<AgentRunContext, CommandError> load_agent_run_context(Database& database, std::string_view run_id)
{
    if (!parse_uuid(run_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    AgentRunContext context;
    std::string workspace_id;
    {
        // The guard lives only to the closing brace, so the store is free again before the next
        // lookup takes the lock for itself.
        auto storage = lock_storage(database).map_error(command_error_from_storage_error);
        if (!storage)
            return tl::unexpected(storage.error());
        auto run = TRY(load_agent_run(**storage, run_id).map_error(command_error_from_storage_error));
        if (!run)
            return tl::unexpected(AGENT_NOT_FOUND);
        context.run = std::move(*run);
    }
    {
        auto storage = lock_storage(database).map_error(command_error_from_storage_error);
        if (!storage)
            return tl::unexpected(storage.error());
        auto owners = TRY(load_task_owners(**storage, context.run.task_id).map_error(command_error_from_storage_error));
        if (!owners)
            return tl::unexpected(AGENT_NOT_FOUND);
        workspace_id = std::move(owners->workspace_id);
        context.team_run_id = std::move(owners->team_run_id);
    }
    // The id comes from a stored record, yet its form is checked before it is used as a key: 256
    // bytes pass, 257 do not, and "a/b" is refused for its slash.
    if (workspace_id.empty() || workspace_id.size() > 256 || workspace_id.find_first_of("/\\") != std::string::npos)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto row = TRY(load_workspace_row(database, workspace_id).map_error(command_error_from_storage_error));
    // A hidden workspace gets the same answer as a missing one.
    if (!row || !row->is_visible)
        return tl::unexpected(AGENT_NOT_FOUND);
    auto summary = decode_workspace_summary(std::move(*row));
    if (!summary)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    context.workspace = std::move(*summary);
    return context;
}

void record_run_applied_event(Database& database, const AgentRunContext& context, std::string_view outcome,
                              const std::vector<std::string>& files)
{
    EventRefs refs;
    refs.run_id = context.run.id;
    refs.task_id = context.run.task_id;
    refs.team_run_id = context.team_run_id;
    refs.workspace_id = context.workspace.id;
    boost::json::array list;
    for (const auto& file : files)
        list.emplace_back(file);
    record_timeline_event_entries(database, refs, "agent.run.applied", "orchestrator", "Agent changes applied",
                                  {{"status", boost::json::string(outcome)}, {"files", std::move(list)}});
}

}  // namespace qm::run_records
