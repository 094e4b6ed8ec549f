/*
 * Each command takes the shared team services, one plain request record and the form wanted for
 * the reply, and gives back JSON text or a command error. Both requests are described to
 * Boost.Describe, which lets generic code walk their fields by name. Cancelling names the run as
 * well as the message.
 */
#pragma once
// Queueing guidance for a team run's orchestrator or one of its workers, and
// cancelling a message that is still queued.

#include "common/command_error.h"
#include "common/document_form.h"
#include "common/json/json_append.h"
#include "common/json/record.h"
#include "team_planning/team_services.h"
#include "teams/orchestrator_messages.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace qm {

struct SendTeamMessageRequest {
    // A record built without a delivery is queued, the mode that claim_messages in
    // guidance_delivery.cpp looks for when a turn ends.
    TeamMessageDelivery delivery = TeamMessageDelivery::queued;
    std::string message;
    std::string run_id;
    std::optional<std::string> target_member_id;
};
BOOST_DESCRIBE_STRUCT(SendTeamMessageRequest, (), (delivery, message, run_id, target_member_id))

struct CancelTeamMessageRequest {
    std::string message_id;
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(CancelTeamMessageRequest, (), (message_id, run_id))

Result<JsonReplyText, CommandError> send_team_orchestrator_message(TeamServices& services,
                                                                   const SendTeamMessageRequest& request,
                                                                   DocumentForm form);
Result<JsonReplyText, CommandError> cancel_team_orchestrator_message(TeamServices& services,
                                                                     const CancelTeamMessageRequest& request,
                                                                     DocumentForm form);

}  // namespace qm
