#pragma once
// What a store's failure answers in each family of commands that writes
// through it (see command_error_from_storage), and the two failures that
// every store names in its own words.

#include "common/command_error.h"

namespace qm {

// What every store says when a write failed for want of disk space: the one
// failure that the user can mend and must be told about.
inline constexpr const char* DISK_FULL_MESSAGE =
    "No space is left on the disk that holds Quillmarrow's data. Free some space, then try again.";
// What the start's check and every store failure from a damaged database
// say instead of the family's sentence: no retry mends it.
inline constexpr const char* STORE_DAMAGED_MESSAGE =
    "Quillmarrow's stored data is damaged. Quit Quillmarrow and keep a copy of quillmarrow.sqlite from its data "
    "folder; then recover it with sqlite3's .recover command, or move it aside to start with an empty store.";

// clang-format off
#define QM_STORAGE_COMMAND_ERRORS(X)                                                                                  \
    X(workspace, WORKSPACE_STORAGE_BUSY, "STORAGE_BUSY", "Persistent workspace storage could not be updated.")        \
    X(workspace, WORKSPACE_STORAGE_INVALID, "INVALID_ARGUMENT", "Persistent workspace storage could not be updated.") \
    X(workspace, WORKSPACE_STORAGE_FAILED, "STORAGE_FAILED", "Persistent workspace storage could not be updated.")    \
    X(workspace, WORKSPACE_DISK_FULL, "STORAGE_FAILED", DISK_FULL_MESSAGE)                                            \
    X(workspace, WORKSPACE_STORE_DAMAGED, "STORAGE_FAILED", STORE_DAMAGED_MESSAGE)                                    \
    X(agent, AGENT_STORAGE_BUSY, "STORAGE_BUSY", "Persistent state is busy. Try again.")                              \
    X(agent, AGENT_STORAGE_FAILED, "STORAGE_FAILED", "Persistent agent state could not be updated.")                  \
    X(agent, AGENT_DISK_FULL, "STORAGE_FAILED", DISK_FULL_MESSAGE)                                                    \
    X(agent, AGENT_STORE_DAMAGED, "STORAGE_FAILED", STORE_DAMAGED_MESSAGE)                                            \
    X(thread, THREAD_STORAGE_BUSY, "STORAGE_BUSY", "Persistent state is busy. Try again.")                            \
    X(thread, THREAD_STORAGE_FAILED, "STORAGE_FAILED", "Persistent workspace thread state could not be updated.")     \
    X(thread, THREAD_DISK_FULL, "STORAGE_FAILED", DISK_FULL_MESSAGE)                                                  \
    X(thread, THREAD_STORE_DAMAGED, "STORAGE_FAILED", STORE_DAMAGED_MESSAGE)
// clang-format on

QM_STORAGE_COMMAND_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
