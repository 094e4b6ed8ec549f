/*
 * Answers a paired phone's requests. answer_without_dispatcher settles what needs no handler, and
 * route_companion_request runs that check again before it sends pairing to pair_phone and the
 * other calls to route_table. The chosen answer function takes the request by move, validates the
 * identifier and body, and calls one of the application's callbacks. An error, a null and a value
 * from the callback become a failure status, a 404 or a filtered JSON reply. The reply ends in
 * send_reply, which writes the bytes and drops the connection, so a request that was moved on must
 * not be touched again. The pairing session and the list of devices are shared state, reached
 * through the lock of CompanionState.
 */
#include "companion/companion_router.h"

#include "common/ascii.h"
#include "common/json/json_member.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "common/uuid.h"
#include "companion/companion_secret_store.h"
#include "companion/companion_views.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <array>

namespace qm::companion {

namespace {

using std::chrono::steady_clock;

// The deadline is set when the write begins, so the time a handler takes does not count against
// it.
constexpr auto REPLY_BUDGET = std::chrono::seconds(5);
// The text limits here count characters, not bytes, so text outside ASCII may take several times
// as many bytes.
constexpr std::size_t MAX_TEXT_CHARACTERS = 65'536;
constexpr std::size_t MAX_ARRAY_ELEMENTS = 250;
// Applies to the agent list alone, in place of the 250 elements that other arrays may have.
constexpr std::size_t MAX_AGENTS = 1'000;
constexpr std::size_t MAX_AGENT_ERROR_CHARACTERS = 1'000;
constexpr std::size_t MAX_AGENT_MESSAGE = 8'000;
// Shared by terminal input and thread messages; both refusal texts below name 8192.
constexpr std::size_t MAX_INPUT_CHARACTERS = 8'192;
constexpr std::size_t MAX_FEEDBACK_CHARACTERS = 20'000;

// Compared as whole keys without regard to ASCII case: "AccessToken" is dropped, "tokenCount" is
// kept. The array's size is written out, so a new name needs a larger count too.
constexpr std::array<std::string_view, 11> DROPPED_KEYS{"path",         "worktreePath", "repositoryPath",
                                                        "credentials",  "accessToken",  "refreshToken",
                                                        "password",     "deviceToken",  "token",
                                                        "fileContents", "url"};

constexpr std::string_view FILE_HINTS = "fileHints";
constexpr std::string_view JSON_TYPE = "application/json; charset=utf-8";
constexpr std::string_view PLACEHOLDER_PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmarrow Companion</title></head>"
    "<body><main>Quillmarrow Companion</main></body></html>";
constexpr std::string_view PLACEHOLDER_SCRIPT = "(() => {})();";

constexpr const char* UNSUPPORTED_PROTOCOL = "Unsupported companion protocol. Update both apps.";
constexpr const char* NO_ROUTE = "The companion route does not exist.";
constexpr const char* NOT_PAIRED = "This phone is not paired with Quillmarrow.";
constexpr const char* PAIRING_EXPIRED = "This pairing code expired. Generate a new QR code on the desktop.";
constexpr const char* PAIRING_REJECTED = "The pairing code was rejected.";
constexpr const char* STATE_UNAVAILABLE = "The companion state lock is unavailable.";
constexpr const char* TOO_MANY_PHONES = "Too many paired phones. Revoke an old phone first.";
constexpr const char* TOKEN_UNAVAILABLE = "A device token could not be made.";
constexpr const char* AGENTS_UNAVAILABLE = "Update the desktop app to use mobile Agents.";
constexpr const char* INVALID_AGENT_ID = "Invalid agent identifier.";
constexpr const char* INVALID_TASK_ID = "Invalid agent task identifier.";
constexpr const char* INVALID_THREAD_ID = "Invalid workspace thread identifier.";
constexpr const char* INVALID_SWARM_RUN_ID = "Invalid swarm run identifier.";
constexpr const char* INVALID_AGENT_REQUEST = "Invalid agent request.";
// The number in this text is written by hand, as in the input, thread and feedback texts below:
// change it together with its limit above.
constexpr const char* INVALID_AGENT_MESSAGE = "Use a message of 1–8,000 characters without NUL characters.";
constexpr const char* ACTION_UNAVAILABLE = "The companion action is unavailable.";
// A stale link: what it named is gone.
constexpr const char* TERMINAL_GONE = "That terminal is no longer available.";
constexpr const char* TASK_GONE = "That agent task no longer exists.";
constexpr const char* THREAD_GONE = "That workspace thread no longer exists.";
constexpr const char* AGENT_GONE = "That agent no longer exists.";
constexpr const char* GROUP_GONE = "That agent group no longer exists.";
constexpr const char* SWARM_RUN_GONE = "That swarm run no longer exists.";
constexpr const char* INPUT_UNAVAILABLE = "Mobile terminal input is unavailable.";
constexpr const char* INVALID_INPUT = "Terminal input must contain between 1 and 8192 safe characters.";
constexpr const char* MESSAGING_UNAVAILABLE = "Mobile thread messaging is unavailable.";
constexpr const char* INVALID_THREAD_MESSAGE = "Thread messages must contain between 1 and 8192 safe characters.";
constexpr const char* APPROVAL_UNAVAILABLE = "Mobile plan approval is unavailable.";
constexpr const char* REVISION_UNAVAILABLE = "Mobile plan revision is unavailable.";
constexpr const char* INVALID_FEEDBACK = "Plan feedback must contain between 1 and 20000 safe characters.";
constexpr const char* BODY_TOO_LARGE = "The companion request was too large.";
constexpr const char* BODY_NOT_JSON = "The companion request did not contain valid JSON.";

// 1 to `limit` characters, at least one of them not white space, no NUL.
bool is_acceptable_text(std::string_view text, std::size_t limit)
{
    // A NUL is refused wherever it stands, even when the rest of the text is visible.
    if (text.find('\0') != text.npos)
        return false;
    std::size_t count = 0;
    bool visible = false;
    // next_code_point moves `pos` forward, so it has to run on each pass. The `|=` guarantees
    // that; a short-circuiting `||` would stop advancing once a visible character was found and
    // the loop would not end.
    for (std::size_t pos = 0; pos < text.size(); ++count)
        visible |= !is_white_space(next_code_point(text, pos));
    // Empty text fails here, since nothing made `visible` true. Leading and trailing white space
    // counts towards the limit, so callers that want it ignored trim first.
    return visible && count <= limit;
}

boost::json::value error_value(std::string_view text)
{
    boost::json::object object;
    object["error"] = text;
    return object;
}

void reply_error(CompanionRequest request, int status, std::string_view text)
{
    write_companion_json(std::move(request), status, error_value(text));
}

// Every `X-Quillmarrow-Protocol` header says exactly "1" (or there is none).
bool protocol_supported(const CompanionRequest& request)
{
    // A repeated header is checked each time it occurs: one "1" does not make up for another value
    // beside it.
    for (const auto& [name, value] : request.headers)
        if (equal_ignoring_ascii_case(name, "X-Quillmarrow-Protocol") && value != "1")
            return false;
    return true;
}

// The words are views into `text`, which must outlive them. Runs of white space count as one
// separator, and white space at either end yields no empty word: "Bearer  abc " gives "Bearer" and
// "abc".
std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::optional<std::size_t> start;
    while (pos < text.size()) {
        // Kept before next_code_point advances `pos`: a word ends where its white space begins,
        // not after it.
        std::size_t at = pos;
        bool space = is_white_space(next_code_point(text, pos));
        if (space && start) {
            words.push_back(text.substr(*start, at - *start));
            start.reset();
        } else if (!space && !start) {
            start = at;
        }
    }
    // A word that runs to the end of the text has no white space to close it.
    if (start)
        words.push_back(text.substr(*start));
    return words;
}

// The bearer check; a paired phone that passes is marked seen.
bool authorised(const CompanionRequest& request, Guarded<CompanionState>& companion_state)
{
    // The first Authorization header decides; later ones are not looked at.
    const std::string* authorization = nullptr;
    for (const auto& [name, value] : request.headers)
        if (equal_ignoring_ascii_case(name, "Authorization")) {
            authorization = &value;
            break;
        }
    if (!authorization)
        return false;
    auto words = split_white_space(*authorization);
    // Exactly a scheme and a token: a bare token or a third word is refused. The scheme is
    // compared without case, the token as it was sent.
    if (words.size() != 2 || !equal_ignoring_ascii_case(words[0], "Bearer"))
        return false;
    // The lock is held from the lookup to mark_seen, so the device cannot be removed between the
    // two. A poisoned lock counts as not paired.
    auto state = companion_state.lock();
    if (state.poisoned())
        return false;
    auto token = state->devices.find(words[1]);
    if (!token)
        return false;
    state->devices.mark_seen(*token, steady_clock::now());
    return true;
}

void pair_phone(CompanionRequest request, RouterContext& context)
{
    // The session is copied out under a short lock, so that parsing the body and making a token do
    // not hold up other users of the state.
    std::optional<PairingSession> session;
    {
        auto state = context.state.lock();
        if (!state.poisoned())
            session = state->pairing;
    }
    // No session, a poisoned lock and an expired code give the phone the same 410. The instant of
    // expiry itself already counts as expired.
    if (!session || steady_clock::now() >= session->expires_at)
        return reply_error(std::move(request), 410, PAIRING_EXPIRED);
    auto body = read_companion_json_body(request.body);
    if (!body)
        return reply_error(std::move(request), 400, body.error());
    if (!tokens_match(string_member(*body, "pairingToken").value_or(""), session->token))
        return reply_error(std::move(request), 401, PAIRING_REJECTED);
    // The new token is made after the pairing token has matched, so a rejected phone costs no
    // random token.
    auto token = new_random_token();
    if (!token)
        return reply_error(std::move(request), 500, TOKEN_UNAVAILABLE);
    // The name is optional: without one, the default name goes through the same cleaning as a name
    // that was sent.
    auto sent_name = string_member(*body, "deviceName");
    PairedDevice device{*token, clean_device_name(sent_name.value_or(DEFAULT_DEVICE_NAME))};

    // From here to the end the lock stays held, so the count, the new entry, the saved list and
    // the end of the session change as one step.
    auto state = context.state.lock();
    if (state.poisoned())
        return reply_error(std::move(request), 500, STATE_UNAVAILABLE);
    // The phones paired in earlier runs are part of the list written below.
    if (auto loaded = ensure_devices_loaded(*state, context.store); !loaded)
        return reply_error(std::move(request), 500, loaded.error());
    // Has to come after the loading: counted earlier, phones from previous runs would be missed
    // and the limit could be passed.
    if (state->devices.size() >= MAX_PAIRED_DEVICES)
        return reply_error(std::move(request), 409, TOO_MANY_PHONES);
    // Added before saving because the store is given the whole list. If saving fails, the entry is
    // taken out again, so memory does not accept a token that the store lacks. The pairing session
    // is still there then, and the phone can try again until it expires.
    state->devices.add(device, steady_clock::now());
    if (auto saved = context.store.save_devices(state->devices.entries()); !saved) {
        state->devices.remove(device.token);
        return reply_error(std::move(request), 500, saved.error());
    }
    // A pairing code is used once.
    state->pairing.reset();
    // This reply is not passed through filter_companion_reply, which would drop `deviceToken` and
    // leave the phone without its token.
    boost::json::object reply;
    reply["deviceToken"] = device.token;
    write_companion_json(std::move(request), 201, std::move(reply));
}

// `operation` is "list" or a name that route_agents builds, such as "agent-detail" or
// "group-send". The handler gets that name, the identifier and the body, which stays an empty
// object for a GET.
void answer_agents(CompanionRequest request, RouterContext& context, const std::string& operation,
                   const std::string& id, bool post)
{
    if (!context.callbacks.agents)
        return reply_error(std::move(request), 503, AGENTS_UNAVAILABLE);
    // The list has no identifier. The other operations need a version 4 UUID, and one of another
    // version is refused before the handler is called.
    if (operation != "list") {
        auto uuid = parse_uuid(id);
        if (!uuid || uuid->version() != 4)
            return reply_error(std::move(request), 400, INVALID_AGENT_ID);
    }
    boost::json::object body;
    // Each POST needs a JSON object, stop and approval included: an empty body gives 400. The
    // reader's own text is replaced by one general message.
    if (post) {
        auto read = read_companion_json_body(request.body);
        if (!read)
            return reply_error(std::move(request), 400, INVALID_AGENT_REQUEST);
        body = std::move(*read);
    }
    // Send is the one operation whose content is checked here; the bodies of stop and approval go
    // to the handler as they were parsed. The message is not trimmed, so its outer white space
    // counts towards the 8,000 characters.
    if (operation == "agent-send" || operation == "group-send") {
        auto message = string_member(body, "message");
        if (!message || !is_acceptable_text(*message, MAX_AGENT_MESSAGE))
            return reply_error(std::move(request), 400, INVALID_AGENT_MESSAGE);
    }
    auto result = (*context.callbacks.agents)(operation, id, body);
    // The handler's own error text reaches the phone, cut to 1,000 characters.
    if (!result)
        return reply_error(std::move(request), 409, first_characters(result.error(), MAX_AGENT_ERROR_CHARACTERS));
    if (result->is_null())
        return reply_error(std::move(request), 404, operation.starts_with("group-") ? GROUP_GONE : AGENT_GONE);
    if (operation != "list")
        return write_companion_json(std::move(request), 200, filter_companion_reply(std::move(*result)));
    // The list is rebuilt from `agents` alone, so other members of the handler's reply do not
    // reach the phone. Agents are filtered one by one because filtering the whole document would
    // cut the array at 250 instead of 1,000. A reply without an `agents` array gives an empty list
    // with status 200.
    boost::json::array agents;
    if (const auto* object = result->if_object())
        if (const auto* list = object->if_contains("agents"); list && list->is_array())
            for (const auto& agent : list->get_array()) {
                if (agents.size() == MAX_AGENTS)
                    break;
                agents.push_back(filter_companion_reply(agent));
            }
    boost::json::object reply;
    reply["agents"] = std::move(agents);
    write_companion_json(std::move(request), 200, std::move(reply));
}

// The common path for reading one task, terminal, thread or team run: no handler gives 503, an
// error 500, and a null 404 with the caller's `not_found` text.
void answer_item(CompanionRequest request, const std::shared_ptr<const ItemHandler>& handler, const std::string& id,
                 const char* not_found)
{
    if (!handler)
        return reply_error(std::move(request), 503, ACTION_UNAVAILABLE);
    auto result = (*handler)(id);
    if (!result)
        return reply_error(std::move(request), 500, result.error());
    if (result->is_null())
        return reply_error(std::move(request), 404, not_found);
    write_companion_json(std::move(request), 200, filter_companion_reply(std::move(*result)));
}

void answer_snapshot(CompanionRequest request, RouterContext& context)
{
    if (!context.callbacks.snapshot)
        return reply_error(std::move(request), 503, ACTION_UNAVAILABLE);
    auto result = (*context.callbacks.snapshot)();
    if (!result)
        return reply_error(std::move(request), 500, result.error());
    write_companion_json(std::move(request), 200, filter_companion_reply(std::move(*result)));
}

void answer_terminal_input(CompanionRequest request, RouterContext& context, const std::string& id)
{
    if (!context.callbacks.terminal_input)
        return reply_error(std::move(request), 503, INPUT_UNAVAILABLE);
    auto body = read_companion_json_body(request.body);
    if (!body)
        return reply_error(std::move(request), 400, body.error());
    auto text = string_member(*body, "text");
    if (!text || !is_acceptable_text(*text, MAX_INPUT_CHARACTERS))
        return reply_error(std::move(request), 400, INVALID_INPUT);
    // The limit was checked on the phone's text alone, so a full 8,192 characters may reach the
    // handler as 8,193 with the carriage return.
    std::string input(*text);
    // Submitting is the default: only a `submit` that is the boolean false leaves the carriage
    // return off. "ls" without `submit` becomes "ls\r"; a null or the string "false" submits as
    // well.
    const auto* submit = body->if_contains("submit");
    if (!(submit && submit->is_bool() && !submit->get_bool()))
        input += '\r';
    auto result = (*context.callbacks.terminal_input)(id, input);
    if (!result)
        return reply_error(std::move(request), 500, result.error());
    if (result->is_null())
        return reply_error(std::move(request), 404, TERMINAL_GONE);
    // The handler's value tells only found from gone. Its content is not passed on, and the phone
    // gets a plain acknowledgement.
    boost::json::object reply;
    reply["accepted"] = true;
    write_companion_json(std::move(request), 202, std::move(reply));
}

void answer_thread_message(CompanionRequest request, RouterContext& context, const std::string& id)
{
    if (!context.callbacks.thread_message)
        return reply_error(std::move(request), 503, MESSAGING_UNAVAILABLE);
    auto body = read_companion_json_body(request.body);
    if (!body)
        return reply_error(std::move(request), 400, body.error());
    // Trimmed before the check, so outer white space neither counts towards the limit nor reaches
    // the handler. A missing or non-string `message` ends up empty and is refused below.
    std::string message(trim(string_member(*body, "message").value_or("")));
    if (message.empty() || !is_acceptable_text(message, MAX_INPUT_CHARACTERS))
        return reply_error(std::move(request), 400, INVALID_THREAD_MESSAGE);
    auto result = (*context.callbacks.thread_message)(id, message);
    // An error here is a 409, as for plan approval and revision, whereas the reading routes and
    // terminal input answer 500.
    if (!result)
        return reply_error(std::move(request), 409, result.error());
    if (result->is_null())
        return reply_error(std::move(request), 404, THREAD_GONE);
    write_companion_json(std::move(request), 202, filter_companion_reply(std::move(*result)));
}

void answer_plan_approval(CompanionRequest request, RouterContext& context, const std::string& id)
{
    if (!context.callbacks.plan_approval)
        return reply_error(std::move(request), 503, APPROVAL_UNAVAILABLE);
    // Approval takes nothing but the identifier: a body sent with it is not read, so an empty one
    // is accepted here.
    auto result = (*context.callbacks.plan_approval)(id);
    if (!result)
        return reply_error(std::move(request), 409, result.error());
    if (result->is_null())
        return reply_error(std::move(request), 404, SWARM_RUN_GONE);
    write_companion_json(std::move(request), 200, filter_companion_reply(std::move(*result)));
}

void answer_plan_revision(CompanionRequest request, RouterContext& context, const std::string& id)
{
    if (!context.callbacks.plan_revision)
        return reply_error(std::move(request), 503, REVISION_UNAVAILABLE);
    auto body = read_companion_json_body(request.body);
    if (!body)
        return reply_error(std::move(request), 400, body.error());
    // Handled like a thread message, trimmed before the check, but with the larger limit of 20,000
    // characters.
    std::string feedback(trim(string_member(*body, "message").value_or("")));
    if (feedback.empty() || !is_acceptable_text(feedback, MAX_FEEDBACK_CHARACTERS))
        return reply_error(std::move(request), 400, INVALID_FEEDBACK);
    auto result = (*context.callbacks.plan_revision)(id, feedback);
    if (!result)
        return reply_error(std::move(request), 409, result.error());
    if (result->is_null())
        return reply_error(std::move(request), 404, SWARM_RUN_GONE);
    write_companion_json(std::move(request), 200, filter_companion_reply(std::move(*result)));
}

// The agent and group routes, in their order: the detail (GET), then
// message, stop and approval (POST), for agents and then for groups.
bool route_agents(CompanionRequest& request, RouterContext& context, std::string_view route)
{
    // `prefix` selects the route, and `kind` begins the operation name given to answer_agents.
    struct Family {
        std::string_view prefix;
        std::string_view kind;
    };
    static constexpr std::array<Family, 2> families{Family{"/api/agents/", "agent"},
                                                    Family{"/api/agent-groups/", "group"}};
    // Pairs a route's ending with the end of the operation name: "/api/agents/<id>/approval"
    // becomes "agent-approve". answer_agents compares these names as text, so a renamed action
    // must be changed there too.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> actions{
        std::pair{"/message", "send"}, std::pair{"/stop", "stop"}, std::pair{"/approval", "approve"}};
    for (const auto& family : families) {
        // The request comes by reference and is moved from only once a route has matched. After a
        // false result the caller still holds it whole and can try its other routes.
        if (request.method == "GET")
            if (auto id = match_companion_route(route, family.prefix, "")) {
                answer_agents(std::move(request), context, std::string(family.kind) + "-detail", *id, false);
                return true;
            }
        if (request.method != "POST")
            continue;
        for (const auto& [suffix, action] : actions)
            if (auto id = match_companion_route(route, family.prefix, suffix)) {
                answer_agents(std::move(request), context, std::string(family.kind) + "-" + std::string(action), *id,
                              true);
                return true;
            }
    }
    return false;
}

