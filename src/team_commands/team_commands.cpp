/*
 * Writes, replaces and deletes team records, and answers each success with a snapshot text. A
 * command checks its input first, does its store work in a lambda that holds the storage lock, and
 * turns a failure into a command error. The lock ends with the lambda, so the snapshot call runs
 * after its release. Create and update share assemble_team, which makes the full record that is
 * validated and stored.
 */
#include "team_commands/team_commands.h"

#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "runs/run_frame.h"
#include "storage/database.h"
#include "storage/storage_error.h"
#include "team_run_store/team_run_store.h"
#include "teams/team_validation.h"

#include "agents/agent_errors.h"
#include "common/log.h"

#include <fmt/format.h>

namespace qm {

namespace {

// A template because the two requests are separate types with the same field names. Id and
// timestamps are arguments, since a create makes new ones and an update keeps the old id and
// created_at.
template <class Request>
TeamSummary assemble_team(const Request& request, std::string id, std::string created_at, std::string updated_at)
{
    TeamSummary team;
    team.created_at = std::move(created_at);
    // Description and name are trimmed before validation, so a name of blanks is judged as an
    // empty one.
    team.description = std::string(trim(request.description));
    team.github = request.github;
    team.id = std::move(id);
    team.members = request.members;
    team.name = std::string(trim(request.name));
    team.policy = request.policy;
    team.updated_at = std::move(updated_at);
    team.workspace_id = request.workspace_id;
    return team;
}

}  // namespace

Result<JsonReplyText, CommandError> create_team(TeamServices& services, const CreateTeamRequest& request,
                                                DocumentForm form)
{
    TRY(load_workspace_for_agent_request(services.runs(), request.workspace_id));
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    auto now = now_rfc3339();
    // One clock reading serves both fields, so a new team starts with equal created_at and
    // updated_at.
    auto team = assemble_team(request, id->hyphenated(), now, now);
    if (!is_valid_team_definition(team))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto stored = [&]() -> Result<std::optional<TeamSummary>, StorageError> {
        auto guard = TRY(lock_storage(services.database()));
        TRY(insert_team(*guard, team));
        // Read back under the same lock as the insert; a row that is not found ends as an invalid
        // argument below.
        return load_team(*guard, team.id);
    }();
    if (!stored)
        return tl::unexpected(command_error_from_storage_error(stored.error()));
    if (!*stored)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return agent_command_snapshot_text(services.runs(), team.workspace_id, form);
}

Result<JsonReplyText, CommandError> update_team_command(TeamServices& services, const UpdateTeamRequest& request,
                                                        DocumentForm form)
{
    if (!parse_uuid(request.id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    TRY(load_workspace_for_agent_request(services.runs(), request.workspace_id));
    auto teams = TRY(list_teams(services.database()).map_error(command_error_from_storage_error));
    auto found = std::find_if(teams.begin(), teams.end(), [&](const TeamSummary& t) { return t.id == request.id; });
    if (found == teams.end())
        return tl::unexpected(AGENT_NOT_FOUND);
    // The request replaces the definition as a whole; just the id and created_at carry over from
    // the stored team.
    auto team = assemble_team(request, found->id, found->created_at, now_rfc3339());
    if (!is_valid_team_definition(team))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto stored = [&]() -> Result<std::optional<TeamSummary>, CommandError> {
        auto guard = TRY(lock_storage(services.database()).map_error(command_error_from_storage_error));
        // Looked up again because the list above was read before this lock was taken, and the team
        // may have been removed in between.
        if (!TRY(load_team(*guard, team.id).map_error(command_error_from_storage_error)))
            return tl::unexpected(AGENT_NOT_FOUND);
        TRY(update_team(*guard, team).map_error(command_error_from_storage_error));
        return load_team(*guard, team.id).map_error(command_error_from_storage_error);
    }();
    if (!TRY(stored))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return agent_command_snapshot_text(services.runs(), team.workspace_id, form);
}

Result<JsonReplyText, CommandError> remove_team(TeamServices& services, const TeamIdRequest& request, DocumentForm form)
{
    if (!parse_uuid(request.team_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto removed = [&]() -> Result<bool, StorageError> {
        auto guard = TRY(lock_storage(services.database()));
        // The count and the delete share one lock, so code that takes the same lock cannot add a
        // run between them. A single unfinished run is enough to refuse the removal.
        auto unfinished = TRY(count_unfinished_team_runs(*guard, request.team_id));
        if (unfinished > 0)
            return tl::unexpected(StorageError::validation());
        return delete_team(*guard, request.team_id);
    }();
    if (!removed)
        return tl::unexpected(command_error_from_storage_error(removed.error()));
    // The delete itself worked but reported false, which is answered as an unknown team.
    if (!*removed)
        return tl::unexpected(AGENT_NOT_FOUND);
    return agent_command_snapshot_text(services.runs(), std::nullopt, form);
}

}  // namespace qm
