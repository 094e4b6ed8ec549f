/*
 * Answers two commands by reading their arguments from the invocation, checking them and settling
 * the responder before returning. Each failed check rejects with a string and returns at once, so
 * an invocation gets a single answer. The probe only echoes checked values and constants, whereas
 * the close decision acts on the application that the invocation carries.
 */
#include "app/diagnostic_commands.h"

#include "app/lifecycle.h"
#include "commands/command_row.h"

namespace qm::app {

namespace {

// Returns the text for the first rule the id breaks, or nothing when it passes. The length counts
// bytes: 64 pass, 65 do not.
std::optional<std::string> probe_id_problem(std::string_view probe_id)
{
    if (probe_id.empty())
        return "probeId must not be empty";
    if (probe_id.size() > 64)
        return "probeId exceeds the 64-byte limit";
    // "probe-1" passes, while "Probe-1" fails at its capital letter.
    for (char c : probe_id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return "probeId contains unsupported characters";
    return std::nullopt;
}

}  // namespace

void diagnostic_command(shell::CommandInvocation& invocation, CommandContext&)
{
    auto probe_id = read_argument<std::string>(invocation, "probeId");
    if (!probe_id)
        return invocation.responder.reject(boost::json::value(probe_id.error()));
    auto renderer = read_argument<std::string>(invocation, "renderer");
    if (!renderer)
        return invocation.responder.reject(boost::json::value(renderer.error()));
    // Both arguments have been read by now, so an unreadable renderer is reported before a
    // malformed id.
    if (auto problem = probe_id_problem(*probe_id))
        return invocation.responder.reject(boost::json::value(*problem));
    if (*renderer != RENDERER_IDENTIFIER)
        return invocation.responder.reject(boost::json::value("renderer is not supported by the Phase 1 diagnostic"));

    invocation.responder.resolve(record::write(
        DiagnosticProbeReply{*probe_id, std::string(RENDERER_IDENTIFIER), true, std::string(RUNTIME_NAME)}));
}

void resolve_main_window_close(shell::CommandInvocation& invocation, CommandContext&)
{
    auto request = read_argument<CloseResolutionRequest>(invocation, "request");
    if (!request)
        return invocation.responder.reject(boost::json::value(request.error()));
    if (request->action == "quit") {
        quit_application(invocation.app);
        return invocation.responder.resolve(nullptr);
    }
    if (request->action == "background") {
        // The null test comes first, so has_window is not called without an application.
        if (!invocation.app || !invocation.app->has_window("main"))
            return invocation.responder.reject(boost::json::value("The Quillmarrow window is unavailable."));
        if (!invocation.app->hide_window("main"))
            return invocation.responder.reject(boost::json::value("Quillmarrow could not be hidden to the menu bar."));
        return invocation.responder.resolve(nullptr);
    }
    // Matching is exact: "Quit" or an empty action ends here, with nothing closed or hidden.
    invocation.responder.reject(boost::json::value("The close request action is invalid."));
}

}  // namespace qm::app
