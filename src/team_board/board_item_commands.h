#pragma once
// The user's work on a board: moving a card, starting a ready GitHub card as
// a new team run, and dismissing a finished card.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/record.h"
#include "team_planning/team_services.h"
#include "teams/team_board.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <string>

namespace qm {

struct MoveTeamBoardItemRequest {
    TeamBoardColumn column = TeamBoardColumn::backlog;
    std::string item_id;
    std::string team_id;
};
BOOST_DESCRIBE_STRUCT(MoveTeamBoardItemRequest, (), (column, item_id, team_id))

struct TeamBoardItemRequest {
    std::string item_id;
    std::string team_id;
};
BOOST_DESCRIBE_STRUCT(TeamBoardItemRequest, (), (item_id, team_id))

enum class BoardMovePush : std::uint8_t { delivered, queued };
// Sends the card's column to the team's project, or queues the move.
Result<BoardMovePush, CommandError> push_board_move(const TeamServices& services, const TeamSummary& team,
                                                    const std::string& item_id, TeamBoardColumn column);

Result<JsonReplyText, CommandError> move_team_board_item(TeamServices& services,
                                                         const MoveTeamBoardItemRequest& request, DocumentForm form);
Result<JsonReplyText, CommandError> start_team_board_item(TeamServices& services, const TeamBoardItemRequest& request,
                                                          DocumentForm form);
Result<JsonReplyText, CommandError> dismiss_team_board_item(TeamServices& services, const TeamBoardItemRequest& request,
                                                            DocumentForm form);

}  // namespace qm
