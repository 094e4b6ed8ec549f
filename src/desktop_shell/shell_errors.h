/*
 * Each helper pairs a fixed code with a message; the first two take no argument and so carry no
 * detail of the cause, while invalid_argument lets the caller name the broken rule.
 */
#pragma once
// The desktop shell errors that several commands share.

#include "common/command_error.h"

#include <string_view>

namespace qm {

inline DesktopShellError os_operation_failed()
{
    return new_desktop_shell_error(desktop_shell_codes::OS_OPERATION_FAILED, DESKTOP_OPERATION_FAILED_MESSAGE);
}

inline DesktopShellError path_unavailable()
{
    return new_desktop_shell_error(desktop_shell_codes::PATH_UNAVAILABLE, PATH_UNAVAILABLE_MESSAGE);
}

inline DesktopShellError invalid_argument(std::string_view message)
{
    return new_desktop_shell_error(desktop_shell_codes::INVALID_ARGUMENT, message);
}

}  // namespace qm
