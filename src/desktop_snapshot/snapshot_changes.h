#pragma once
// The page's read after a revision: only the members of the desktop
// document that changed after the revision the page shows.
//
// The answer is an object of the document's form holding `revision` (as the
// whole form's), `since` (the revision the changes are counted after) and
// the members that may have changed since; a member left out is the same at
// `revision` as at `since`. Members written from memory at each read (the
// agents and terminal profiles, the resources and usage limits, the runtime,
// the checks) and the agents' usage, which moves with time and with usage
// reports, are always there. The tasks come as `changedTasks`, those changed
// after `since` that the list holds, and `taskIds`, the ids of every task
// the list holds in its order: the list is made of those and the tasks the
// page holds. When a workspace's threads or thread folders changed after
// `since` (made, renamed, moved, archived), `threads` holds the listed threads
// of every visible workspace, which the page otherwise reads through the
// threads' own commands, so that it reads its lists and folders again. A
// page merges the members into the document it shows at `since` or later.

#include "common/command_error.h"
#include "common/json/json_append.h"
#include "common/result.h"
#include "workspaces/workspace_services.h"

#include <cstdint>

namespace qm {

// The changes after `since` in the page's form (runs without their rows),
// with the workspace in front chosen as for no requested one. A `since`
// that the store cannot answer (ahead of its revision: another store, or
// one that was put back) is answered with the whole document instead, which
// has no `since`.
Result<JsonReplyText, CommandError> desktop_snapshot_changes_text(const WorkspaceServices& services,
                                                                  std::int64_t since);

}  // namespace qm
