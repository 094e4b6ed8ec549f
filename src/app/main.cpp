#include "app/application.h"
#include "app/process_entry.h"

int main(int argc, char** argv)
{
    qm::complete_search_path();
    if (auto status = qm::run_side_mode_or_continue(argc, argv))
        return *status;
    if (auto status = qm::answer_application_arguments(argc, argv))
        return *status;
    return qm::app::run_application(argc, argv);
}
