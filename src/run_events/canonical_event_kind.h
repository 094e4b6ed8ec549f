#pragma once
// The eighteen kinds of a canonical event, closed and ordered. One
// definition for the parsers and for the stored run events; stored and sent
// by their texts, never by their numbers.

#include <boost/describe/enum.hpp>

#include <cstdint>

namespace qm {

enum class CanonicalEventKind : std::uint8_t {
    user_message,
    assistant_message,
    assistant_delta,
    reasoning,
    plan,
    tool_started,
    tool_progress,
    tool_result,
    file_change,
    approval_requested,
    approval_resolved,
    question_requested,
    question_resolved,
    usage_updated,
    turn_started,
    turn_completed,
    turn_failed,
    runtime,
};
BOOST_DESCRIBE_ENUM(CanonicalEventKind, user_message, assistant_message, assistant_delta, reasoning, plan,
                    tool_started, tool_progress, tool_result, file_change, approval_requested, approval_resolved,
                    question_requested, question_resolved, usage_updated, turn_started, turn_completed,
                    turn_failed, runtime)

}  // namespace qm
