#pragma once
// Bringing a team's board up to date with its GitHub project: queued moves
// are delivered, the project's items read, cards that track a team run moved
// to the column its progress implies, and the result stored as the board.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "team_planning/team_services.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace qm {

struct TeamIdRequest {
    std::string team_id;
};
BOOST_DESCRIBE_STRUCT(TeamIdRequest, (), (team_id))

// GitHub problems end up as the board's error and the snapshot is still the
// answer; problems with the team, its link, its workspace or the store are
// the command's error.
Result<JsonReplyText, CommandError> refresh_team_board(const TeamServices& services, const std::string& team_id,
                                                       DocumentForm form);

Result<JsonReplyText, CommandError> refresh_team_board_command(TeamServices& services, const TeamIdRequest& request,
                                                               DocumentForm form);

}  // namespace qm
