#pragma once
// The two error records that commands answer with.
//
// CommandError carries two constant texts, so it costs nothing to build or
// copy; each area defines its (code, message) pairs as constants and maps its
// internal errors onto them at its boundary. DesktopShellError is the record
// of the desktop shell commands: a camelCase code and an owned message.

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>

namespace qm {

struct CommandError {
    const char* code;
    const char* message;

    friend bool operator==(const CommandError& a, const CommandError& b)
    {
        return std::string_view(a.code) == b.code && std::string_view(a.message) == b.message;
    }
};

// {"code": …, "message": …}, in this order and nothing else.
boost::json::value serialize_command_error(const CommandError& error);

struct DesktopShellError {
    const char* code;
    std::string message;
};

DesktopShellError new_desktop_shell_error(const char* code, std::string_view message);
boost::json::value serialize_desktop_shell_error(DesktopShellError error);

namespace desktop_shell_codes {
inline constexpr const char* OS_OPERATION_FAILED = "osOperationFailed";
inline constexpr const char* PATH_UNAVAILABLE = "pathUnavailable";
inline constexpr const char* INVALID_ARGUMENT = "invalidArgument";
inline constexpr const char* UNSUPPORTED_NAVIGATION = "unsupportedNavigation";
inline constexpr const char* UNSAFE_URL = "unsafeUrl";
inline constexpr const char* SCALE_OUT_OF_BOUNDS = "scaleOutOfBounds";
}  // namespace desktop_shell_codes

inline constexpr const char* DESKTOP_OPERATION_FAILED_MESSAGE =
    "The requested desktop operation could not be completed.";
inline constexpr const char* PATH_UNAVAILABLE_MESSAGE = "The selected path is unavailable.";

// The generic failure of each command family, used when a command's blocking
// work ends abnormally.
inline constexpr CommandError INTERNAL_ERROR{"INTERNAL", "The desktop operation could not be completed."};
inline constexpr CommandError TERMINAL_OPERATION_FAILED{"TERMINAL_OPERATION_FAILED",
                                                        "The terminal operation could not be completed."};
inline constexpr CommandError AGENT_OPERATION_FAILED{"OPERATION_FAILED", "The agent operation could not be completed."};
inline constexpr CommandError INTEGRATION_OPERATION_FAILED{"OPERATION_FAILED",
                                                           "The integration operation could not be completed."};
inline constexpr CommandError FILE_OPERATION_FAILED{"FILE_OPERATION_FAILED",
                                                    "The desktop file operation could not be completed."};
inline constexpr CommandError THREAD_RUNTIME_FAILED{"THREAD_RUNTIME_FAILED",
                                                    "The workspace thread runtime could not be started."};

}  // namespace qm
