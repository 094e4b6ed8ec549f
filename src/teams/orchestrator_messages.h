#pragma once
// Guidance messages the user queues on a team run for its orchestrator or
// one worker, and their stored JSON form (column
// `orchestrator_messages_json` of `team_runs`).

#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

enum class TeamMessageDelivery : std::uint8_t { queued, immediate };
BOOST_DESCRIBE_ENUM(TeamMessageDelivery, queued, immediate)

enum class TeamMessageStatus : std::uint8_t { queued, delivering, delivered, failed, cancelled };
BOOST_DESCRIBE_ENUM(TeamMessageStatus, queued, delivering, delivered, failed, cancelled)

struct TeamOrchestratorMessage {
    std::string created_at;
    std::optional<std::string> delivered_at;
    TeamMessageDelivery delivery = TeamMessageDelivery::queued;
    std::optional<std::string> error;
    std::string id;
    std::string message;
    TeamMessageStatus status = TeamMessageStatus::queued;
    // Left out of the written form when absent.
    Omittable<std::string> target_member_id;
    friend bool operator==(const TeamOrchestratorMessage&, const TeamOrchestratorMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(TeamOrchestratorMessage, (),
                      (created_at, delivered_at, delivery, error, id, message, status, target_member_id))

// A team run keeps at most this many messages, cancelled and failed ones
// included.
inline constexpr std::size_t MAX_ORCHESTRATOR_MESSAGES = 128;

boost::json::value write_orchestrator_messages(const std::vector<TeamOrchestratorMessage>& messages);
// The compact array text of the column.
Result<std::string, StorageError> orchestrator_messages_json(const std::vector<TeamOrchestratorMessage>& messages);
// The column's text; a key given twice, an unknown status or delivery, or a
// missing required key fails.
Result<std::vector<TeamOrchestratorMessage>, std::string> read_orchestrator_messages_text(std::string_view text);

// The limits a new message must meet: ids of 1..128 letters, digits, ".",
// "_" or "-"; the trimmed message 1..20,000 bytes without control characters
// other than tab and line breaks; `createdAt` a valid RFC 3339 time.
bool is_valid_new_orchestrator_message(const TeamOrchestratorMessage& message);

}  // namespace qm