// Tasks, threads and team runs are named by UUIDs, as the desktop's own
// commands require: another id is the phone's mistake (400), not a stale
// link (404), and never reaches a handler.
void route_table(CompanionRequest request, RouterContext& context, std::string_view route)
{
    const auto& callbacks = context.callbacks;
    bool get = request.method == "GET";
    bool post = request.method == "POST";
    // The two fixed paths are compared whole, so a trailing slash does not match them.
    if (get && route == "/api/snapshot")
        return answer_snapshot(std::move(request), context);
    if (get && route == "/api/agents")
        return answer_agents(std::move(request), context, "list", "", false);
    if (route_agents(request, context, route))
        return;
    if (get)
        if (auto id = match_companion_route(route, "/api/tasks/", ""))
            return is_uuid_text(*id) ? answer_item(std::move(request), callbacks.task, *id, TASK_GONE)
                                     : reply_error(std::move(request), 400, INVALID_TASK_ID);
    // Terminal identifiers are not held to the UUID form: the decoded text goes to the handler,
    // and a null from it gives the 404.
    if (get)
        if (auto id = match_companion_route(route, "/api/terminals/", ""))
            return answer_item(std::move(request), callbacks.terminal, *id, TERMINAL_GONE);
    if (post)
        if (auto id = match_companion_route(route, "/api/terminals/", "/input"))
            return answer_terminal_input(std::move(request), context, *id);
    if (post)
        if (auto id = match_companion_route(route, "/api/threads/", "/message"))
            return is_uuid_text(*id) ? answer_thread_message(std::move(request), context, *id)
                                     : reply_error(std::move(request), 400, INVALID_THREAD_ID);
    // Cannot catch "/api/threads/<id>/message": the text after the prefix would contain a slash,
    // which match_companion_route refuses.
    if (get)
        if (auto id = match_companion_route(route, "/api/threads/", ""))
            return is_uuid_text(*id) ? answer_item(std::move(request), callbacks.thread, *id, THREAD_GONE)
                                     : reply_error(std::move(request), 400, INVALID_THREAD_ID);
    if (get)
        if (auto id = match_companion_route(route, "/api/swarm/runs/", ""))
            return is_uuid_text(*id) ? answer_item(std::move(request), callbacks.team_run, *id, SWARM_RUN_GONE)
                                     : reply_error(std::move(request), 400, INVALID_SWARM_RUN_ID);
    if (post)
        if (auto id = match_companion_route(route, "/api/swarm/runs/", "/approve"))
            return is_uuid_text(*id) ? answer_plan_approval(std::move(request), context, *id)
                                     : reply_error(std::move(request), 400, INVALID_SWARM_RUN_ID);
    if (post)
        if (auto id = match_companion_route(route, "/api/swarm/runs/", "/revise"))
            return is_uuid_text(*id) ? answer_plan_revision(std::move(request), context, *id)
                                     : reply_error(std::move(request), 400, INVALID_SWARM_RUN_ID);
    // A known path with the wrong method also ends here, with 404 rather than a status of its own.
    reply_error(std::move(request), 404, NO_ROUTE);
}

}  // namespace

