#pragma once
// The errors of the integration commands.

#include "common/command_error.h"

namespace qm {

// clang-format off
#define QM_INTEGRATION_ERRORS(X)                                                                                      \
    X(integration, INTEGRATION_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The integration request is invalid.")           \
    X(integration, FEEDBACK_NOT_CONFIGURED, "FEEDBACK_NOT_CONFIGURED", "Feedback delivery is not configured.")        \
    X(integration, FEEDBACK_NETWORK, "FEEDBACK_NETWORK", "Quillmarrow could not reach the feedback service.")         \
    X(integration, FEEDBACK_FAILED, "FEEDBACK_FAILED", "Quillmarrow could not send this feedback. Please try again.")
// clang-format on

QM_INTEGRATION_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
