#pragma once
// The application's quit operation.

namespace qm::shell {
class ShellHandle;
}

namespace qm::app {

// Asks the event loop to exit with status 0; the exit handling stops the
// services. Without a shell to ask, the process ends at once with status 0.
void quit_application(shell::ShellHandle* app);

}  // namespace qm::app
