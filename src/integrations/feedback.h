#pragma once
// Sending the user's feedback (a bug report, a feature request or a remark)
// to the feedback service, as JSON, once; nothing is stored or retried.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

namespace qm {

class IntegrationServices;
struct IntegrationSettings;

struct SubmitFeedbackRequest {
    std::string category;
    std::string message;
    std::string subject;
    std::string submission_id;
};
BOOST_DESCRIBE_STRUCT(SubmitFeedbackRequest, (), (category, message, subject, submission_id))

template <>
struct RecordTraits<SubmitFeedbackRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// The feedback as sent: category, trimmed message and subject, the id as
// received; INVALID_ARGUMENT when a field fails its rule.
Result<SubmitFeedbackRequest, CommandError> check_feedback(const SubmitFeedbackRequest& request);

// The endpoint address: the https base with its path replaced by
// "/api/v1/feedback"; none when the base is not acceptable.
std::optional<std::string> feedback_endpoint(const std::string& base);

Result<std::monostate, CommandError> post_feedback(const SubmitFeedbackRequest& checked,
                                                   const IntegrationSettings& settings);

Result<std::monostate, CommandError> submit_feedback(IntegrationServices& services,
                                                     const SubmitFeedbackRequest& request);

}  // namespace qm
