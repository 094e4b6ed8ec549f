/*
 * Connects the personal agents to the application's commands and manages the lifetime of their
 * services. The services are built first, the schedule runner is started separately, and shut_down
 * ends both. Commands and scheduled runs meet in handle_personal_agent_request, so both follow the
 * same rules. The command handlers turn failures and exceptions into short sentences for the
 * caller.
 */
#include "personal_agents/personal_agent_command_rows.h"

#include "commands/command_row.h"
#include "common/json/json_text.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/own_executable.h"
#include "personal_agents/agent_browser_preview.h"
#include "personal_agents/agent_runtimes.h"
#include "personal_agents/agent_schedules.h"
#include "personal_agents/personal_agent_requests.h"
#include "personal_agents/personal_agent_services.h"

#include <filesystem>

namespace qm {

namespace {

// A failure answers with the sentence alone, as a JSON string.
Result<boost::json::value, std::string> agents_request(PersonalAgentServices& services,
                                                       const boost::json::value& request)
{
    // The request has already been parsed, so the limit is measured on its compact text written
    // out again, not on the bytes that arrived. A request of exactly the maximum size passes.
    if (to_json_text(request).size() > MAX_AGENT_REQUEST_BYTES)
        return tl::unexpected(std::string("The agent request is too large."));
    try {
        return handle_personal_agent_request(services.service, services.environment, request);
    } catch (...) {
        // The exception's text goes to the log alone; the caller gets a fixed sentence.
        log::error("phase_agents_request", "the operation threw " + log::current_exception_text());
        return tl::unexpected(std::string("The agent operation was interrupted."));
    }
}

// `id` (the agent id) alone; the reply is null, {url, imageBase64} or the
// failure's sentence.
void agents_browser_preview(shell::CommandInvocation& invocation, app::CommandContext&)
{
    auto id = app::read_argument<std::string>(invocation, "id");
    if (!id)
        return invocation.responder.reject(boost::json::value(id.error()));
    // The state is looked up on each call, and a missing application and a missing state are
    // answered alike. The preview code below can then rely on the pointer.
    auto services = invocation.app ? invocation.app->states().get<PersonalAgentServices>() : nullptr;
    if (!services)
        return invocation.responder.reject(boost::json::value("The agent is unavailable."));
    // This handler answers through the responder itself, so an exception must also end in a
    // reject; otherwise the caller would be left waiting for a reply.
    try {
        auto preview = agent_browser_preview(*services->service, services->environment, *id);
        if (!preview)
            return invocation.responder.reject(boost::json::value(preview.error()));
        invocation.responder.resolve(record::write(*preview));
    } catch (...) {
        log::error("phase_agents_browser_preview", "the preview threw " + log::current_exception_text());
        invocation.responder.reject(boost::json::value("The browser preview was interrupted."));
    }
}

}  // namespace

// Fills the service and its environment but does not start schedules; start_schedule_runner has to
// be called for that, and needs the service created here.
std::shared_ptr<PersonalAgentServices> new_personal_agent_services(const std::filesystem::path& data_directory,
                                                                   std::shared_ptr<Database> database)
{
    auto services = std::make_shared<PersonalAgentServices>();
    services->service = std::make_shared<AgentService>();
    services->environment.data_directory = data_directory;
    services->environment.capabilities = stored_capability_catalog(std::move(database));
    services->environment.executable = own_executable;
    std::error_code error;
    // Clears what earlier runs left in the model probe folder. The error code overload keeps a
    // missing folder from throwing: the iterator is then at its end and the loop does nothing.
    for (const auto& leftover : std::filesystem::directory_iterator(data_directory / "agent-model-probes", error))
        remove_folder_with_retries(leftover.path());
    return services;
}

void PersonalAgentServices::start_schedule_runner()
{
    // The callback holds a weak pointer and its own copy of the environment, so it neither keeps
    // the service alive nor refers back to this object. While a request runs, the locked pointer
    // keeps the service in existence; once the service is gone, the request fails with a sentence.
    std::weak_ptr<AgentService> weak = service;
    auto environment_copy = environment;
    schedule_runner = std::make_shared<ScheduleRunner>(
        service, environment.data_directory, [weak, environment_copy](const boost::json::object& request) {
            auto shared = weak.lock();
            if (!shared)
                return Result<boost::json::value, std::string>(
                    tl::unexpected(std::string("The agent service is shutting down.")));
            return handle_personal_agent_request(shared, environment_copy, request);
        });
}

// The service is shut down before the runner is stopped. The time limit is passed to the service
// alone. The runner is null if schedules were never started, hence the test.
void PersonalAgentServices::shut_down(std::chrono::milliseconds limit)
{
    service->shut_down(limit);
    if (schedule_runner)
        schedule_runner->stop();
}

boost::json::value personal_agent_message_payload(const std::string& agent_id,
                                                  const std::optional<std::string>& group_id,
                                                  const boost::json::object& record)
{
    return record::write(PersonalAgentMessage{agent_id, record, group_id});
}

boost::json::value personal_agent_state_payload(const AgentTurnState& state) { return record::write(state); }

std::vector<app::CommandRow> personal_agent_command_rows()
{
    using namespace app;
    // The two handlers have different shapes: the first returns a result that is turned into the
    // reply, while the second receives the invocation and answers it itself.
    return {
        command("phase_agents_request", Mode::Async, ErrorForm::String, &agents_request),
        command_with_arguments<void, std::optional<AgentBrowserPreview>>("phase_agents_browser_preview", Mode::Async,
                                                                         ErrorForm::String, &agents_browser_preview),
    };
}

}  // namespace qm
