/*
 * Edits the process environment in place: the arguments are scanned for the automation switch
 * first, since that answer decides whether one of the variables survives.
 */
#include "app/inspector_environment.h"

#include "app/application.h"

#include <cstdlib>
#include <string_view>

namespace qm {

void drop_inspector_environment(int argc, const char* const* argv)
{
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        automation = automation || argv[i] == app::AUTOMATION_ARGUMENT;
    for (const char* name : WEBKIT_INSPECTOR_VARIABLES)
        if (!automation || std::string_view(name) != "WEBKIT_INSPECTOR_SERVER")
            ::unsetenv(name);
}

}  // namespace qm
