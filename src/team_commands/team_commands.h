/*
 * Create and update carry the same editable fields, and update adds the id of the team to change.
 * One template in team_commands.cpp reads both records, so a shared field has to keep the same
 * name in each. Neither record has timestamps, because the commands set those themselves.
 */
#pragma once
// Creating, changing and removing the teams of a workspace: the only writers
// of the `teams` table.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/record.h"
#include "team_board/board_refresh.h"
#include "team_planning/team_services.h"
#include "teams/team_model.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

struct CreateTeamRequest {
    std::string description;
    std::optional<TeamGitHubConnection> github;
    std::vector<TeamMember> members;
    std::string name;
    TeamPolicy policy;
    std::string workspace_id;
};
// The list repeats the field names by hand: a field added to the struct but not here stays
// invisible to code that walks the description.
BOOST_DESCRIBE_STRUCT(CreateTeamRequest, (), (description, github, members, name, policy, workspace_id))

struct UpdateTeamRequest {
    std::string description;
    // An update is not a patch: none here is passed on as none and does not mean that the old
    // connection is kept.
    std::optional<TeamGitHubConnection> github;
    std::string id;
    std::vector<TeamMember> members;
    std::string name;
    TeamPolicy policy;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(UpdateTeamRequest, (), (description, github, id, members, name, policy, workspace_id))

Result<JsonReplyText, CommandError> create_team(TeamServices& services, const CreateTeamRequest& request,
                                                DocumentForm form);
Result<JsonReplyText, CommandError> update_team_command(TeamServices& services, const UpdateTeamRequest& request,
                                                        DocumentForm form);
Result<JsonReplyText, CommandError> remove_team(TeamServices& services, const TeamIdRequest& request,
                                                DocumentForm form);

}  // namespace qm
