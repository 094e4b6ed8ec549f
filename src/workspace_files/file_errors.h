#pragma once
// The errors of reading and writing files under a root: the desktop file
// commands' and the workspace file commands', each in its family's words.

#include "common/command_error.h"

namespace qm {

// clang-format off
#define QM_FILE_ERRORS(X)                                                                                             \
    X(desktop, DESKTOP_PATH_OUTSIDE_ROOT, "INVALID_WORKSPACE_PATH",                                                   \
      "The requested path must stay inside the selected root.")                                                       \
    X(desktop, DESKTOP_PATH_ESCAPE, "WORKSPACE_PATH_ESCAPE", "The selected path is outside the allowed workspace.")   \
    X(desktop, DESKTOP_FILE_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The desktop file request is invalid.")             \
    X(desktop, DESKTOP_PATH_UNAVAILABLE, "PATH_UNAVAILABLE", PATH_UNAVAILABLE_MESSAGE)                                \
    X(desktop, DESKTOP_PAYLOAD_TOO_LARGE, "PAYLOAD_TOO_LARGE", "The requested payload exceeds the desktop size limit.") \
    X(workspace, INVALID_WORKSPACE_PATH, "INVALID_WORKSPACE_PATH",                                                    \
      "Workspace file paths must stay inside the selected workspace.")                                                \
    X(workspace, WORKSPACE_FILE_IO, "WORKSPACE_FILE_IO", "The workspace file operation could not be completed.")      \
    X(workspace, WORKSPACE_FILE_STALE, "WORKSPACE_FILE_STALE", "This file changed on disk after it was opened.")      \
    X(workspace, FILE_NOT_FOUND, "FILE_NOT_FOUND", "The requested workspace file was not found.")                     \
    X(workspace, WORKSPACE_PATH_ESCAPE, "WORKSPACE_PATH_ESCAPE",                                                      \
      "Linked files outside the workspace cannot be opened.")                                                         \
    X(workspace, WORKSPACE_FILE_NOT_REGULAR, "WORKSPACE_FILE_NOT_REGULAR",                                            \
      "Only regular files can be opened in the editor.")                                                              \
    X(workspace, WORKSPACE_FILE_TOO_LARGE, "WORKSPACE_FILE_TOO_LARGE", "This file is too large to open.")
// clang-format on

QM_FILE_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
