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

struct RunRowsRequest {
    std::string run_id;
    std::int64_t output_after = 0;
    std::int64_t events_after = 0;
};

boost::json::value invalid_request(std::string message)
{
    return boost::json::object{{"code", "INVALID_REQUEST"}, {"message", std::move(message)}};
}

// A sequence to read after: an integer of 0 or more.
Result<std::int64_t, std::string> sequence_argument(const boost::json::object& request, std::string_view key)
{
    const auto* value = request.if_contains(key);
    if (!value)
        return tl::unexpected("missing field `" + std::string(key) + "`");
    if (value->is_int64() && value->get_int64() >= 0)
        return value->get_int64();
    return tl::unexpected("`" + std::string(key) + "` must be an integer of 0 or more");
}

// The request, or the refusal that names the argument at fault.
Result<RunRowsRequest, std::string> read_request(const shell::CommandInvocation& invocation)
{
    if (invocation.repeated_key)
        return tl::unexpected("duplicate field `" + invocation.repeated_key->key + "`");
    const auto* payload = std::get_if<boost::json::value>(&invocation.payload);
    const auto* request = payload ? payload->if_object() : nullptr;
    if (!request)
        return tl::unexpected(std::string("the request must be a JSON object"));
    const auto* run_id = request->if_contains("runId");
    if (!run_id || !run_id->is_string() || run_id->get_string().empty())
        return tl::unexpected(std::string("`runId` must be a run's id"));
    return RunRowsRequest{std::string(run_id->get_string()), TRY(sequence_argument(*request, "outputAfter")),
                          TRY(sequence_argument(*request, "eventsAfter"))};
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
    auto read = [&]() -> Result<std::optional<RunRowsPage>, StorageError> {
        auto guard = TRY(lock_storage(state->database()));
        return read_run_rows_page(*guard, request->run_id, request->output_after, request->events_after);
    }();
    if (!read) {
        log::warn("run rows", "run " + request->run_id + ": " + read.error().message());
        return responder.reject(serialize_command_error(command_error_from_storage_error(read.error())));
    }
    if (!*read)
        return responder.reject(serialize_command_error(AGENT_NOT_FOUND));
    responder.resolve(record::write(**read));
}

}  // namespace

void register_document_plugin(shell::WindowShell& shell, Executors& executors)
{
    shell.register_plugin_command("document", "run_rows", [&executors](shell::CommandInvocation invocation) {
        executors.spawn_blocking([invocation = std::move(invocation)] { answer_run_rows(invocation); });
    });
}

}  // namespace qm::app
