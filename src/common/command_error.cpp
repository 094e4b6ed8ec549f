/*
 * Builds the error records and turns them into JSON objects with a code and a message.
 */
#include "common/command_error.h"

#include "common/log.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qm {

boost::json::value serialize_command_error(const CommandError& error)
{
    boost::json::object object;
    object.emplace("code", error.code);
    object.emplace("message", error.message);
    return object;
}

CommandError refusal(const CommandError& error, std::string_view where, std::string_view cause)
{
    // The cause goes only to the log; the returned error carries just its constant texts.
    log::warn(where, std::string(error.code) + ": " + std::string(cause));
    return error;
}

DesktopShellError new_desktop_shell_error(const char* code, std::string_view message)
{
    return DesktopShellError{code, std::string(message)};
}

// Taken by value so that the owned message can be moved out into the object.
boost::json::value serialize_desktop_shell_error(DesktopShellError error)
{
    boost::json::object object;
    object.emplace("code", error.code);
    object.emplace("message", std::move(error.message));
    return object;
}

}  // namespace qm
