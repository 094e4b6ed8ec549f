/*
 * Turns queued messages into JSON text and back through their described fields, and checks new
 * messages before they are accepted. Reading does not apply the limits for new messages; those sit
 * in is_valid_new_orchestrator_message alone, so a caller adding a message has to ask it first.
 */
#include "teams/orchestrator_messages.h"

#include "common/json/json_text.h"
#include "common/json/parse_noting_repeated_key.h"
#include "common/text.h"
#include "common/time.h"

namespace qm {

namespace {

bool is_message_id(std::string_view id)
{
    if (id.empty() || id.size() > 128)
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok)
            return false;
    }
    return true;
}

bool is_message_text(std::string_view text)
{
    // Only the length is measured on the trimmed text, so a message of blanks counts as empty.
    auto trimmed = trim(text);
    if (trimmed.empty() || trimmed.size() > 20'000)
        return false;
    // Scans the untrimmed text. The bytes are unsigned because UTF-8 bytes from 0x80 up would be
    // negative in a signed char and fail the test against 0x20.
    for (unsigned char byte : text)
        if ((byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') || byte == 0x7F)
            return false;
    return true;
}

}  // namespace

boost::json::value write_orchestrator_messages(const std::vector<TeamOrchestratorMessage>& messages)
{
    return record::write(messages);
}

Result<std::string, StorageError> orchestrator_messages_json(const std::vector<TeamOrchestratorMessage>& messages)
{
    return to_json_text(write_orchestrator_messages(messages));
}

Result<std::vector<TeamOrchestratorMessage>, std::string> read_orchestrator_messages_text(std::string_view text)
{
    boost::system::error_code error;
    auto parsed = parse_json_noting_repeated_key(text, error);
    if (error)
        return tl::unexpected(error.message());
    // A repeated key is not a parse error, so it needs its own test.
    if (parsed.repeated_key)
        return tl::unexpected(std::string("duplicate field in orchestrator messages"));
    return record::read<std::vector<TeamOrchestratorMessage>>(parsed.value);
}

bool is_valid_new_orchestrator_message(const TeamOrchestratorMessage& message)
{
    if (!is_message_id(message.id))
        return false;
    // An absent target is accepted; a present one must be a well-formed id.
    if (message.target_member_id && !is_message_id(*message.target_member_id))
        return false;
    if (!is_message_text(message.message))
        return false;
    return !message.created_at.empty() && message.created_at.size() <= 64 && parse_rfc3339(message.created_at);
}

}  // namespace qm
