#pragma once
// The desktop snapshot's teams, team boards and team runs, loaded in their
// sent forms for the workspace services.

#include "workspaces/workspace_services.h"

#include <memory>

namespace qm {

std::shared_ptr<const SnapshotSources> team_snapshot_sources();

}  // namespace qm
