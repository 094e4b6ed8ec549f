#include "voice/voice_command_rows.h"

#include "app/commands/command_row.h"
#include "common/log.h"
#include "voice/voice_service.h"

namespace qm {

namespace {

// Runs as blocking work: an operation may wait for the speech worker.
// Answers and failures are plain strings.
void phase_voice_request(shell::CommandInvocation& invocation, app::CommandContext&)
{
    auto service = app::detail::find_state<voice::VoiceService>(invocation);
    if (!service)
        return;
    auto request = app::read_argument<boost::json::value>(invocation, "request");
    if (!request)
        return invocation.responder.reject(boost::json::value(request.error()));
    const auto* object = request->if_object();
    const auto* operation = object ? object->if_contains("operation") : nullptr;
    if (operation && operation->is_string() && operation->get_string() == "copy")
        return app::detail::answer(invocation.responder, service->copy(*request));
    try {
        app::detail::answer(invocation.responder, service->handle(*request));
    } catch (...) {
        log::error("phase_voice_request", "the voice operation threw " + log::current_exception_text());
        invocation.responder.reject(boost::json::value("Voice operation interrupted."));
    }
}

}  // namespace

std::vector<app::CommandRow> voice_command_rows()
{
    using namespace app;
    return {
        command_with_arguments("phase_voice_request", Mode::Async, ErrorForm::String, &phase_voice_request),
    };
}

}  // namespace qm
