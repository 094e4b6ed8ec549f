// Runs the process entry's side modes as main() does; 99 stands for "the
// application would start now".
#include "app/process_entry.h"

int main(int argc, char** argv)
{
    qm::complete_search_path();
    if (auto status = qm::run_side_mode_or_continue(argc, argv))
        return *status;
    return 99;
}
