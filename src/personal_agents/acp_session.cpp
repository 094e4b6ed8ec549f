/*
 * Runs one chat turn of an agent against a runtime process that speaks newline-ended JSON-RPC over
 * pipes. run_agent_session sets up the tool endpoint, browser session and server list, then
 * TurnSession sends initialize and lets each answer trigger the next request until the prompt's
 * answer ends the turn. Meanwhile updates grow the reply and the progress in the service's shared
 * turn map, where approval decisions also arrive. The loops poll a stop flag, which is set at the
 * end on success too. lookup_runtime_models drives the same opening steps in a throwaway folder to
 * list the models.
 */
#include "personal_agents/acp_session.h"

#include "agent_launch/mcp_launch.h"
#include "common/folders.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/own_executable.h"
#include "common/pipe_write.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/uuid.h"
#include "personal_agents/agent_capabilities.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_runtimes.h"
#include "personal_agents/agent_store.h"
#include "personal_agents/chat_log.h"
#include "personal_agents/tool_endpoint.h"
#include "personal_agents/turn_prompt.h"
#include "platform/keychain/keychain.h"
#include "plugins/plugin_servers.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>

namespace qm {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string CONNECTION_CLOSED = "The runtime connection closed.";
constexpr auto HANDSHAKE_LIMIT = 60s;
constexpr auto TURN_LIMIT = 1800s;
// An approval left open this long is answered as cancelled; the turn goes on, and its own limit
// keeps running meanwhile.
constexpr auto APPROVAL_LIMIT = 600s;
constexpr auto WRITE_LIMIT = 60s;
constexpr auto CANCEL_GRACE = 500ms;
constexpr std::size_t MAX_ERROR_CHARACTERS = 500;

// Follows the keys down nested objects and returns a pointer into the given value, so it is good
// only while that value lives. A missing key or a step that is no object gives null; a stored JSON
// null gives a pointer to it, so callers still have to test the type.
const json::value* member_path(const json::value& value, std::initializer_list<std::string_view> keys)
{
    const json::value* current = &value;
    for (auto key : keys) {
        const auto* object = current->if_object();
        if (!object)
            return nullptr;
        current = object->if_contains(key);
        if (!current)
            return nullptr;
    }
    return current;
}

// A number may come in different kinds from the parser, so answers are matched by value. An
// unsigned id above INT64_MAX gives none instead of wrapping to a negative, and a text id such as
// "4" gives none too, so it is not taken for an answer to request 4.
std::optional<std::int64_t> integer_id(const json::value& id)
{
    if (id.is_int64())
        return id.as_int64();
    if (id.is_uint64() && id.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(id.as_uint64());
    if (id.is_double()) {
        double value = id.as_double();
        if (value == static_cast<double>(static_cast<std::int64_t>(value)))
            return static_cast<std::int64_t>(value);
    }
    return std::nullopt;
}

// The id goes back exactly as received, text or number, because the runtime matches the answer to
// its request by it.
json::object reply(const json::value& id, json::object body)
{
    body["id"] = id;
    body["jsonrpc"] = "2.0";
    return body;
}

json::object env_entries(const std::map<std::string, std::string>& variables)
{
    json::array entries;
    for (const auto& [name, value] : variables)
        entries.push_back(json::object{{"name", name}, {"value", value}});
    return json::object{{"env", std::move(entries)}};
}

json::object progress_now(std::string_view label)
{
    return json::object{{"label", label}, {"updatedAt", agent_timestamp()}};
}

// What the session keeps for one turn.
class TurnSession {
public:
    // The arguments are kept by reference, so they must outlive the session. folder_ is not set
    // here and has to be assigned before run, which builds the working folder from it.
    TurnSession(AgentService& service, const AgentEnvironment& environment, const json::object& settings,
                const std::string& message, const std::optional<std::string>& group_id, const StopFlag& stop,
                RuntimeProcess& runtime)
        : service_(service), environment_(environment), settings_(settings), message_(message), group_id_(group_id),
          stop_(stop), runtime_(runtime), agent_id_(string_member_text(settings, "id"))
    {
    }

    // One loop does all the work: flush text, look at stop and the deadlines, then take at most
    // one message. Messages are answered from handle, which returns a value once the prompt is
    // done and an error when the turn has failed.
    Result<std::string, std::string> run(const json::array& servers)
    {
        servers_ = servers;
        TRY(write(jsonrpc_request(1, "initialize", initialize_params())));
        auto start = Clock::now();
        stream_time_ = agent_timestamp();
        turn_deadline_ = start + TURN_LIMIT;
        // The handshake limit rules until send_prompt raises deadline_ to the turn's. A runtime
        // that has not got as far as its prompt after 60 seconds fails, while one that has may use
        // the rest of the 1800.
        deadline_ = start + HANDSHAKE_LIMIT;
        while (true) {
            flush_partial_reply();
            if (stop_->load()) {
                if (!session_id_.empty())
                    cancel_prompt();
                return tl::unexpected(std::string("Stopped by you."));
            }
            auto now = Clock::now();
            if (now >= deadline_ || now >= turn_deadline_)
                return tl::unexpected(std::string(
                    "The runtime timed out. Your conversation is saved; try again or check runtime setup."));
            std::optional<json::value> item;
            // Unsent reply text shortens the wait to 16 ms, so the next flush is not held back by
            // a quiet runtime; otherwise 100 ms bounds how long this wait delays noticing a stop.
            bool pending = reply_.size() > flushed_length_;
            auto received = runtime_.output.receive_for(item, pending ? 16ms : 100ms);
            // A stop at exit also ends the runtime: the closed output is then the stop's doing.
            if (received == ReceiveStatus::disconnected && !stop_->load())
                return tl::unexpected(std::string(
                    "The runtime exited before replying. Open its setup guide and check that it is signed in."));
            if (received != ReceiveStatus::item)
                continue;
            auto outcome = TRY(handle(*item));
            if (outcome)
                return *outcome;
        }
    }

private:
    Result<void, std::string> write(const json::value& message)
    {
        return write_runtime_message(runtime_, message, stop_.get());
    }

    // Sends session/cancel and gives the runtime a moment to end its prompt
    // (its answer to a cancel) before it is stopped for good.
    void cancel_prompt()
    {
        // The stop flag is not passed: it is already set here, and passing it would make the write
        // give up at the first full pipe.
        auto sent = write_runtime_message(runtime_, json::object{{"jsonrpc", "2.0"},
                                                                 {"method", "session/cancel"},
                                                                 {"params", json::object{{"sessionId", session_id_}}}});
        if (!sent || !prompted_)
            return;
        auto until = Clock::now() + CANCEL_GRACE;
        while (Clock::now() < until) {
            std::optional<json::value> item;
            auto received = runtime_.output.receive_for(item, 20ms);
            if (received == ReceiveStatus::disconnected)
                return;
            // Updates still in the queue are read and dropped here; the wait ends at the answer
            // with id 4, the prompt's, or after 500 ms.
            if (received != ReceiveStatus::item || !item->is_object())
                continue;
            const auto& message = item->as_object();
            if (!message.contains("method") && message.contains("id") && integer_id(message.at("id")) == 4)
                return;
        }
    }

    template <class Fn>
    void with_turn(Fn&& fn)
    {
        // Holds the turns lock while fn runs, so fn should be short and must not lock turns again.
        // When the lock is poisoned or the agent has no running turn, fn is skipped without a
        // sign, and callers keep the defaults they set before.
        auto turns = service_.turns.lock();
        if (turns.poisoned())
            return;
        if (auto it = turns->find(agent_id_); it != turns->end())
            fn(it->second);
    }

    void set_progress(std::string_view label)
    {
        // The announcement waits until with_turn has let go of the lock. The label's updatedAt is
        // renewed even when nothing is announced.
        bool changed = false;
        with_turn([&](RunningAgentTurn& turn) {
            const auto* shown = turn.progress.if_contains("label");
            changed = !shown || !shown->is_string() || shown->as_string() != label;
            turn.progress = progress_now(label);
        });
        // Only a new step is announced: each chunk of a reply sets the same one.
        if (changed)
            service_.announce_turn_state(agent_id_, group_id_);
    }

    void flush_partial_reply()
    {
        auto now = Clock::now();
        if (reply_.size() <= flushed_length_ || now - last_flush_ < PARTIAL_REPLY_INTERVAL)
            return;
        std::string turn_id;
        with_turn([&](RunningAgentTurn& turn) { turn_id = turn.turn_id; });
        auto record = new_chat_message("assistant", reply_, &settings_);
        // The record holds the whole reply so far, not just the new part. The turn's id and one
        // fixed createdAt mark successive records as the same message.
        record["id"] = turn_id;
        record["createdAt"] = stream_time_;
        record["streaming"] = true;
        service_.announce(agent_id_, group_id_, record);
        flushed_length_ = reply_.size();
        last_flush_ = now;
    }

    // A value for the turn's result once the session is over; none to go on.
    Result<std::optional<std::string>, std::string> handle(const json::value& item)
    {
        // Order matters: transport failures and errors are tested before method and id, so an
        // error answer to any request ends the turn. What is left without a method is an answer,
        // and with both a method and an id it is a request that waits for a reply.
        const auto* message = item.if_object();
        if (!message)
            return std::nullopt;
        if (const auto* transport = message->if_contains("transportError"); transport && transport->is_string())
            return tl::unexpected(std::string(transport->as_string()));
        if (const auto* error = message->if_contains("error")) {
            std::string text;
            if (const auto* detail = member_path(*error, {"message"}); detail && detail->is_string())
                text = clip_characters(detail->as_string());
            return tl::unexpected(std::string(runtime_display_name(string_member_text(settings_, "runtime"))) + ": " +
                                  text);
        }
        const auto* method = message->if_contains("method");
        const auto* id = message->if_contains("id");
        if (!method) {
            // Ids outside 1 to 4 were not given out by this session, so such answers are ignored.
            if (id)
                if (auto number = integer_id(*id); number && *number >= 1 && *number <= 4)
                    return handshake(*number, message->if_contains("result"));
            return std::nullopt;
        }
        std::string_view name = method->is_string() ? std::string_view(method->as_string()) : std::string_view();
        if (name == "session/request_permission" && id)
            return permission(item, *id);
        if (name == "session/update") {
            TRY(update(item));
            return std::nullopt;
        }
        // A request left without an answer could keep the runtime waiting, so unknown ones get the
        // JSON-RPC code for method not found. Notifications have no id and are dropped.
        if (id)
            TRY(write(reply(*id, json::object{{"error", json::object{{"code", -32601},
                                                                     {"message",
                                                                      "This host capability is not available. Use the "
                                                                      "runtime's own file and terminal tools."}}}})));
        return std::nullopt;
    }

    // Counts code points, not bytes, so the cut does not fall inside a character: 500 two-byte
    // letters keep all 1000 bytes.
    static std::string clip_characters(std::string_view text)
    {
        std::size_t pos = 0;
        std::size_t count = 0;
        while (pos < text.size() && count < MAX_ERROR_CHARACTERS) {
            next_code_point(text, pos);
            ++count;
        }
        return std::string(text.substr(0, pos));
    }

    // The ids are the steps: 1 answers initialize, 2 session/new, 3 session/set_model and 4
    // session/prompt. Steps 1 to 3 send the next request and return none; 4 returns the reply,
    // which ends run. Step 3 is skipped when the model need not change.
    Result<std::optional<std::string>, std::string> handshake(std::int64_t id, const json::value* result)
    {
        static const json::value null_result;
        const json::value& value = result ? *result : null_result;
        switch (id) {
        case 1: {
            // HTTP servers need the runtime's own word that it takes them, and only a literal true
            // counts. The check precedes session/new, so an unfit runtime ends the turn with a
            // clear message.
            bool wants_http = std::any_of(servers_.begin(), servers_.end(), [](const json::value& server) {
                const auto* type = server.as_object().if_contains("type");
                return type && *type == "http";
            });
            const auto* http = member_path(value, {"agentCapabilities", "mcpCapabilities", "http"});
            if (wants_http && !(http && http->is_bool() && http->as_bool()))
                return tl::unexpected(std::string("This runtime version cannot attach HTTP MCP connections. Update "
                                                  "it or use a stdio connection."));
            json::object params{{"cwd", path_text(folder_ / "files")}, {"mcpServers", servers_}};
            TRY(write(jsonrpc_request(2, "session/new", std::move(params))));
            return std::nullopt;
        }
        case 2: {
            const auto* session = member_path(value, {"sessionId"});
            session_id_ = session && session->is_string() ? std::string(session->as_string()) : std::string();
            if (session_id_.empty())
                return tl::unexpected(std::string("The runtime did not create a chat session."));
            if (needs_model_switch(settings_, value)) {
                TRY(write(
                    jsonrpc_request(3, "session/set_model",
                                    json::object{{"modelId", settings_.at("model")}, {"sessionId", session_id_}})));
                return std::nullopt;
            }
            TRY(send_prompt());
            return std::nullopt;
        }
        case 3: TRY(send_prompt()); return std::nullopt;
        default:
            // Trimming serves the test alone; the reply is returned with its spaces. A reply of
            // blanks gets the fixed sentence.
            if (!trim(reply_).empty())
                return std::optional<std::string>(reply_);
            return std::optional<std::string>("Finished without a text reply. Check the activity and files above.");
        }
    }

    Result<void, std::string> send_prompt()
    {
        // session_id_ must be known by now. The deadline is raised after the write has succeeded,
        // and prompted_ tells cancel_prompt that an answer with id 4 can be expected.
        auto prompt = TRY(build_turn_prompt(environment_, settings_, message_, group_id_));
        json::array blocks{json::object{{"text", prompt}, {"type", "text"}}};
        TRY(write(jsonrpc_request(4, "session/prompt",
                                  json::object{{"prompt", std::move(blocks)}, {"sessionId", session_id_}})));
        deadline_ = turn_deadline_;
        prompted_ = true;
        return {};
    }

    Result<void, std::string> update(const json::value& message)
    {
        const auto* update_value = member_path(message, {"params", "update"});
        if (!update_value || !update_value->is_object())
            return {};
        const auto& update = update_value->as_object();
        auto kind = string_member_text(update, "sessionUpdate");
        if (kind == "agent_message_chunk") {
            set_progress("Writing response");
            if (const auto* text = member_path(*update_value, {"content", "text"}); text && text->is_string()) {
                // Checked before appending, so reply_ never grows past MAX_REPLY_BYTES; a chunk
                // that reaches it exactly still fits.
                if (reply_.size() + text->as_string().size() > MAX_REPLY_BYTES)
                    return tl::unexpected(
                        std::string("The response exceeded the display limit; check the agent's files."));
                reply_ += text->as_string();
            }
            with_turn([&](RunningAgentTurn& turn) { turn.streaming_text = reply_; });
        } else if (kind == "agent_thought_chunk") {
            set_progress("Thinking");
        } else if (kind == "tool_call" || kind == "tool_call_update") {
            // toolCallId joins the later updates of a call to its record: the known record, if
            // there is one, goes to record_tool_activity together with the update, and the result
            // takes its place in tool_calls_.
            auto call_id = string_member_text(update, "toolCallId");
            auto known = tool_calls_.find(call_id);
            auto record = record_tool_activity(known == tool_calls_.end() ? nullptr : &known->second, update,
                                               settings_);
            if (!record)
                return {};
            std::string turn_id;
            with_turn([&](RunningAgentTurn& turn) { turn_id = turn.turn_id; });
            (*record)["tool"].as_object()["turnId"] = turn_id;
            TRY(append_chat_record(service_, environment_.data_directory, agent_id_, group_id_, *record));
            tool_calls_[call_id] = *record;
            // The label shows the first unfinished call in order of call id, not of arrival,
            // because tool_calls_ is a sorted map. With call a completed and b still running it
            // shows b's text; with both done it stays "Preparing response".
            std::string label = "Preparing response";
            for (const auto& [key, entry] : tool_calls_) {
                auto status = string_member_text(entry.at("tool").as_object(), "status");
                if (status != "completed" && status != "failed") {
                    label = string_member_text(entry, "text");
                    break;
                }
            }
            set_progress(label);
        }
        return {};
    }

    // Blocks the session's loop while the user decides, so no runtime output is read meanwhile.
    // The question is put into the shared turn, and the decision comes back through
    // pending_decision, which is polled every 100 ms. A stop or 600 seconds without a decision
    // leaves the outcome cancelled, and that too is sent as an answer.
    Result<std::optional<std::string>, std::string> permission(const json::value& message, const json::value& id)
    {
        const auto* options = member_path(message, {"params", "options"});
        if (!options || !options->is_array())
            return tl::unexpected(std::string("The runtime sent an invalid approval request."));
        std::string title;
        if (const auto* value = member_path(message, {"params", "toolCall", "title"}); value && value->is_string())
            title = value->as_string();
        // The id's JSON text keeps kinds apart: the number 5 gives 5 and the text "5" keeps its
        // quotes, so a decision cannot match the wrong one.
        auto approval_id = to_json_text(id);
        with_turn([&](RunningAgentTurn& turn) {
            turn.pending_approval = json::object{{"id", approval_id}, {"options", *options}, {"title", title}};
        });
        service_.announce_turn_state(agent_id_, group_id_);
        auto asked = Clock::now();
        json::object outcome{{"outcome", "cancelled"}};
        while (true) {
            if (stop_->load() || Clock::now() - asked >= APPROVAL_LIMIT)
                break;
            std::optional<PendingDecision> decision;
            with_turn([&](RunningAgentTurn& turn) {
                // Taken out under the lock whether or not it matches, so a decision for an earlier
                // request is dropped here and the wait goes on.
                decision = std::move(turn.pending_decision);
                turn.pending_decision.reset();
            });
            if (decision && decision->request_id == approval_id) {
                outcome = json::object{{"optionId", decision->option_id}, {"outcome", "selected"}};
                break;
            }
            std::this_thread::sleep_for(100ms);
        }
        with_turn([&](RunningAgentTurn& turn) { turn.pending_approval.reset(); });
        service_.announce_turn_state(agent_id_, group_id_);
        TRY(write(reply(id, json::object{{"result", json::object{{"outcome", std::move(outcome)}}}})));
        return std::nullopt;
    }

public:
    fs::path folder_;

private:
    AgentService& service_;
    const AgentEnvironment& environment_;
    const json::object& settings_;
    const std::string& message_;
    const std::optional<std::string>& group_id_;
    const StopFlag& stop_;
    RuntimeProcess& runtime_;
    std::string agent_id_;
    json::array servers_;
    std::string session_id_;
    bool prompted_ = false;
    std::string reply_;
    // Length of reply_ at the last announced partial; reply_ grows only at its end, so a longer
    // reply_ means unsent text.
    std::size_t flushed_length_ = 0;
    Clock::time_point last_flush_{};
    std::string stream_time_;
    Clock::time_point turn_deadline_{};
    Clock::time_point deadline_{};
    std::map<std::string, json::object> tool_calls_;
};

}  // namespace

json::object jsonrpc_request(int id, std::string_view method, json::object params)
{
    return json::object{{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// File and terminal services are declared absent, which matches handle: it refuses requests for
// them.
json::object initialize_params()
{
    return json::object{
        {"clientCapabilities",
         json::object{{"fs", json::object{{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
        {"clientInfo", json::object{{"name", "Quillmarrow"}, {"version", "0.1.8"}}},
        {"protocolVersion", 1},
    };
}

// Writes one message as one line; the newline ends it for the reader. After a failure part of the
// line may already be in the pipe, so the connection is not fit for another message.
Result<void, std::string> write_runtime_message(RuntimeProcess& runtime, const json::value& message,
                                                const std::atomic<bool>* stop)
{
    // With SIGPIPE blocked, writing to a runtime that has ended gives an error return, which comes
    // out as the closed connection below.
    block_sigpipe_on_this_thread();
    if (!runtime.input)
        return tl::unexpected(CONNECTION_CLOSED);
    auto line = to_json_text(message, JsonKeyOrder::sorted);
    line.push_back('\n');
    std::string_view rest = line;
    auto deadline = Clock::now() + WRITE_LIMIT;
    while (!rest.empty()) {
        auto count = ::write(runtime.input.get(), rest.data(), rest.size());
        if (count > 0) {
            rest.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno == EAGAIN) {
            // The runtime is not reading; wait, but not past a stop or the limit.
            if ((stop && stop->load()) || Clock::now() >= deadline)
                return tl::unexpected(CONNECTION_CLOSED);
            pollfd writable{runtime.input.get(), POLLOUT, 0};
            ::poll(&writable, 1, 100);
            continue;
        }
        return tl::unexpected(CONNECTION_CLOSED);
    }
    return {};
}

// No model chosen means the runtime's default stands. A runtime that does not report its current
// model gets the switch, since equality cannot be shown.
bool needs_model_switch(const json::object& settings, const json::value& new_session_result)
{
    const auto* model = settings.if_contains("model");
    if (!model || !model->is_string() || model->as_string().empty())
        return false;
    const auto* current = member_path(new_session_result, {"models", "currentModelId"});
    return !(current && current->is_string() && current->as_string() == model->as_string());
}

// Entries that break a rule are skipped one by one, so a bad one does not cost the others; a reply
// without a list gives an empty one.
json::object runtime_model_list(const json::value& result)
{
    json::array models;
    std::vector<std::string> seen;
    const auto* available = member_path(result, {"models", "availableModels"});
    if (available && available->is_array()) {
        std::size_t examined = 0;
        for (const auto& entry_value : available->as_array()) {
            // Counts entries looked at, skipped ones included, so a long list of bad entries ends
            // the loop too, and the linear search in seen stays small.
            if (examined++ >= 1'000)
                break;
            const auto* entry = entry_value.if_object();
            if (!entry)
                continue;
            const auto* model_id = entry->if_contains("modelId");
            if (!model_id || !model_id->is_string())
                continue;
            std::string id(trim(model_id->as_string()));
            // A too long id is skipped, not cut, because a shortened id would no longer name the
            // model.
            if (id.empty() || id.size() > 200)
                continue;
            bool control = false;
            std::size_t pos = 0;
            while (pos < id.size()) {
                auto code = next_code_point(id, pos);
                // Covers the control ranges 0x00 to 0x1F and 0x7F to 0x9F. A line break in the
                // middle of an id drops the entry.
                control = control || code < 0x20 || (code >= 0x7F && code <= 0x9F);
            }
            if (control || std::find(seen.begin(), seen.end(), id) != seen.end())
                continue;
            seen.push_back(id);
            std::string name = id;
            if (const auto* value = entry->if_contains("name"); value && value->is_string())
                name = value->as_string();
            std::string description;
            if (const auto* value = entry->if_contains("description"); value && value->is_string())
                description = value->as_string();
            models.push_back(json::object{{"description", first_characters(description, 500)},
                                          {"id", id},
                                          {"name", first_characters(name, 300)}});
        }
    }
    std::string current;
    // An over-long current id becomes an empty text. It is not compared with the list, so it may
    // name a model that was skipped.
    if (const auto* value = member_path(result, {"models", "currentModelId"});
        value && value->is_string() && value->as_string().size() <= 200)
        current = value->as_string();
    return json::object{{"currentModelId", current}, {"models", std::move(models)}};
}

// The list order is browser, agent tools, then plugins. An error returned here means no list at
// all, not a shorter one. A chosen plugin that is not ready is left out without an error.
Result<json::array, std::string> agent_mcp_servers(const AgentEnvironment& environment, const json::object& settings,
                                                   const fs::path& agent_folder, const std::string& browser_session_id,
                                                   int tool_port, const std::string& tool_token)
{
    auto executable = environment.executable ? environment.executable() : std::nullopt;
    if (!executable)
        return tl::unexpected(std::string("The desktop executable is unavailable: ") + OWN_EXECUTABLE_UNAVAILABLE +
                              ".");
    auto launch = new_browser_mcp_launch(executable->string(),
                                         (environment.data_directory / "browser-broker.json").string(),
                                         browser_session_id, (agent_folder / "files").string());
    if (!launch)
        return tl::unexpected(std::string("The browser configuration is invalid."));
    auto plugin_ids = TRY(read_capability_ids(settings, "pluginIds"));
    std::vector<PluginConnection> selected;
    // Connections are loaded only when a plugin was chosen, so a failure to load them does not
    // stop agents that use none.
    if (!plugin_ids.empty()) {
        auto connections = environment.capabilities->load_plugin_connections();
        if (!connections) {
            log::error("personal agent session", connections.error());
            return tl::unexpected(std::string("Plugins could not be loaded."));
        }
        for (auto& connection : *connections)
            if (std::find(plugin_ids.begin(), plugin_ids.end(), connection.id) != plugin_ids.end() &&
                plugin_ready_for_agent(connection))
                selected.push_back(std::move(connection));
    }
    auto environment_variables = browser_mcp_base_environment(*launch);
    if (!environment_variables)
        return tl::unexpected(std::string("The browser environment is invalid."));
    auto arguments = browser_mcp_arguments(executable->string()).value_or(std::vector<std::string>{});
    json::array servers;
    json::object browser{{"args", json::array(arguments.begin(), arguments.end())},
                         {"command", executable->string()},
                         {"name", BROWSER_MCP_SERVER}};
    browser["env"] = env_entries(*environment_variables).at("env");
    servers.push_back(std::move(browser));
    servers.push_back(json::object{
        {"args", json::array{"--quillmarrow-personal-agent-mcp"}},
        {"command", executable->string()},
        {"env", json::array{json::object{{"name", "QUILLMARROW_AGENT_TOOL_PORT"}, {"value", std::to_string(tool_port)}},
                            json::object{{"name", "QUILLMARROW_AGENT_TOOL_TOKEN"}, {"value", tool_token}}}},
        {"name", "quillmarrow_agents"},
    });
    // Bearer connectors are offered through the application's relay, which
    // reads the token itself: no token reaches the runtime.
    auto plugin_servers = connector_server_entries(selected, keychain_in(environment.data_directory),
                                                   ConnectorLaunchContext{executable->string(), agent_folder.string(),
                                                                          false, false});
    for (auto& entry : acp_plugin_mcp_servers(plugin_servers))
        servers.push_back(std::move(entry));
    return servers;
}

Result<std::string, std::string> run_agent_session(AgentService& service, const AgentEnvironment& environment,
                                                   const json::object& settings, const std::string& message,
                                                   const std::optional<std::string>& group_id, int depth,
                                                   const StopFlag& stop, RuntimeProcess& runtime)
{
    auto agent_id = string_member_text(settings, "id");
    // Run as a lambda so that an early return through TRY leaves the lambda alone and the stopping
    // steps after it still run.
    auto session = [&]() -> Result<std::string, std::string> {
        auto folder = TRY(agent_folder_path(environment.data_directory, agent_id));
        auto endpoint = TRY(start_agent_tool_endpoint(service, environment, settings, group_id, depth, stop));
        auto browser = new_uuid_v4();
        if (!browser)
            return tl::unexpected(std::string("The agent browser could not be registered."));
        auto browser_session = browser->hyphenated();
        std::optional<std::string> registered;
        if (environment.register_browser_session) {
            if (auto registered = environment.register_browser_session(browser_session, folder / "files");
                !registered) {
                log::error("personal agent browser session", registered.error());
                return tl::unexpected(std::string("The agent browser could not be registered."));
            }
            registered = browser_session;
        }
        {
            // The block frees the lock before the turn runs, since TurnSession locks turns for
            // itself.
            auto turns = service.turns.lock();
            if (!turns.poisoned())
                if (auto it = turns->find(agent_id); it != turns->end())
                    it->second.browser_session_id = browser_session;
        }
        // Closes the browser session on every later way out, errors from agent_mcp_servers
        // included. It holds a session only if registration succeeded, and being declared after
        // the endpoint it is destroyed first.
        struct Closing {
            const AgentEnvironment& environment;
            std::optional<std::string> session;
            ~Closing()
            {
                if (session && environment.close_browser_session)
                    environment.close_browser_session(*session);
            }
        } closing{environment, registered};
        auto servers = TRY(
            agent_mcp_servers(environment, settings, folder, browser_session, endpoint->port(), endpoint->token()));
        TurnSession turn(service, environment, settings, message, group_id, stop, runtime);
        turn.folder_ = folder;
        return turn.run(servers);
    }();
    *stop = true;
    // The flag was set above even after a success, so holders of it see the turn as over before
    // the runtime is stopped.
    stop_runtime_process(runtime);
    return session;
}

}  // namespace qm

namespace qm {

// Runs the first two handshake steps in a folder of its own and reads the models out of the
// session/new answer; no prompt is sent. A known agent's provider settings are copied in when its
// runtime is the one asked for.
Result<json::value, std::string> lookup_runtime_models(const AgentEnvironment& environment, const json::object& request)
{
    std::string runtime = string_member_text(request, "runtime");
    if (!is_runtime_id(runtime))
        return tl::unexpected(std::string("Choose Hermes Agent or Goose."));
    auto probe_id = new_uuid_v4();
    if (!probe_id)
        return tl::unexpected(std::string("The model lookup folder could not be created."));
    auto folder = environment.data_directory / "agent-model-probes" / probe_id->hyphenated();
    if (!make_private_folders(folder / "files"))
        return tl::unexpected(std::string("The model lookup folder could not be created."));
    // Declared before the runtime is spawned, so the folder is removed on the early returns too,
    // and on the normal path after the runtime has been stopped.
    struct Removal {
        fs::path folder;
        ~Removal() { remove_folder_with_retries(folder); }
    } removal{folder};

    auto home = folder / "runtime" / runtime;
    std::string agent_id = string_member_text(request, "id");
    if (!agent_id.empty()) {
        auto settings = TRY(load_agent_settings(environment.data_directory, agent_id));
        if (settings.is_object() && string_member_text(settings.as_object(), "runtime") == runtime) {
            auto agent_home = TRY(agent_folder_path(environment.data_directory, agent_id)) / "runtime" / runtime;
            if (auto failed = copy_provider_settings(runtime == "goose" ? agent_home / "config" : agent_home, home,
                                                     runtime))
                return tl::unexpected(*failed);
        }
    }
    // Seeding comes after the copy, so it works on a home that may already hold the agent's
    // settings.
    if (auto failed = seed_runtime_home(home, runtime))
        return tl::unexpected(*failed);
    auto process = TRY(spawn_runtime_process(runtime, folder, "", false));
    auto result = [&]() -> Result<json::value, std::string> {
        TRY(write_runtime_message(*process, jsonrpc_request(1, "initialize", initialize_params())));
        auto deadline = Clock::now() + HANDSHAKE_LIMIT;
        while (true) {
            if (Clock::now() >= deadline)
                return tl::unexpected(std::string("Model discovery timed out. Retry, or use the runtime default."));
            std::optional<json::value> item;
            auto received = process->output.receive_for(item, 100ms);
            if (received == ReceiveStatus::disconnected)
                return tl::unexpected(
                    std::string("The runtime closed during model discovery. Check its provider setup."));
            if (received == ReceiveStatus::empty)
                continue;
            const auto* message = item->if_object();
            if (!message)
                continue;
            if (message->contains("transportError") || message->contains("error"))
                return tl::unexpected(
                    std::string("The runtime could not list models. Check its provider setup, then refresh."));
            const auto* method = message->if_contains("method");
            const auto* id = message->if_contains("id");
            // No method means an answer: 1 leads to session/new with no servers, and 2 yields the
            // list. Without a result the list is empty, not an error.
            if (!method || !method->is_string()) {
                auto number = id ? integer_id(*id) : std::nullopt;
                if (number == 1)
                    TRY(write_runtime_message(*process,
                                              jsonrpc_request(2, "session/new",
                                                              json::object{{"cwd", path_text(folder / "files")},
                                                                           {"mcpServers", json::array()}})));
                else if (number == 2)
                    return json::value(
                        runtime_model_list(message->contains("result") ? message->at("result") : json::value(nullptr)));
                continue;
            }
            if (!id)
                continue;
            // Nobody is asked during a lookup, so a permission request is answered as cancelled
            // and other requests are refused; either way the runtime is not left waiting.
            if (method->as_string() == "session/request_permission")
                TRY(write_runtime_message(
                    *process,
                    reply(*id, json::object{
                                   {"result", json::object{{"outcome", json::object{{"outcome", "cancelled"}}}}}})));
            else
                TRY(write_runtime_message(
                    *process,
                    reply(*id,
                          json::object{{"error", json::object{{"code", -32601},
                                                              {"message", "Not supported during model discovery"}}}})));
        }
    }();
    stop_runtime_process(*process);
    return result;
}

}  // namespace qm
