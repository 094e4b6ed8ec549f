// Prints the TypeScript module of the command table's wire types; see
// scripts/generate-wire-types.sh.

#include "app/wire_types.h"

#include <cstdio>

int main()
{
    auto module = qm::app::wire_types_module(qm::app::application_command_rows());
    if (!module) {
        std::fprintf(stderr, "quillmarrow_wire_types: %s\n", module.error().c_str());
        return 1;
    }
    std::fwrite(module->data(), 1, module->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
