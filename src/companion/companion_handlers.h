#pragma once
// The handlers the application installs into the companion's callbacks:
// the snapshot, tasks, terminals and their input, team runs with plan
// approval and revision, and threads. They answer from the desktop
// snapshot and the live registries; personal agents are installed by their
// own area through `with_agents_handler`.

#include "app_state/application_state.h"
#include "companion/companion_callbacks.h"

#include <memory>

namespace qm {
class WorkspaceServices;
class ThreadServices;
class TeamServices;
}  // namespace qm

namespace qm::companion {

struct CompanionApplicationServices {
    ApplicationState state;
    std::shared_ptr<const WorkspaceServices> workspaces;
    std::shared_ptr<ThreadServices> threads;
    std::shared_ptr<TeamServices> teams;
};

// `callbacks` with every entry but the agents one filled.
CompanionCallbacks with_application_handlers(CompanionCallbacks callbacks,
                                             std::shared_ptr<CompanionApplicationServices> services);

// Terminal detail and input, on the terminals the phone's list shows; null
// for a terminal that is gone or not shown.
CompanionReply companion_terminal_handler(CompanionApplicationServices& services, const std::string& terminal_id);
CompanionReply companion_terminal_input_handler(CompanionApplicationServices& services, const std::string& terminal_id,
                                                const std::string& input);

}  // namespace qm::companion