std::string_view companion_reason_phrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Response";
    }
}

std::string companion_reply_bytes(int status, std::string_view content_type, std::string_view body)
{
    // Content-Length is the body's size in bytes, as HTTP requires; a count of characters would
    // cut off text outside ASCII. The empty line at the end separates the headers from the body,
    // so new headers belong above it.
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " + std::string(companion_reason_phrase(status)) +
                        "\r\nContent-Type: " + std::string(content_type) +
                        "\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n"
                        "Cache-Control: no-store\r\n"
                        "Connection: close\r\n"
                        "Content-Security-Policy: default-src 'self'; connect-src 'self'; img-src 'self' data:; "
                        "script-src 'self'; style-src 'unsafe-inline'\r\n"
                        "Cross-Origin-Opener-Policy: same-origin\r\n"
                        "Cross-Origin-Resource-Policy: same-origin\r\n"
                        "Permissions-Policy: camera=(), geolocation=(), microphone=()\r\n"
                        "Referrer-Policy: no-referrer\r\n"
                        "X-Content-Type-Options: nosniff\r\n"
                        "X-Frame-Options: DENY\r\n"
                        "\r\n";
    reply.append(body);
    return reply;
}

namespace {

void send_reply(CompanionRequest request, const std::string& reply)
{
    // Without a connection there is nobody to answer, and the reply is dropped.
    if (!request.connection)
        return;
    // Stands in when the request carries no stop flag, so the write below can take a reference in
    // both cases. It is static and const because it is shared and stays false.
    static const std::atomic<bool> never(false);
    const auto& stop = request.stop_flag ? *request.stop_flag : never;
    // Time-outs and interruptions are retried until the deadline, so a phone
    // on a slow network still gets its whole reply.
    if (!write_to_connection(*request.connection, reply, steady_clock::now() + REPLY_BUDGET, stop))
        log::warn("companion server", "a reply could not be written in time");
    // Done after a failed write too: a reply that was cut short is not resumed, and the phone has
    // to ask again.
    request.connection.reset();
}

std::string json_reply_bytes(int status, boost::json::value value)
{
    // Replaces a `protocolVersion` that the value already has. A value that is not an object is
    // sent without one.
    if (auto* object = value.if_object())
        (*object)["protocolVersion"] = 1;
    return companion_reply_bytes(status, JSON_TYPE, to_json_text(value, JsonKeyOrder::sorted));
}

}  // namespace

