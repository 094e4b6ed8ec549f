#include "app/lifecycle.h"

#include "platform/shell/shell_handle.h"

#include <cstdlib>

namespace qm::app {

void quit_application(shell::ShellHandle* app)
{
    if (app) {
        app->request_exit(0);
        return;
    }
    std::exit(0);
}

}  // namespace qm::app
