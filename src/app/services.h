#pragma once
// The services that command handlers receive, built over ApplicationState
// and registered as managed states by the setup hook.

#include "app_state/application_state.h"

namespace qm::shell {
class WindowShell;
}

namespace qm::app {

// Terminals, workspace terminals, projects and workspaces, git, runtime
// preferences: each as the managed state its commands take.
void manage_application_services(shell::WindowShell& shell, const ApplicationState& state);

}  // namespace qm::app
