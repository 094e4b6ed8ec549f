/*
 * Serves pages of a run's rows to the user interface as a plugin command. The registered handler
 * hands each invocation to the blocking pool, where the request is checked, the storage lock
 * taken, the page read and the responder settled. Malformed requests are refused with an
 * INVALID_REQUEST object, before the application state is looked up; later failures go through the
 * shared command errors.
 */
#include "app/document_plugin.h"

#include "agents/agent_errors.h"
#include "app_state/application_state.h"
#include "commands/executors.h"
#include "common/command_error.h"
#include "common/json/record.h"
#include "common/log.h"
#include "platform/shell/window_shell.h"
#include "run_records/run_rows.h"
#include "storage/database.h"
#include "storage/storage_error.h"

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::app {

namespace {

boost::json::value invalid_request(std::string message)
{
    return boost::json::object{{"code", "INVALID_REQUEST"}, {"message", std::move(message)}};
}

// The request read by the shared record reader, or its refusal; what the
// reader cannot refuse (an empty id, a negative sequence) is refused here,
// naming the argument at fault.
Result<RunRowsRequest, std::string> read_request(const shell::CommandInvocation& invocation)
{
    // A repeated key is refused first, because the parsed payload alone need not show that a key
    // came twice.
    if (invocation.repeated_key)
        return tl::unexpected("duplicate field `" + invocation.repeated_key->key + "`");
    const auto* payload = std::get_if<boost::json::value>(&invocation.payload);
    if (!payload || !payload->is_object())
        return tl::unexpected(std::string("the request must be a JSON object"));
    auto request = TRY(record::read<RunRowsRequest>(*payload));
    if (request.run_id.empty())
        return tl::unexpected(std::string("`runId` must be a run's id"));
    auto negative = [](std::string_view key) {
        return tl::unexpected("`" + std::string(key) + "` must be an integer of 0 or more");
    };
    // 0 is accepted and -1 refused; outputAfter is tested first, so it is the one named when both
    // are negative.
    if (request.output_after < 0)
        return negative("outputAfter");
    if (request.events_after < 0)
        return negative("eventsAfter");
    return request;
}

void answer_run_rows(const shell::CommandInvocation& invocation)
{
    const auto& responder = invocation.responder;
    auto request = read_request(invocation);
    if (!request)
        return responder.reject(invalid_request(std::move(request).error()));
    auto state = invocation.app ? invocation.app->states().get<ApplicationState>() : nullptr;
    if (!state) {
        log::warn("run rows", "asked before the store was open");
        return responder.reject(serialize_command_error(AGENT_OPERATION_FAILED));
    }
    // The lambda gives TRY a function to return from, so a failed lock and a failed read both end
    // up in `read`. It also limits the guard's life: the storage lock is released before logging
    // or answering.
    auto read = [&]() -> Result<std::optional<RunRowsPage>, StorageError> {
        auto guard = TRY(lock_storage(state->database()));
        return read_run_rows_page(*guard, request->run_id, request->output_after, request->events_after);
    }();
    if (!read) {
        log::warn("run rows", "run " + request->run_id + ": " + read.error().message());
        return responder.reject(serialize_command_error(command_error_from_storage_error(read.error())));
    }
    // The read succeeded but returned no page, which is answered as not found and, unlike a
    // storage error, is not logged.
    if (!*read)
        return responder.reject(serialize_command_error(AGENT_NOT_FOUND));
    responder.resolve(record::write(**read));
}

}  // namespace

void register_document_plugin(shell::WindowShell& shell, Executors& executors)
{
    // The pool is captured by reference, so it must outlive the last call of this handler. The
    // invocation is moved into the work item because the handler returns before the answer is
    // made.
    shell.register_plugin_command("document", "run_rows", [&executors](shell::CommandInvocation invocation) {
        executors.spawn_blocking([invocation = std::move(invocation)] { answer_run_rows(invocation); });
    });
}

}  // namespace qm::app
