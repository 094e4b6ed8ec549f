/*
 * Carries out agent requests that arrive as JSON objects with an `operation` name. The dispatcher
 * passes each one to the store, turn, group, file or schedule code and returns its value or a
 * sentence describing the failure. Running turns are shared through a locked map: stopping and
 * approving leave a mark in the turn's entry, and the detail view reads the same entries to show
 * live text and open approvals.
 */
#include "personal_agents/personal_agent_requests.h"

#include "personal_agents/acp_session.h"
#include "personal_agents/agent_capabilities.h"
#include "personal_agents/agent_deletion.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_files.h"
#include "personal_agents/agent_groups.h"
#include "personal_agents/agent_runtimes.h"
#include "personal_agents/agent_schedules.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/agent_turns.h"
#include "personal_agents/chat_log.h"

#include <boost/json/object.hpp>

#include <functional>
#include <map>

namespace qm {

namespace json = boost::json;

namespace {

using Reply = Result<json::value, std::string>;

// Sets the turn's stop flag and returns without waiting for the turn to end. An agent with no
// running turn also gets null, so repeating a stop does no harm.
Reply stop_turn(AgentService& service, const json::object& request)
{
    auto turns = service.turns.lock();
    if (turns.poisoned())
        return tl::unexpected(std::string("The agent service is unavailable."));
    if (auto it = turns->find(string_member_text(request, "id")); it != turns->end() && it->second.stop)
        *it->second.stop = true;
    return json::value(nullptr);
}

// Records the user's choice in the turn's entry, under the turns lock so that check and store are
// one step. The pending approval itself is left in place.
Reply approve_turn(AgentService& service, const json::object& request)
{
    auto turns = service.turns.lock();
    if (turns.poisoned())
        return tl::unexpected(std::string("The agent service is unavailable."));
    auto it = turns->find(string_member_text(request, "id"));
    if (it == turns->end() || !it->second.pending_approval)
        return tl::unexpected(std::string("This approval has expired."));
    auto& turn = it->second;
    auto request_id = string_member_text(request, "requestId");
    auto option_id = string_member_text(request, "optionId");
    const auto& approval = *turn.pending_approval;
    bool known_option = false;
    // The chosen option must be one that the approval offered. If the options are "allow" and
    // "deny", an `optionId` of "maybe" leaves the flag false; a missing or malformed options list
    // does the same.
    if (const auto* options = approval.if_contains("options"); options && options->is_array())
        for (const auto& option : options->as_array())
            if (const auto* object = option.if_object())
                known_option = known_option || string_member_text(*object, "optionId") == option_id;
    // The first decision wins, so a second click can't change it. Comparing the request id keeps
    // an answer meant for an earlier approval from being applied to the current one.
    if (turn.pending_decision || string_member_text(approval, "id") != request_id || !known_option)
        return tl::unexpected(std::string("This approval is no longer available."));
    turn.pending_decision = PendingDecision{request_id, option_id};
    return json::value(nullptr);
}

Reply send_message(const std::shared_ptr<AgentService>& service, const AgentEnvironment& environment,
                   const json::object& request)
{
    // The message is read and checked against its size limit first, so a bad one never starts a
    // turn.
    auto message = TRY(read_text_field(request, "message", MAX_AGENT_MESSAGE_BYTES));
    TRY(start_agent_turn(service, environment, string_member_text(request, "id"), message, std::nullopt, 0,
                         std::nullopt));
    return json::value(nullptr);
}

}  // namespace

// Combines stored data with the state of running turns. Settings are loaded first, so an agent
// that can't be loaded fails before its log is read. The log is read before the turns lock is
// taken, which keeps that file work from holding up running turns.
Reply personal_agent_detail(AgentService& service, const AgentEnvironment& environment, const std::string& id)
{
    auto record = TRY(load_agent_settings(environment.data_directory, id));
    auto entry = agent_list_entry(service, std::move(record));
    auto folder = TRY(agent_folder_path(environment.data_directory, id));
    auto messages = TRY(read_chat_log(folder / "chat.jsonl"));
    json::value approval = nullptr;
    json::array related;
    {
        auto turns = service.turns.lock();
        if (turns.poisoned())
            return tl::unexpected(std::string("The agent is unavailable."));
        if (auto it = turns->find(id); it != turns->end()) {
            const auto& turn = it->second;
            if (turn.pending_approval)
                approval = *turn.pending_approval;
            // The finished answer may already be in the log while the turn's entry still holds its
            // text. A message with the turn's id then suppresses the streaming copy, so the text
            // isn't shown twice.
            bool stored = false;
            for (const auto& message : messages)
                if (const auto* object = message.if_object())
                    stored = stored || string_member_text(*object, "id") == turn.turn_id;
            if (!turn.streaming_text.empty() && !stored && entry.is_object()) {
                auto streaming = new_chat_message("assistant", turn.streaming_text, &entry.as_object());
                // The streaming message takes the turn's id, the same id that the check above
                // looks for among stored messages.
                streaming["id"] = turn.turn_id;
                streaming["streaming"] = true;
                messages.push_back(std::move(streaming));
            }
        }
        // Collects approvals that are waiting in exchanges connected to this agent, at most two
        // links away. If B's peer is this agent and C's peer is B, approvals of both B and C are
        // listed; a turn whose peer is C is not.
        for (const auto& [other_id, turn] : *turns) {
            if (!turn.pending_approval || !turn.exchange_peer_id)
                continue;
            bool related_turn = *turn.exchange_peer_id == id;
            // The second link counts only while the peer has a turn in the map. An entry without a
            // peer compares unequal to the id, so it can't match by accident.
            if (!related_turn)
                if (auto peer = turns->find(*turn.exchange_peer_id);
                    peer != turns->end() && peer->second.exchange_peer_id == id)
                    related_turn = true;
            if (!related_turn)
                continue;
            // An agent whose settings can't be loaded is left out instead of failing the whole
            // detail view.
            auto other = load_agent_settings(environment.data_directory, other_id);
            if (!other || !other->is_object())
                continue;
            const auto* name = other->as_object().if_contains("name");
            related.push_back(json::object{{"agentId", other_id},
                                           {"agentName", name ? *name : json::value(nullptr)},
                                           {"approval", *turn.pending_approval}});
        }
    }
    json::value presentation = nullptr;
    {
        // A poisoned presentations lock just leaves the field null, unlike a poisoned turns lock,
        // which fails the request.
        auto presentations = service.presentations.lock();
        if (!presentations.poisoned())
            if (auto it = presentations->find(id); it != presentations->end())
                presentation = it->second;
    }
    return json::object{{"agent", std::move(entry)},
                        {"approval", std::move(approval)},
                        {"messages", std::move(messages)},
                        {"presentation", std::move(presentation)},
                        {"relatedApprovals", std::move(related)}};
}

// Operation names are compared exactly and the first match returns. A request that isn't an
// object, one without a string `operation` and one with an unknown name all get the same sentence.
// An absent `id` is not checked here but left to the function that receives it.
Reply handle_personal_agent_request(const std::shared_ptr<AgentService>& service, const AgentEnvironment& environment,
                                    const json::value& request)
{
    const std::string unsupported = "This agent operation is not supported.";
    const auto* object = request.if_object();
    if (!object)
        return tl::unexpected(unsupported);
    const auto* operation_value = object->if_contains("operation");
    if (!operation_value || !operation_value->is_string())
        return tl::unexpected(unsupported);
    std::string_view operation = operation_value->as_string();
    const auto& data = environment.data_directory;
    if (operation == "list")
        return TRY(list_agent_folders(*service, data));
    if (operation == "save")
        return save_agent(*service, environment, *object);
    if (operation == "detail")
        return personal_agent_detail(*service, environment, string_member_text(*object, "id"));
    if (operation == "send")
        return send_message(service, environment, *object);
    if (operation == "stop")
        return stop_turn(*service, *object);
    if (operation == "approve")
        return approve_turn(*service, *object);
    if (operation == "archive")
        return archive_agent(*service, data, *object);
    if (operation == "runtimes")
        return json::value(runtime_statuses());
    if (operation == "models")
        return lookup_runtime_models(environment, *object);
    if (operation == "delete")
        return delete_agent(*service, data, string_member_text(*object, "id"));
    if (operation == "files") {
        // The loaded settings are discarded; the call is made for its failure, which ends the
        // request before the file list is read.
        TRY(load_agent_settings(data, string_member_text(*object, "id")));
        auto paths = TRY(list_agent_files(TRY(agent_folder_path(data, string_member_text(*object, "id"))) / "files"));
        return json::value(json::array(paths.begin(), paths.end()));
    }
    if (operation == "read") {
        TRY(load_agent_settings(data, string_member_text(*object, "id")));
        auto folder = TRY(agent_folder_path(data, string_member_text(*object, "id")));
        // The requested path is handed over together with the agent's `files` folder, not the
        // agent folder that also holds the settings and the chat log.
        return json::value(TRY(read_agent_file(folder / "files", string_member_text(*object, "path"))));
    }
    if (operation == "groups")
        return json::value(TRY(list_agent_groups(data)));
    if (operation == "save-group")
        return save_agent_group(*service, data, *object);
    if (operation == "group-detail")
        return agent_group_detail(*service, data, string_member_text(*object, "id"));
    if (operation == "send-group") {
        auto message = TRY(read_text_field(*object, "message", MAX_AGENT_MESSAGE_BYTES));
        TRY(send_group_message(service, environment, string_member_text(*object, "id"), message));
        return json::value(nullptr);
    }
    if (operation == "stop-group")
        return stop_agent_group(*service, string_member_text(*object, "id"));
    if (operation == "schedules")
        return json::value(TRY(load_agent_schedules(data)));
    if (operation == "save-schedule")
        return save_agent_schedule(*service, data, *object, std::chrono::system_clock::now());
    if (operation == "toggle-schedule")
        return toggle_agent_schedule(*service, data, *object);
    // The schedule's own request comes back through this same function, so it gets the same checks
    // as a direct one. The lambda captures by reference and is therefore valid only until this
    // call returns.
    if (operation == "run-schedule")
        return run_agent_schedule(*service, data, string_member_text(*object, "id"), [&](const json::object& nested) {
            return handle_personal_agent_request(service, environment, nested);
        });
    if (operation == "remove-schedule")
        return remove_agent_schedule(*service, data, string_member_text(*object, "id"));
    if (operation == "capabilities")
        return json::value(TRY(agent_capabilities(*environment.capabilities)));
    return tl::unexpected(unsupported);
}

}  // namespace qm
