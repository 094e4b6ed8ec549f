/*
 * Runs one message through one agent on a thread of its own. Starting a turn checks it and
 * registers it in the service's turn map, logs the incoming message, announces the state and
 * launches the thread, which drives a runtime process, logs the result, unregisters the turn and
 * then fulfils the caller's future. The map entry is the shared state: it keeps an agent to one
 * turn and carries the stop flag, the turn id and the text streamed so far. Once registered, a
 * turn that fails to start must be erased and announced again, or the agent would stay busy.
 */
#include "personal_agents/agent_turns.h"

#include "common/log.h"
#include "common/named_thread.h"
#include "common/text.h"
#include "common/uuid.h"
#include "personal_agents/acp_session.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_runtimes.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/chat_log.h"

#include <pthread.h>

#include <thread>

namespace qm {

namespace json = boost::json;

namespace {

// The thread's own copies, since the caller's references may be gone while the turn runs. Only the
// service and the stop flag are shared; the flag is the same object the map entry holds.
struct TurnInputs {
    std::shared_ptr<AgentService> service;
    AgentEnvironment environment;
    std::string agent_id;
    std::string message;
    std::optional<std::string> group_id;
    int depth = 0;
    json::object settings;
    StopFlag stop;
};

Result<std::string, std::string> run_session(TurnInputs& turn)
{
    auto runtime = string_member_text(turn.settings, "runtime");
    auto effort = string_member_text(turn.settings, "reasoningEffort");
    auto folder = TRY(agent_folder_path(turn.environment.data_directory, turn.agent_id));
    auto process = TRY(spawn_runtime_process(runtime, folder, effort, true));
    std::string turn_id;
    {
        // Locked only for the lookup, so that the map stays free for others during the long
        // session.
        auto turns = turn.service->turns.lock();
        if (auto it = turns->find(turn.agent_id); it != turns->end())
            turn_id = it->second.turn_id;
    }
    turn.service->track_runtime(turn_id, process->child);
    Result<std::string, std::string> outcome = tl::unexpected(std::string());
    // Nothing may escape here: the process below must still be stopped and forgotten, and an
    // exception leaving the thread function would end the whole application.
    try {
        outcome = run_agent_session(*turn.service, turn.environment, turn.settings, turn.message, turn.group_id,
                                    turn.depth, turn.stop, *process);
    } catch (...) {
        log::error("personal agent turn", "the session failed: " + log::current_exception_text());
        outcome = tl::unexpected(std::string("The runtime stopped unexpectedly. Your conversation is saved."));
    }
    // Stopped before it is forgotten, so the child stays tracked for as long as it may be running.
    stop_runtime_process(*process);
    turn.service->forget_runtime(turn_id);
    return outcome;
}

Result<std::string, std::string> run_agent_turn(TurnInputs& turn)
{
    auto outcome = run_session(turn);
    std::string turn_id;
    std::string streamed;
    {
        // Read before the entry is erased below, because the turn id and the streamed text are
        // taken from it.
        auto turns = turn.service->turns.lock();
        if (auto it = turns->find(turn.agent_id); it != turns->end()) {
            turn_id = it->second.turn_id;
            streamed = it->second.streaming_text;
        }
    }
    Result<void, std::string> appended;
    if (!outcome) {
        // Text already streamed is kept as a partial reply under the turn's id, ahead of the error
        // record.
        if (!streamed.empty()) {
            auto partial = new_chat_message("assistant", streamed, &turn.settings);
            partial["id"] = turn_id;
            appended = append_chat_record(*turn.service, turn.environment.data_directory, turn.agent_id, turn.group_id,
                                          partial);
        }
        auto error = new_chat_message("error", outcome.error(), &turn.settings);
        auto written = append_chat_record(*turn.service, turn.environment.data_directory, turn.agent_id, turn.group_id,
                                          error);
        // Keeps the first failure: the second result counts only if the first append succeeded or
        // was not needed.
        if (appended)
            appended = written;
    } else {
        auto reply = new_chat_message("assistant", *outcome, &turn.settings);
        if (!turn_id.empty())
            reply["id"] = turn_id;
        appended = append_chat_record(*turn.service, turn.environment.data_directory, turn.agent_id, turn.group_id,
                                      reply);
    }
    // Erased only after the result is logged, so the agent's next turn cannot start before this
    // one's answer is in the log.
    turn.service->turns.lock()->erase(turn.agent_id);
    turn.service->announce_turn_state(turn.agent_id, turn.group_id);
    // A result that could not be logged is reported as a failure, even when the agent did answer.
    if (!appended) {
        log::error("personal agent turn", "the turn's result could not be logged: " + appended.error());
        return tl::unexpected(appended.error());
    }
    return outcome;
}

}  // namespace

Result<TurnResult, std::string> start_agent_turn(const std::shared_ptr<AgentService>& service,
                                                 const AgentEnvironment& environment, const std::string& agent_id,
                                                 const std::string& message, const std::optional<std::string>& group_id,
                                                 int depth, const std::optional<json::object>& peer)
{
    auto fail = [](std::string text) -> Result<TurnResult, std::string> { return tl::unexpected(std::move(text)); };
    // Trimming serves only this test; the message is logged and sent as given. The limit counts
    // bytes, so text with multi-byte characters reaches it sooner.
    if (trim(message).empty() || message.size() > MAX_AGENT_MESSAGE_BYTES)
        return fail("Enter a message of up to 32,000 characters.");
    if (service->shutting_down.load())
        return fail("The agent service is shutting down.");
    // The canonical form is the map key, so two spellings of one identifier cannot start two
    // turns.
    auto canonical = TRY(parse_agent_id(agent_id));
    json::object settings;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    {
        auto store = service->store.lock();
        if (store.poisoned())
            return fail("Agent storage is unavailable.");
        auto loaded = TRY(load_agent_settings(environment.data_directory, canonical));
        if (!loaded.is_object())
            return fail("The saved settings are invalid.");
        settings = std::move(loaded.as_object());
        auto runtime = string_member_text(settings, "runtime");
        if (!is_runtime_id(runtime))
            return fail("Choose a supported agent runtime.");
        // Taken while the store lock is held. Code that needs both locks must keep this order,
        // store first, or it can deadlock.
        auto turns = service->turns.lock();
        if (turns.poisoned())
            return fail("The agent is unavailable.");
        if (turns->contains(canonical))
            return fail(string_member_text(settings, "name") + " is already working. Wait or stop its current turn.");
        // A consulting agent keeps its own place while it waits, so a consultation takes up two of
        // the eight.
        if (turns->size() >= MAX_RUNNING_TURNS)
            return fail("Eight agents are already working. Wait for one to finish.");
        auto turn_id = new_uuid_v4();
        if (!turn_id)
            return fail("The agent is unavailable.");
        RunningAgentTurn turn;
        turn.turn_id = turn_id->hyphenated();
        turn.stop = stop;
        turn.progress = json::object{{"label", "Starting agent"}, {"updatedAt", agent_timestamp()}};
        turn.group_id = group_id;
        if (peer)
            turn.exchange_peer_id = string_member_text(*peer, "id");
        // Registered under the same lock as the checks above, so two simultaneous starts cannot
        // both pass them.
        turns->emplace(canonical, std::move(turn));
    }
    json::object incoming;
    if (peer) {
        incoming = new_chat_message("exchange", message, &*peer);
        incoming["peerId"] = string_member_text(*peer, "id");
        incoming["peerName"] = string_member_text(*peer, "name");
    } else {
        incoming = new_chat_message("user", message, nullptr);
    }
    // A group's message is already in the group's conversation once; each
    // member's copy goes to the member's own log only.
    if (auto logged = append_chat_record(*service, environment.data_directory, canonical, std::nullopt, incoming);
        !logged) {
        service->turns.lock()->erase(canonical);
        service->announce_turn_state(canonical, group_id);
        return tl::unexpected(logged.error());
    }
    // Announced before the turn thread can change it again.
    service->announce_turn_state(canonical, group_id);

    auto promise = std::make_shared<std::promise<Result<std::string, std::string>>>();
    auto result = promise->get_future();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto inputs = std::make_shared<TurnInputs>(
        TurnInputs{service, environment, canonical, message, group_id, depth, std::move(settings), stop});
    try {
        std::thread thread([inputs, promise, done] {
            name_this_thread("qm-agent-turn");
            auto outcome = run_agent_turn(*inputs);
            // The entry is already gone from the map here, so a caller woken by the future can
            // start the agent's next turn at once.
            promise->set_value(std::move(outcome));
            // The service reference is dropped before `done` is raised, so a thread reported as
            // finished no longer keeps the service alive.
            inputs->service.reset();
            done->store(true);
        });
        service->adopt_turn_thread(std::move(thread), done);
    } catch (const std::system_error& error) {
        log::error("personal agent turn", std::string("the turn thread could not start: ") + error.what());
        service->turns.lock()->erase(canonical);
        service->announce_turn_state(canonical, group_id);
        return fail("The agent is unavailable.");
    }
    return result;
}

}  // namespace qm
