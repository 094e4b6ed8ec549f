#pragma once
// The eighteen kinds of a canonical agent event, shared by the run events,
// the stored run history and the thread events. Closed and ordered; stored
// and sent by its kebab-case text, never by its number.

#include "common/json/record.h"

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
BOOST_DESCRIBE_ENUM(CanonicalEventKind, user_message, assistant_message, assistant_delta, reasoning, plan, tool_started,
                    tool_progress, tool_result, file_change, approval_requested, approval_resolved, question_requested,
                    question_resolved, usage_updated, turn_started, turn_completed, turn_failed, runtime)
template <>
struct EnumTraits<CanonicalEventKind> {
    static constexpr NameStyle style = NameStyle::kebab;
};

}  // namespace qm
