/*
 * Turns what a parser made of one JSON line of agent output into a canonical event, and holds the
 * helpers around that step: reading a line as JSON, recognising file-changing tools, checking
 * session ids and normalising token usage. Both conversion functions first test the line's own
 * value for an agent error, and that finding wins over the parsed event. Otherwise a fresh runtime
 * event is filled in, through Converter when there is a parsed event. Each path ends in finish,
 * which rewords missing-session failures, cuts long text and raises the caller's stream_failed
 * flag. Nothing here lowers that flag again, so it covers the whole stream as long as the caller
 * passes the same one.
 */
#include "run_events/provider_event.h"

#include "common/ascii.h"
#include "common/json/json_access.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/redaction.h"

#include <boost/json/serialize.hpp>

#include <array>
#include <cmath>
#include <limits>

namespace qm {

namespace {

namespace json = boost::json;
namespace pe = provider_events;
using namespace json_access;

// Turns an empty text into an absent one. convert_provider_event relies on this: it fills in the
// parser's message when the error event has no text, and an empty string would count as text.
std::optional<std::string> non_empty(std::string text)
{
    if (text.empty())
        return std::nullopt;
    return text;
}

// Matches the words anywhere in the lowercased name with '_' and '-' dropped, so "Web_Search"
// becomes "websearch" and matches. Adding a short word here widens the match to every name that
// contains it.
bool is_tool_activity_name(std::string_view name)
{
    std::string working;
    for (char c : name)
        if (c != '_' && c != '-')
            working += ascii_lower(c);
    for (std::string_view word : {"tool", "command", "file", "web", "search", "mcp"})
        if (contains(working, word))
            return true;
    return false;
}

// Fills in an activity as a tool event or as a plain runtime event, depending on its name. An
// activity without a name is called "Activity", which contains none of the tool words, so it
// becomes a runtime event. In that branch `completed` has no effect and no status is set.
void activity_event(CanonicalEvent& event, std::optional<std::string> item_id, const std::optional<std::string>& name,
                    json::value payload, bool completed)
{
    std::string_view activity = name ? std::string_view(*name) : std::string_view("Activity");
    event.item_id = std::move(item_id);
    event.payload = payload_object(std::move(payload));
    if (is_tool_activity_name(activity)) {
        event.kind = completed ? CanonicalEventKind::tool_result : CanonicalEventKind::tool_started;
        event.role = "assistant";
        event.title = "Activity";
        event.status = completed ? "completed" : "running";
    } else {
        event.kind = CanonicalEventKind::runtime;
        event.role = "system";
        event.title = "Provider activity";
    }
}

// Reads failure from the payload, since the event type says merely that the tool ended. Either
// error flag being true, or a status of exactly "error" or "failed", is enough; anything else,
// including a missing status, counts as completed.
bool tool_completed_failed(const json::value& payload)
{
    if (is_true(member(payload, "isError")) || is_true(member(payload, "is_error")))
        return true;
    auto failed_status = [](std::optional<std::string_view> status) {
        return status && (*status == "error" || *status == "failed");
    };
    // Codex nests its command under "item"; a failed command must not read
    // as completed.
    return failed_status(string_member(payload, "status")) ||
           failed_status(as_text(member(member(payload, "item"), "status")));
}

// Visitor with one overload for each alternative of ProviderEvent; std::visit does not compile if
// an alternative has no matching overload. The overloads move strings and payloads out of the
// event, so an event can be converted once, and whatever must be read from a field has to be read
// before that field is moved.
struct Converter {
    CanonicalEvent& e;

    void set(CanonicalEventKind kind, std::string_view role, std::optional<std::string_view> title,
             std::optional<std::string_view> status)
    {
        e.kind = kind;
        e.role = std::string(role);
        e.title = owned(title);
        e.status = owned(status);
    }