void write_companion_reply(CompanionRequest request, int status, std::string_view content_type, std::string_view body)
{
    send_reply(std::move(request), companion_reply_bytes(status, content_type, body));
}

void write_companion_json(CompanionRequest request, int status, boost::json::value value)
{
    send_reply(std::move(request), json_reply_bytes(status, std::move(value)));
}

Result<boost::json::object, std::string> read_companion_json_body(std::string_view body)
{
    // A body of exactly MAX_BODY_BYTES is still accepted. The size is tested before parsing, so an
    // oversized body is not parsed at all.
    if (body.size() >= MAX_BODY_BYTES + 1)
        return unexpected(std::string(BODY_TOO_LARGE));
    boost::system::error_code error;
    auto value = boost::json::parse(body, error);
    // Valid JSON that is not an object, such as an array or a number, is refused with the same
    // text as broken JSON. So is an empty body.
    if (error || !value.is_object())
        return unexpected(std::string(BODY_NOT_JSON));
    return std::move(value.get_object());
}

std::optional<std::string> match_companion_route(std::string_view route_path, std::string_view prefix,
                                                 std::string_view suffix)
{
    // The length test refuses an empty identifier and a prefix and suffix that share a slash.
    // "/api/threads/message" has 20 characters and passes both text tests, but the prefix of 13
    // and the suffix of 8 need more than 21.
    if (!route_path.starts_with(prefix) || !route_path.ends_with(suffix) ||
        route_path.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    auto middle = route_path.substr(prefix.size(), route_path.size() - prefix.size() - suffix.size());
    // The identifier is a single path segment, which keeps longer routes from matching shorter
    // patterns.
    if (middle.find('/') != middle.npos)
        return std::nullopt;
    std::string decoded;
    for (std::size_t i = 0; i < middle.size(); ++i) {
        if (middle[i] != '%') {
            decoded += middle[i];
            continue;
        }
        // Two digits must follow the percent sign: in "%4" the index 0 + 2 reaches the size 2, so
        // it is refused instead of being read past its end.
        if (i + 2 >= middle.size())
            return std::nullopt;
        int high = hex_digit_value(middle[i + 1]);
        int low = hex_digit_value(middle[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The loop's own step then skips the percent
        // sign, after the two digits skipped here.
        decoded += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked after decoding, since escapes can spell bytes that are not UTF-8, and "%2F" would
    // bring in a slash that the test above could not see.
    if (!is_valid_utf8(decoded) || decoded.find('/') != decoded.npos)
        return std::nullopt;
    return decoded;
}

std::string shorten_file_hint(std::string_view hint)
{
    // A copy with forward slashes serves the tests and the splitting; a relative hint is returned
    // from `hint` itself and keeps its backslashes.
    std::string slashed(hint);
    for (auto& c : slashed)
        if (c == '\\')
            c = '/';
    // Absolute means a leading slash or a colon in second place, as in a drive letter.
    if (!(slashed.starts_with('/') || (slashed.size() > 1 && slashed[1] == ':')))
        return std::string(hint);
    // Views into `slashed`, which must stay unchanged while they are used. Empty segments from
    // doubled or trailing slashes are skipped, so "/a//b/" gives "a" and "b".
    std::vector<std::string_view> segments;
    std::string_view rest(slashed);
    while (!rest.empty()) {
        auto slash = rest.find('/');
        auto segment = rest.substr(0, slash);
        if (!segment.empty())
            segments.push_back(segment);
        if (slash == rest.npos)
            break;
        rest.remove_prefix(slash + 1);
    }
    // A hint made of slashes alone has no name to show and becomes empty.
    if (segments.empty())
        return {};
    if (segments.size() == 1)
        return std::string(segments.back());
    return std::string(segments[segments.size() - 2]) + "/" + std::string(segments.back());
}

namespace {

bool is_dropped_key(std::string_view key)
{
    // The lengths first: most keys match none.
    return std::any_of(DROPPED_KEYS.begin(), DROPPED_KEYS.end(), [&](std::string_view name) {
        return name.size() == key.size() && equal_ignoring_ascii_case(key, name);
    });
}

// In place, so that what passes as it is (nearly everything) is not copied.
void filter_in_place(boost::json::value& value)
{
    switch (value.kind()) {
    case boost::json::kind::string: {
        std::string_view text = value.get_string();
        // A character takes at least one byte, so a text within the limit in bytes needs no
        // counting. 40,000 characters of two bytes each are 80,000 bytes: they are counted and
        // then left as they are.
        if (text.size() > MAX_TEXT_CHARACTERS && character_count(text) > MAX_TEXT_CHARACTERS)
            value = first_characters(text, MAX_TEXT_CHARACTERS);
        return;
    }
    case boost::json::kind::array: {
        auto& array = value.get_array();
        // Cut before the elements are filtered, so no work is spent on those that are thrown away.
        if (array.size() > MAX_ARRAY_ELEMENTS)
            array.resize(MAX_ARRAY_ELEMENTS);
        for (auto& element : array)
            filter_in_place(element);
        return;
    }
    case boost::json::kind::object: {
        auto& object = value.get_object();
        for (auto it = object.begin(); it != object.end();) {
            if (is_dropped_key(it->key())) {
                // stable_erase returns the position after the removed member, so the loop goes on
                // without the increment; with it, the next key would be skipped unchecked. The
                // whole value under the key goes, whatever its kind.
                it = object.stable_erase(it);
                continue;
            }
            // An array under this key is rebuilt from shortened hints, and elements that are not
            // strings are left out. With another kind of value the key is filtered like an
            // ordinary member.
            if (it->key().size() == FILE_HINTS.size() && equal_ignoring_ascii_case(it->key(), FILE_HINTS) &&
                it->value().is_array()) {
                boost::json::array hints;
                for (const auto& hint : it->value().get_array())
                    if (hint.is_string())
                        hints.emplace_back(shorten_file_hint(hint.get_string()));
                it->value() = std::move(hints);
            } else {
                filter_in_place(it->value());
            }
            ++it;
        }
        return;
    }
    default: return;
    }
}

}  // namespace

boost::json::value filter_companion_reply(boost::json::value value)
{
    filter_in_place(value);
    return value;
}

std::optional<std::string> answer_without_dispatcher(const CompanionRequest& request, Guarded<CompanionState>& state)
{
    // The protocol comes first, so an outdated app is told to update even when it asks for the
    // page, pairs or has no valid token.
    if (!protocol_supported(request))
        return json_reply_bytes(400, error_value(UNSUPPORTED_PROTOCOL));
    // The query is cut off for matching; without a question mark, find gives npos and the whole
    // path is kept.
    std::string route = request.path.substr(0, request.path.find('?'));
    if (request.method == "GET" && route == "/")
        return companion_reply_bytes(200, "text/html; charset=utf-8", PLACEHOLDER_PAGE);
    if (request.method == "GET" && route == "/companion.js")
        return companion_reply_bytes(200, "text/javascript; charset=utf-8", PLACEHOLDER_SCRIPT);
    // Pairing passes without a bearer token, since the phone gets its token there; pair_phone
    // checks the pairing code instead.
    if (request.method == "POST" && route == "/api/pair")
        return std::nullopt;
    // Every other route is under /api/.
    if (!route.starts_with("/api/"))
        return json_reply_bytes(404, error_value(NO_ROUTE));
    // An unknown path under /api/ gets 401 without a valid token, and the 404 of route_table only
    // with one.
    if (!authorised(request, state))
        return json_reply_bytes(401, error_value(NOT_PAIRED));
    return std::nullopt;
}

void route_companion_request(CompanionRequest request, RouterContext& context)
{
    // Asked again here: the phone may have been revoked while its request
    // waited in the queue.
    if (auto reply = answer_without_dispatcher(request, context.state))
        return send_reply(std::move(request), *reply);
    // A string of its own, not a view into the request: route_table matches against it, and it has
    // to outlive the moves of the request.
    std::string route = request.path.substr(0, request.path.find('?'));
    if (request.method == "POST" && route == "/api/pair")
        return pair_phone(std::move(request), context);
    route_table(std::move(request), context, route);
}

}  // namespace qm::companion
