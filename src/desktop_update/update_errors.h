#pragma once
// The errors of the self-update commands.

#include "common/command_error.h"

namespace qm {

// clang-format off
#define QM_UPDATE_ERRORS(X)                                                                                           \
    X(update, UPDATE_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The desktop update request is invalid.")                  \
    X(update, UPDATE_CHECK_FAILED, "UPDATE_CHECK_FAILED", "Quillmarrow could not check for updates.")                 \
    X(update, UPDATE_NOT_AVAILABLE, "UPDATE_NOT_AVAILABLE", "The requested Quillmarrow update is no longer available.") \
    X(update, UPDATE_INSTALL_FAILED, "UPDATE_INSTALL_FAILED", "Quillmarrow could not download or install the update.")
// clang-format on

QM_UPDATE_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