    // An explicit error comes first, then a payload that looks like an agent error, and what is
    // left is an ordinary response. The first two become turn_failed, which makes finish mark the
    // stream as failed.
    void operator()(pe::Response& r)
    {
        if (r.error) {
            set(CanonicalEventKind::turn_failed, "system", "Agent error", "failed");
            // The text is taken before the next statement, which may move the error value away.
            // The payload prefers the full response and falls back to the error alone.
            e.text = non_empty(event_value_text(*r.error));
            e.payload = payload_object(r.payload ? std::move(*r.payload) : std::move(*r.error));
        } else if (r.payload && r.payload->is_object() && looks_like_agent_error(r.payload->get_object())) {
            set(CanonicalEventKind::turn_failed, "system", "Agent error", "failed");
            e.payload = payload_object(std::move(*r.payload));
        } else {
            set(CanonicalEventKind::runtime, "system", "Provider response", std::nullopt);
            if (r.payload)
                e.payload = payload_object(std::move(*r.payload));
        }
    }
    void session(std::optional<std::string>& id)
    {
        set(CanonicalEventKind::runtime, "system", "Provider session", std::nullopt);
        // A session without an id still gives an event, but without the "threadId" entry, so
        // readers must allow for its absence.
        if (id)
            e.payload["threadId"] = *id;
    }
    void operator()(pe::SessionStarted& s) { session(s.session_id); }
    void operator()(pe::SessionUpdated& s) { session(s.session_id); }
    void operator()(pe::TurnStarted& t)
    {
        set(CanonicalEventKind::turn_started, "system", "Turn started", "running");
        e.turn_id = std::move(t.turn_id);
    }
    void operator()(pe::TurnCompleted& t)
    {
        set(CanonicalEventKind::turn_completed, "system", "Turn completed", "completed");
        e.turn_id = std::move(t.turn_id);
    }
    // A stopped turn is a runtime event with status "interrupted" and not a turn_failed, so it
    // leaves the stream's failed flag alone.
    void operator()(pe::TurnStopped& t)
    {
        set(CanonicalEventKind::runtime, "system", "Turn stopped", "interrupted");
        e.turn_id = std::move(t.turn_id);
    }
    void operator()(pe::TurnFailed& t)
    {
        set(CanonicalEventKind::turn_failed, "system", "Turn failed", "failed");
        e.turn_id = std::move(t.turn_id);
        e.text = std::move(t.message);
    }
    void operator()(pe::ActivityStarted& a)
    {
        activity_event(e, std::move(a.item_id), a.name, std::move(a.payload), false);
    }
    void operator()(pe::ActivityCompleted& a)
    {
        activity_event(e, std::move(a.item_id), a.name, std::move(a.payload), true);
    }
    // Shared by the events that carry plain text. The text is moved over even when it is empty, so
    // it ends up as a present but empty string, unlike the error texts that go through non_empty.
    void message(CanonicalEventKind kind, std::string_view role, std::optional<std::string_view> title,
                 std::string_view status, std::string& text, std::optional<std::string>& item_id)
    {
        set(kind, role, title, status);
        e.text = std::move(text);
        e.item_id = std::move(item_id);
    }
    void operator()(pe::AgentMessage& m)
    {
        message(CanonicalEventKind::assistant_message, "assistant", "Agent response", "completed", m.text, m.item_id);
    }
    void operator()(pe::UserMessage& m)
    {
        message(CanonicalEventKind::user_message, "user", "User message", "completed", m.text, m.item_id);
    }
    void operator()(pe::Reasoning& m)
    {
        message(CanonicalEventKind::reasoning, "assistant", "Reasoning", "streaming", m.text, m.item_id);
    }
    void operator()(pe::Plan& m)
    {
        message(CanonicalEventKind::plan, "assistant", "Plan", "streaming", m.text, m.item_id);
    }
    void operator()(pe::AgentMessageDelta& m)
    {
        message(CanonicalEventKind::assistant_delta, "assistant", std::nullopt, "streaming", m.text, m.item_id);
    }
    void operator()(pe::CommandOutput& m)
    {
        message(CanonicalEventKind::tool_progress, "assistant", "Command output", "running", m.text, m.item_id);
    }
    void operator()(pe::ToolStarted& t)
    {
        set(CanonicalEventKind::tool_started, "assistant", "Command", "running");
        e.item_id = std::move(t.item_id);
        e.payload = payload_object(std::move(t.payload));
    }
    void operator()(pe::ToolCompleted& t)
    {
        // Must run before the payload is moved into the event two statements below; afterwards the
        // error flags and status would no longer be there to read.
        bool failed = tool_completed_failed(t.payload);
        set(CanonicalEventKind::tool_result, "assistant", "Command", failed ? "failed" : "completed");
        e.item_id = std::move(t.item_id);
        e.payload = payload_object(std::move(t.payload));
    }
    void operator()(pe::FileChange& f)
    {
        set(CanonicalEventKind::file_change, "assistant", "File change", "completed");
        e.item_id = std::move(f.item_id);
        e.payload = payload_object(std::move(f.payload));
    }
    void operator()(pe::ApprovalRequested& a)
    {
        set(CanonicalEventKind::approval_requested, "system", "Approval required", "waiting-input");
        e.text = "Review the requested agent action before continuing.";
        e.payload = payload_object(std::move(a.payload));
        // Added after the payload is in place, so the request id of the event replaces a
        // "requestId" the payload may already hold.
        if (a.request_id)
            e.payload["requestId"] = std::move(*a.request_id);
    }
    void operator()(pe::Usage& u)
    {
        set(CanonicalEventKind::usage_updated, "system", "Usage", std::nullopt);
        e.payload = parse_token_usage(u.usage);
    }
    void operator()(pe::Error& err)
    {
        // A retry can be announced by the flag or just by the wording of the message. It becomes a
        // runtime event, because a turn_failed here would make finish mark the stream as failed
        // although the agent is still trying.
        if (err.will_retry || is_retry_notice_text(err.message)) {
            set(CanonicalEventKind::runtime, "system", RETRY_EVENT_TITLE, RETRY_EVENT_STATUS);
            // Built from the message before the message is moved into the event's text below.
            e.payload = retry_event_payload(err.message);
        } else {
            set(CanonicalEventKind::turn_failed, "system", "Agent error", "failed");
        }
        e.text = std::move(err.message);
    }
    void operator()(pe::Raw& r)
    {
        set(CanonicalEventKind::runtime, "system", "Provider event", std::nullopt);
        e.payload = payload_object(std::move(r.value));
    }
};

// An agent told to resume a session it never saved reports it in its own
// terms (Claude's "No conversation found with session ID" and its
// "resume_target_not_found"); the run says so in words. Only these words
// count: any failure's payload names its session.
bool reports_missing_session(const CanonicalEvent& event)
{
    // Text and serialized payload are searched together, so the wording is found whether it is the
    // message or sits deep in the payload. The phrases compared against must be lower case, as the
    // searched text is.
    auto said = ascii_lower(event.text.value_or("") + " " + json::serialize(event.payload));
    return contains(said, "no conversation found") || contains(said, "resume_target_not_found") ||
           contains(said, "no previous sessions found");
}

// Last step for every event made here. The missing-session check comes before the cut because it
// searches the text, and a phrase beyond the limit would otherwise be lost from it.
void finish(CanonicalEvent& event, bool& stream_failed)
{
    if (event.kind == CanonicalEventKind::turn_failed && reports_missing_session(event)) {
        event.title = std::string(MISSING_SESSION_TITLE);
        event.text = std::string(MISSING_SESSION_TEXT);
    }
    // size() counts bytes, and a text has no more characters than bytes, so a text that passes
    // this test needs no cut.
    if (event.text && event.text->size() > MAX_EVENT_TEXT_CHARS)
        event.text = first_characters(*event.text, MAX_EVENT_TEXT_CHARS);
    if (event.kind == CanonicalEventKind::turn_failed)
        stream_failed = true;
}

// An agent failure reported by the line itself, whatever its parser made of it.
std::optional<CanonicalEvent> line_error_event(bool& stream_failed, std::string_view run_id,
                                               std::string_view occurred_at, const json::value& line_value)
{
    // The shape test looks at the value as it arrived, while the text and payload of the event are
    // taken from a redacted copy. A value that is not an object is never an error here.
    if (!line_value.is_object() || !looks_like_agent_error(line_value.get_object()))
        return std::nullopt;
    auto event = new_canonical_event(run_id, occurred_at, CanonicalEventKind::turn_failed, "system");
    event.title = "Agent error";
    event.status = "failed";
    json::value redacted = redact_canonical_value(line_value);
    // Reads the redacted value before the next line moves it into the payload.
    event.text = non_empty(event_value_text(redacted));
    event.payload = payload_object(std::move(redacted));
    finish(event, stream_failed);
    return event;
}

// --- token usage -------------------------------------------------------------

using Names = std::initializer_list<std::string_view>;

bool in_names(std::string_view key, Names names)
{
    for (auto name : names)
        if (key == name)
            return true;
    return false;
}

// Names in these lists are compared with keys after normalize_secret_key, so they must be written
// in its output form: "inputtokens" and not "input_tokens". Each list is initialised directly from
// its braces, which keeps the strings alive as long as the list itself.
const Names INPUT_NAMES = {"inputtokens", "inputtokencount", "prompttokens", "input", "prompt"};
const Names OUTPUT_NAMES = {"outputtokens", "outputtokencount", "completiontokens", "output", "completion"};
const Names CACHED_NAMES = {"cached", "cachedtokens", "cachedtokencount"};
const Names REASONING_NAMES = {"reasoningtokens", "reasoningtokencount", "thinkingtokens", "reasoning"};
const Names CACHE_READ_NAMES = {"cacheread", "cachereadtokens", "cachereadinputtokens"};
const Names CACHE_CREATION_NAMES = {"cachecreation", "cachecreationtokens", "cachecreationinputtokens"};
const Names COST_NAMES = {"costusd", "costus", "totalcostusd", "totalcost", "cost", "price"};

// Returns the first integer member whose name is in the list. When several match, the order of
// sorted_members decides, not the order of the names. Members that do not read as an integer are
// passed over.
std::optional<std::int64_t> count_in(const json::object& object, Names names)
{
    for (const auto* m : sorted_members(object))
        if (auto n = as_int64(&m->value()); n && in_names(normalize_secret_key(m->key()), names))
            return n;
    return std::nullopt;
}

// Looks for a count in the places where a total is expected: the object itself, then "usage",
// "stats", "tokens" and "result" in that order, each followed by a "tokens" object inside it. The
// first hit wins and nothing is added up.
std::optional<std::int64_t> find_usage_count(const json::object& base, Names names)
{
    if (auto n = count_in(base, names))
        return n;
    for (std::string_view key : {"usage", "stats", "tokens", "result"}) {
        const json::value* nested = base.if_contains(key);
        if (!nested || !nested->is_object())
            continue;
        if (auto n = count_in(nested->get_object(), names))
            return n;
        if (const json::object* tokens = object_member(*nested, "tokens"))
            if (auto n = count_in(*tokens, names))
                return n;
    }
    return std::nullopt;
}

// Adds without the undefined behaviour of signed overflow. Overflow needs both operands to have
// the same sign, so the sign of b tells which end was passed: the maximum plus 1 stays at the
// maximum.
std::int64_t saturating_add(std::int64_t a, std::int64_t b)
{
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

// The flag keeps "reported as 0" apart from "not reported"; value() is empty in the second case,
// and parse_token_usage then leaves the entry out.
struct Counter {
    std::int64_t total = 0;
    bool seen = false;
    void add(std::int64_t n)
    {
        total = saturating_add(total, n);
        seen = true;
    }
    std::optional<std::int64_t> value() const { return seen ? std::optional(total) : std::nullopt; }
};

struct UsageSums {
    Counter input, output, cached, reasoning, cache_read, cache_creation;
    double cost = 0;
    bool cost_seen = false;
};

// Rejects negative, infinite and NaN costs, so one bad number cannot spoil a sum.
bool is_cost_number(const json::value& v)
{
    if (!is_number(v))
        return false;
    double d = as_double(v);
    return std::isfinite(d) && d >= 0;
}

void sum_usage_counters(const json::value& value, UsageSums& sums);

// Adds up the counters of this object and of everything nested in it. Each integer goes to one
// counter at most, through the else-if chain. Cost is tested separately because it may be a
// fraction, which the integer branch would not take.
void sum_object_counters(const json::object& object, UsageSums& sums)
{
    for (const auto* m : sorted_members(object)) {
        std::string key = normalize_secret_key(m->key());
        if (auto n = as_int64(&m->value())) {
            if (in_names(key, {"input", "prompt", "inputtokens", "prompttokens", "inputtokencount"}))
                sums.input.add(*n);
            else if (in_names(key, {"output", "completion", "outputtokens", "outputtokencount", "completiontokens"}))
                sums.output.add(*n);
            else if (in_names(key, CACHED_NAMES))
                sums.cached.add(*n);
            else if (in_names(key, {"reasoning", "thinkingtokens", "reasoningtokens", "reasoningtokencount"}))
                sums.reasoning.add(*n);
            else if (in_names(key, CACHE_READ_NAMES))
                sums.cache_read.add(*n);
            else if (in_names(key, CACHE_CREATION_NAMES))
                sums.cache_creation.add(*n);
        }
        if (in_names(key, {"cost", "price", "costus", "costusd", "totalcost", "totalcostusd"}) &&
            is_cost_number(m->value())) {
            sums.cost += as_double(m->value());
            sums.cost_seen = true;
        }
        // Goes on into nested arrays and objects; for any other value the call does nothing.
        sum_usage_counters(m->value(), sums);
    }
}

void sum_usage_counters(const json::value& value, UsageSums& sums)
{
    if (const auto* a = value.if_array())
        for (const auto& e : *a)
            sum_usage_counters(e, sums);
    else if (const auto* o = value.if_object())
        sum_object_counters(*o, sums);
}

std::optional<double> cost_in(const json::object& object)
{
    for (const auto* m : sorted_members(object))
        if (in_names(normalize_secret_key(m->key()), COST_NAMES) && is_cost_number(m->value()))
            return as_double(m->value());
    return std::nullopt;
}

// Prefers a cost stated at the top level, then one directly in "usage", "stats" or "result". The
// sum over the whole tree comes last, since it may add partial costs to a total that already
// includes them.
std::optional<double> find_cost_value(const json::object& base, const UsageSums& sums)
{
    if (auto cost = cost_in(base))
        return cost;
    for (std::string_view key : {"usage", "stats", "result"})
        if (const json::object* nested = object_member(base, key))
            if (auto cost = cost_in(*nested))
                return cost;
    if (sums.cost_seen)
        return sums.cost;
    return std::nullopt;
}

}  // namespace

// Compares the whole name and ignores case. Separators are kept, unlike in is_tool_activity_name,
// which is why both "applypatch" and "apply_patch" are listed.
bool is_file_change_tool(std::string_view tool_name)
{
    // Claude Code's and OpenCode's names; Codex reports its file changes as
    // items of their own.
    static constexpr std::string_view FILE_TOOLS[] = {"edit",  "write",      "multiedit",  "notebookedit",
                                                      "patch", "applypatch", "apply_patch"};
    for (auto name : FILE_TOOLS)
        if (equal_ignoring_ascii_case(tool_name, name))
            return true;
    return false;
}

// Accepts 1 to 256 bytes of ASCII letters, digits and "-", ".", ":", "_". Spaces, slashes, quotes
// and every non-ASCII byte make the id invalid. The ranges are spelled out, so the result does not
// depend on the locale.
bool is_valid_provider_session_id(std::string_view id)
{
    if (id.empty() || id.size() > 256)
        return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == ':' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Reads one line as JSON, with the size check first so that an oversized line is refused before it
// is scanned. Line endings count towards that size because they are stripped later. The caller
// chooses the error for invalid UTF-8, while blank lines and text that is not JSON both give
// not_an_event. The result is not checked to be an object.
Result<json::value, ProviderLineError> read_provider_line(std::string_view line, ProviderLineError invalid_utf8)
{
    if (line.size() > MAX_PROVIDER_LINE_BYTES)
        return unexpected(ProviderLineError::line_too_long);
    if (!is_valid_utf8(line))
        return unexpected(invalid_utf8);
    while (!line.empty() && (line.front() == '\r' || line.front() == '\n'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (trim(line).empty())
        return unexpected(ProviderLineError::not_an_event);
    auto value = parse_json_text(line);
    if (!value)
        return unexpected(ProviderLineError::not_an_event);
    return std::move(*value);
}

// Keeps the provider's own members and adds uniform ones such as "inputTokens" beside them,
// replacing members of the same name. A stated total is preferred to a sum:
// {"usage":{"input":10},"steps":[{"input":4},{"input":6}]} sums to 20, but the 10 under "usage" is
// used.
json::object parse_token_usage(const json::value& usage)
{
    json::object base;
    if (usage.is_object()) {
        base = usage.get_object();
    } else {
        // A value that is not an object is wrapped so that the same code can search it. For
        // [{"input":4},{"input":6}] no expected place holds a count, so the sum over the tree
        // gives an input of 10.
        base["provider"] = usage;
    }
    UsageSums sums;
    sum_object_counters(base, sums);
    auto pick = [&](Names names, const Counter& counter) {
        if (auto n = find_usage_count(base, names))
            return n;
        return counter.value();
    };
    auto input = pick(INPUT_NAMES, sums.input);
    auto output = pick(OUTPUT_NAMES, sums.output);
    auto reasoning = pick(REASONING_NAMES, sums.reasoning);
    auto cached = pick(CACHED_NAMES, sums.cached);
    // Without a single cached figure, cache reads and cache creations are added: 100 read and 20
    // created give 120. One of the two is enough, as the other then counts as 0.
    if (!cached && (sums.cache_read.seen || sums.cache_creation.seen))
        cached = saturating_add(sums.cache_read.total, sums.cache_creation.total);
    // All figures are worked out before the first one is written to base, so the added members are
    // not themselves found or counted.
    auto cost = find_cost_value(base, sums);
    if (input)
        base["inputTokens"] = *input;
    if (output)
        base["outputTokens"] = *output;
    if (cached)
        base["cachedTokens"] = *cached;
    if (reasoning)
        base["reasoningTokens"] = *reasoning;
    // The check is still needed although each cost was tested: a sum of finite costs can overflow
    // to infinity.
    if (cost && std::isfinite(*cost))
        base["costUsd"] = *cost;
    return base;
}

// Takes the event by value because Converter moves its contents out. If the line itself looks like
// an agent error, the parsed event is dropped except for its message, which is used when the error
// event has no text. The missing-session wording counts as text, so the parser's message does not
// replace it.
CanonicalEvent convert_provider_event(bool& stream_failed, std::string_view run_id, std::string_view occurred_at,
                                      ProviderEvent event, const json::value& line_value)
{
    if (auto error = line_error_event(stream_failed, run_id, occurred_at, line_value)) {
        // The line holds no text of its own where the message sits deeper
        // (OpenCode's "error.data.message"); the parser found it there.
        if (auto* parsed = std::get_if<pe::Error>(&event); parsed && !error->text && !parsed->message.empty())
            error->text = first_characters(parsed->message, MAX_EVENT_TEXT_CHARS);
        return std::move(*error);
    }
    // The kind and role given here are placeholders; the overload chosen by std::visit sets the
    // real ones, and finish has to come after it because it acts on the final kind.
    auto out = new_canonical_event(run_id, occurred_at, CanonicalEventKind::runtime, "system");
    std::visit(Converter{out}, event);
    finish(out, stream_failed);
    return out;
}

// The counterpart for a line that comes without a parsed event. The error test uses line_value,
// while the ordinary event is built from the redacted value the caller passes in. That event is of
// kind runtime, so finish does no more than cut its text, and the stream is not marked as failed.
CanonicalEvent convert_provider_failure(bool& stream_failed, std::string_view run_id, std::string_view occurred_at,
                                        const json::value& redacted_value, const json::value& line_value)
{
    if (auto error = line_error_event(stream_failed, run_id, occurred_at, line_value))
        return std::move(*error);
    auto out = new_canonical_event(run_id, occurred_at, CanonicalEventKind::runtime, "system");
    out.title = "Provider event";
    out.text = non_empty(event_value_text(redacted_value));
    out.payload = payload_object(redacted_value);
    finish(out, stream_failed);
    return out;
}

}  // namespace qm
