/*
 * Connects two commands of the command table to the voice state. Each handler looks up the state
 * it needs, reads its arguments, runs one operation and settles the invocation's responder with
 * the outcome. One passes a JSON request on to VoiceService; the other passes an operation name
 * and optional key codes to the dictation window code, together with the shell.
 */
#include "voice/voice_command_rows.h"

#include "commands/command_row.h"
#include "common/log.h"
#include "platform/shell/window_shell.h"
#include "voice/dictation_window.h"
#include "voice/voice_service.h"

namespace qm {

namespace {

// Runs as blocking work: an operation may wait for the speech worker.
// Answers and failures are plain strings.
void voice_request(shell::CommandInvocation& invocation, app::CommandContext&)
{
    auto service = app::detail::find_state<voice::VoiceService>(invocation);
    if (!service)
        return;
    auto request = app::read_argument<boost::json::value>(invocation, "request");
    if (!request)
        return invocation.responder.reject(boost::json::value(request.error()));
    const auto* object = request->if_object();
    const auto* operation = object ? object->if_contains("operation") : nullptr;
    // VoiceService::handle has no branch for "copy" and would call it unknown, so it is picked out
    // here. A request that is no object, or whose operation is no string, goes on to handle, which
    // refuses it.
    if (operation && operation->is_string() && operation->get_string() == "copy")
        return app::detail::answer(invocation.responder, service->copy(*request));
    try {
        app::detail::answer(invocation.responder, service->handle(*request));
    } catch (...) {
        // The exception's text goes to the log, while the caller gets a fixed sentence, so a
        // throwing operation still ends in an answer.
        log::error("phase_voice_request", "the voice operation threw " + log::current_exception_text());
        invocation.responder.reject(boost::json::value("Voice operation interrupted."));
    }
}

// The dictation window's operations. Its window calls are carried to the
// event loop by the shell; this body runs off it, as "shortcut" may wait for
// the keyboard monitor to start.
void voice_window(shell::CommandInvocation& invocation, app::CommandContext&)
{
    auto service = app::detail::find_state<voice::VoiceService>(invocation);
    if (!service)
        return;
    auto dictation = app::detail::find_state<voice::DictationServices>(invocation);
    if (!dictation)
        return;
    auto operation = app::read_argument<std::string>(invocation, "operation");
    if (!operation)
        return invocation.responder.reject(boost::json::value(operation.error()));
    // Two layers: the outer result says whether the argument could be read, the inner optional
    // whether keys were given at all.
    auto keys = app::read_argument<std::optional<std::vector<std::uint32_t>>>(invocation, "keys");
    if (!keys)
        return invocation.responder.reject(boost::json::value(keys.error()));
    auto* shell = invocation.app ? invocation.app->window_shell() : nullptr;
    if (!shell)
        return invocation.responder.reject(boost::json::value("Window unavailable."));
    auto done = voice::run_dictation_operation(*shell, service, dictation, *operation, *keys);
    if (!done)
        return invocation.responder.reject(boost::json::value(done.error()));
    // The operation yields no value of its own, so success is answered with null.
    invocation.responder.resolve(nullptr);
}

}  // namespace

std::vector<app::CommandRow> voice_command_rows()
{
    using namespace app;
    return {
        command_with_arguments("phase_voice_request", Mode::Async, ErrorForm::String, &voice_request),
        command_with_arguments<void, std::nullptr_t>("phase_voice_window", Mode::Async, ErrorForm::String,
                                                     &voice_window),
    };
}

}  // namespace qm
