#pragma once
// The two error records that commands answer with.
//
// CommandError carries two constant texts, so it costs nothing to build or
// copy; every (code, message) pair is named once, in the table below.
// DesktopShellError is the record of the desktop shell commands: a camelCase
// code and an owned message.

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

// Logs the cause that the error's sentence leaves out, and gives the error:
// `return tl::unexpected(refusal(INVALID_GIT_INPUT_ERROR, "commit", "nothing is staged"));`
CommandError refusal(const CommandError& error, std::string_view where, std::string_view cause);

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

// Every command error is a row of a table: the name code uses, the family of
// commands that answers it, the wire code and the text. A code may carry
// different texts in different families (AGENT_UNAVAILABLE for the agent
// commands and for threads), never two texts under one name. The domain that
// owns an error names it in its own table (git/git_errors.h, …); this one
// holds only what every family shares: the failure a command's row answers
// when its work ends abnormally, and the refusals of a malformed request
// that several domains give. Areas map their own errors onto these names at
// their boundary.
enum class CommandErrorFamily { desktop, git, workspace, terminal, agent, thread, integration, update };

// clang-format off
#define QM_COMMAND_ERRORS(X)                                                                                          \
    /* The generic failure of each family, when a command's blocking work ends abnormally. */                         \
    X(desktop, INTERNAL_ERROR, "INTERNAL", "The desktop operation could not be completed.")                           \
    X(desktop, FILE_OPERATION_FAILED, "FILE_OPERATION_FAILED", "The desktop file operation could not be completed.")  \
    X(terminal, TERMINAL_OPERATION_FAILED, "TERMINAL_OPERATION_FAILED", "The terminal operation could not be completed.") \
    X(agent, AGENT_OPERATION_FAILED, "OPERATION_FAILED", "The agent operation could not be completed.")               \
    X(integration, INTEGRATION_OPERATION_FAILED, "OPERATION_FAILED", "The integration operation could not be completed.") \
    X(thread, THREAD_RUNTIME_FAILED, "THREAD_RUNTIME_FAILED", "The workspace thread runtime could not be started.")   \
    /* The refusal of a malformed request, given by several domains of a family. */                                   \
    X(desktop, INVALID_DESKTOP_REQUEST, "INVALID_ARGUMENT", "The desktop request is invalid.")                        \
    X(agent, AGENT_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The agent request is invalid.")                             \
    X(thread, THREAD_INVALID_ARGUMENT, "INVALID_ARGUMENT", "The workspace thread request is invalid.")
// clang-format on

// A table's rows define their errors, and list them for the tests of the
// table as a whole.
#define QM_DEFINE_COMMAND_ERROR(family, name, code, text) inline constexpr CommandError name{code, text};
#define QM_COMMAND_ERROR_ROW(family, name, code, text) CommandErrorRow{CommandErrorFamily::family, #name, name},

struct CommandErrorRow {
    CommandErrorFamily family;
    std::string_view name;
    CommandError error;
};

QM_COMMAND_ERRORS(QM_DEFINE_COMMAND_ERROR)

}  // namespace qm
