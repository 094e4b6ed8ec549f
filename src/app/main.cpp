#include "app/application.h"
#include "app/inspector_environment.h"
#include "app/process_entry.h"
#include "common/own_executable.h"

int main(int argc, char** argv)
{
    // Its path is kept first, before an upgrade can replace the file.
    (void)qm::own_executable();
    // Before anything can start WebKit or a child.
    qm::drop_inspector_environment(argc, argv);
    qm::complete_search_path();
    if (auto status = qm::run_side_mode_or_continue(argc, argv))
        return *status;
    if (auto status = qm::answer_application_arguments(argc, argv))
        return *status;
    return qm::app::run_application(argc, argv);
}
