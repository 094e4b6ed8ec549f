/*
 * Makes provider events out of lines from agents whose format is not known beforehand. The line is
 * checked and parsed, the JSON value is redacted, and parse_event then goes from exact to loose:
 * known type names, the OpenCode shape, envelopes, chat messages, and at last a guess by words and
 * keys. The order matters, because the loose steps would also accept many lines that an earlier
 * step understands better. A nested event goes through the same steps again with a depth count.
 * Text that is not JSON becomes an agent message.
 */
#include "run_events/generic_parser.h"

#include "common/json/json_access.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/claude_parser.h"
#include "run_events/opencode_parser.h"
#include "run_events/redaction.h"

namespace qm {

namespace {

namespace json = boost::json;
namespace pe = provider_events;
using namespace json_access;

using Keys = std::initializer_list<std::string_view>;

// A missing key gives an empty text, so the result fits events whose text is not optional. The
// text is limited by truncate_event_text.
std::string text_of(const json::value& v, std::string_view key)
{
    return truncate_event_text(string_member(v, key).value_or(""));
}

// Accepts the null pointer of a failed lookup, so callers can read from an optional nested object
// without a check.
std::string text_of(const json::value* v, std::string_view key) { return v ? text_of(*v, key) : std::string(); }

std::string first_text(const json::value& v, Keys keys)
{
    return truncate_event_text(first_string(v, keys).value_or(""));
}

std::optional<std::string> non_empty_text(const json::value& v, std::string_view key)
{
    auto text = string_member(v, key);
    if (!text)
        return std::nullopt;
    return truncate_event_text(*text);
}

// Finds readable text in a value of unknown shape by going down into lists and well-known keys.
// ["a", {"text":"b"}, 3] gives "a\nb"; numbers, booleans and null give nothing.
std::string generic_value_text(const json::value& value, int depth = 0)
{
    // Bounds the recursion, so a deeply nested value cannot use up the stack.
    if (depth > 64)
        return {};
    if (const auto* s = value.if_string())
        return truncate_event_text(*s);
    if (const auto* a = value.if_array()) {
        std::string out;
        for (const auto& e : *a) {
            std::string text = generic_value_text(e, depth + 1);
            // Empty parts are skipped before the separator is added, so they leave no blank lines
            // behind.
            if (text.empty())
                continue;
            if (!out.empty())
                out += '\n';
            out += text;
            // Stops collecting once the limit is passed; the truncation below then cuts the text
            // to size. Without it a long list would be gathered in full just to be thrown away.
            if (out.size() > MAX_EVENT_TEXT_BYTES)
                break;
        }
        return truncate_event_text(out);
    }
    if (value.is_object()) {
        // The order of the keys is their priority, and a key with no readable text does not end
        // the search: {"text":"","content":"x"} gives "x".
        for (std::string_view key : {"text", "text_delta", "response", "content", "message", "output", "result"})
            if (const json::value* m = member(value, key)) {
                std::string text = generic_value_text(*m, depth + 1);
                if (!text.empty())
                    return text;
            }
    }
    return {};
}

// Uses the first of these keys that holds a text, so a line without "type" can still be classified
// by its event, kind or status. Later checks expect the compacted form, in which "tool_result"
// reads "toolresult".
std::string normalized_type(const json::value& v)
{
    return compact_name(first_string(v, {"type", "event", "kind", "status"}).value_or(""));
}

// Looks for word stems inside the text, so "completed", "finished" and "stopped" match as well.
// The stems are lower case, and callers lower or compact their text before asking.
bool has_completion_word(std::string_view text)
{
    for (std::string_view word : {"complete", "done", "finish", "success", "succeeded", "exited", "stop"})
        if (contains(text, word))
            return true;
    return false;
}

bool contains_any(std::string_view text, Keys words)
{
    for (auto word : words)
        if (contains(text, word))
            return true;
    return false;
}

// The line's own "id" comes before the ids of the item or call. A start and an end can be matched
// by the reader just if both lines yield the same one.
std::optional<std::string> item_id_of(const json::value& v)
{
    return owned(first_string(v, {"id", "itemId", "item_id", "callId", "call_id", "partId"}));
}

// Finds a tool's arguments under "input", "args" or, when "tool" is an object, its "input". The
// pointer leads into `o`, so it must not outlive that value; null means no arguments were found.
const json::value* input_of(const json::value& o)
{
    if (const json::value* input = member(o, "input"))
        return input;
    if (const json::value* args = member(o, "args"))
        return args;
    if (const json::object* tool = object_member(o, "tool"))
        return tool->if_contains("input");
    return nullptr;
}

// Describes any tool call as a command execution, so the history can show tools of unknown agents
// the same way as shell commands.
json::object command_payload(const json::value& o, std::string_view status)
{
    const json::value* input = input_of(o);
    // Falls back from the call's own command to the one in its input, then to the tool's name,
    // then to "tool". {"name":"bash","input":{"command":"ls"}} gives "ls"; without the command in
    // the input it gives "bash".
    auto command = first_string(o, {"command", "cmd"});
    if (!command && input)
        command = first_string(*input, {"command", "cmd"});
    if (!command)
        command = first_string(o, {"name", "tool"});
    json::object out;
    out["type"] = "commandExecution";
    out["command"] = utf8_prefix(command.value_or("tool"), MAX_EVENT_TEXT_BYTES);
    out["status"] = status;
    if (input)
        out["input"] = *input;
    // The first key present supplies the output, copied as JSON because a result may be a list of
    // blocks and not just a text.
    for (std::string_view key : {"output", "result", "content"})
        if (const json::value* m = member(o, key)) {
            out["aggregatedOutput"] = *m;
            break;
        }
    return out;
}

// Describes a single changed file. Details are looked up in the tool's input first and then on the
// line itself, as agents differ in where they put them.
json::object file_change_payload(const json::value& value, std::string_view status)
{
    const json::value* input = input_of(value);
    const json::value& source = input ? *input : value;
    auto path = first_string(source, {"path", "file", "filePath", "file_path"});
    if (!path)
        path = first_string(value, {"path", "file", "filePath", "file_path"});
    json::object out;
    out["type"] = "fileChange";
    out["status"] = status;
    // Without a path there is nothing to list, so the payload has no "changes" key; readers must
    // expect that.
    if (!path)
        return out;
    json::object entry;
    entry["path"] = *path;
    auto operation = first_string(value, {"operation", "action"});
    entry["kind"] = operation && equal_ignoring_ascii_case(*operation, "create") ? "create" : "update";
    for (std::string_view key : {"content", "diff", "patch", "oldString", "newString", "additions", "deletions"}) {
        // The input wins over the line when both have the key. Values are copied as they are,
        // whatever their type.
        if (const json::value* m = member(source, key))
            entry[key] = *m;
        else if (const json::value* m2 = member(value, key))
            entry[key] = *m2;
    }
    // "diff" and "patch" are two names for the same thing here; "diff" is preferred when both
    // exist.
    const json::value* diff = entry.if_contains("diff");
    if (!diff)
        diff = entry.if_contains("patch");
    std::int64_t additions = 0, deletions = 0;
    if (diff && diff->is_string()) {
        std::string_view rest = diff->get_string();
        while (!rest.empty()) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // Skips the "+++" and "---" file headers by their prefix. This loop does not track
            // hunks, unlike count_diff_lines in the Codex parser.
            if (line.starts_with("+") && !line.starts_with("+++"))
                ++additions;
            else if (line.starts_with("-") && !line.starts_with("---"))
                ++deletions;
            // The last line has no break after it. Going on would add 1 to npos, get 0, and read
            // the same line again without end.
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    } else {
        if (auto content = as_text(entry.if_contains("content")))
            additions = count_text_lines(*content);
        if (auto old_string = as_text(entry.if_contains("oldString")))
            deletions = count_text_lines(*old_string);
    }
    // Counts sent by the agent were copied into the entry above and take precedence over the ones
    // worked out here.
    if (!entry.contains("additions"))
        entry["additions"] = additions;
    if (!entry.contains("deletions"))
        entry["deletions"] = deletions;
    out["changes"] = json::array{std::move(entry)};
    return out;
}

// Looks on the line itself before its "result", and for "stats" before "usage" in both places. A
// value that is not an object is passed over and the search goes on.
const json::value* find_usage_object(const json::value& v)
{
    for (const json::value* source : {&v, member(v, "result")})
        for (std::string_view key : {"stats", "usage"})
            if (const json::value* m = member(source, key); m && m->is_object())
                return m;
    return nullptr;
}

// Either a word in the type or a telling key is enough, so a line with a "command" counts as a
// tool call even if its type says nothing about tools.
bool is_tool_like(const json::value& v, std::string_view t)
{
    return contains_any(t, {"command", "tool"}) || member(v, "command") || member(v, "cmd") || member(v, "toolCall") ||
           member(v, "tool_use");
}

// Declared ahead because agent_event_envelope calls back into it for the event it wraps.
ProviderEvent parse_event(const json::value& v, int depth);

// Matches exact type names of known streaming formats. Nothing comes back for other types, and
// parse_event then goes on with its looser steps.
std::optional<ProviderEvent> stream_event(const json::value& v, std::string_view type, int depth)
{
    // Settled here with just the type kept. Left to classify_by_words, a "message_start" could be
    // taken for the start of a turn, as it contains both "message" and "start".
    if (type == "turn_end" || type == "agent_end" || type == "message_start")
        return pe::Raw{json::object{{"type", type}}};
    // This is the type that ends the turn in this format; "turn_end" and "agent_end" above stay
    // Raw, so the turn is not reported as completed before the agent has settled.
    if (type == "agent_settled")
        return pe::TurnCompleted{};
    if (type == "message_end") {
        const json::value* m = member(v, "message");
        // Ends of messages from other roles, such as the user's own, are reduced to their type, so
        // they do not show up as replies.
        if (!m || !m->is_object() || string_member(*m, "role") != std::optional<std::string_view>("assistant"))
            return pe::Raw{json::object{{"type", "message_end"}}};
        auto stop = string_member(*m, "stopReason");
        // A reply that was aborted or failed becomes an error, and any partial text in its content
        // is not reported from this line.
        if (stop && (*stop == "aborted" || *stop == "error"))
            return pe::Error{std::nullopt, non_empty_text(*m, "errorMessage")
                                               .value_or("The provider could not complete this reply.")};
        std::string text;
        if (const json::array* content = array_member(*m, "content"))
            for (const auto& block : *content)
                if (string_member(block, "type") == std::optional<std::string_view>("text"))
                    if (auto t = string_member(block, "text")) {
                        // The blocks are parts of one reply and are joined without a separator.
                        // The loop stops once the limit is passed, and the text is cut to size
                        // afterwards.
                        text += *t;
                        if (text.size() > MAX_EVENT_TEXT_BYTES)
                            break;
                    }
        return pe::AgentMessage{truncate_event_text(text), std::nullopt};
    }
    if (type == "message_update") {
        const json::value* a = member(v, "assistantMessageEvent");
        auto inner = as_text(member(a, "type"));
        if (inner == std::optional<std::string_view>("thinking_delta"))
            return pe::Reasoning{text_of(a, "delta"), std::nullopt};
        if (inner == std::optional<std::string_view>("text_delta"))
            return pe::AgentMessageDelta{text_of(a, "delta"), std::nullopt};
        return pe::Raw{v};
    }
    // A "result" without either key belongs to another format and is left for classify_by_words,
    // which looks for denied actions, text and usage.
    if (type == "result" && (member(v, "finalText") || member(v, "subtype"))) {
        auto subtype = string_member(v, "subtype");
        const json::value* error = member(v, "error");
        // An "error" key with null means success, so its mere presence is not enough.
        // {"subtype":"max_turns"} fails even without an error.
        bool failed = (subtype && (*subtype == "max_turns" || *subtype == "error")) || (error && !error->is_null());
        if (failed) {
            // When the error holds no text, the final text may still explain the failure; the
            // fixed sentence is the last resort.
            auto message = first_string(v, {"error", "finalText"});
            return pe::Error{std::nullopt, message ? truncate_event_text(*message) : "Command Code failed."};
        }
        return pe::AgentMessage{text_of(v, "finalText"), std::nullopt};
    }
    if (type.starts_with("tool_execution_")) {
        auto item_id = owned(string_member(v, "toolCallId"));
        if (type == "tool_execution_end") {
            json::object payload{{"name", copy_of(v, "toolName")},
                                 {"output", copy_of(v, "result")},
                                 {"status", is_true(member(v, "isError")) ? "failed" : "completed"}};
            return pe::ToolCompleted{std::move(item_id), std::move(payload)};
        }
        // Starts and updates both come here. An update repeats ToolStarted with the same call id
        // and the partial output so far, so a reader should update the call and not add another.
        json::object payload{{"name", copy_of(v, "toolName")},
                             {"arguments", copy_of(v, "args")},
                             {"output", copy_of(v, "partialResult")},
                             {"status", "inProgress"}};
        return pe::ToolStarted{std::move(item_id), std::move(payload)};
    }
    if (type == "event") {
        const json::value* i = member(v, "event");
        // Gives the lookups below something to refer to when there is no "event" key. `inner_type`
        // is empty in that case, so no tool branch is taken.
        const json::value& inner = i ? *i : v;
        auto inner_type = as_text(member(i, "type")).value_or("");
        auto item_id = owned(as_text(member(i, "toolCallId")));
        if (inner_type == "text_delta")
            return pe::AgentMessageDelta{text_of(i, "delta"), std::nullopt};
        if (inner_type == "thinking_delta")
            return pe::Reasoning{text_of(i, "delta"), std::nullopt};
        if (inner_type == "tool_queued" || inner_type == "tool_running")
            return pe::ToolStarted{std::move(item_id), json::object{{"name", copy_of(inner, "toolName")},
                                                                    {"description", copy_of(inner, "description")},
                                                                    {"arguments", copy_of(inner, "input")},
                                                                    {"status", "inProgress"}}};
        if (inner_type == "tool_completed" || inner_type == "tool_errored") {
            const json::value* result = member(i, "result");
            // A tool that failed may have an error in place of a result; that error is then shown
            // as its output.
            json::value output = result ? *result : copy_of(inner, "error");
            return pe::ToolCompleted{std::move(item_id),
                                     json::object{{"name", copy_of(inner, "toolName")},
                                                  {"output", std::move(output)},
                                                  {"status", inner_type == "tool_errored" ? "failed" : "completed"}}};
        }
        // Other inner events are reduced to their type, which drops the rest of their content from
        // the history.
        return pe::Raw{json::object{{"type", i ? copy_of(*i, "type") : json::value(nullptr)}}};
    }
    return std::nullopt;
}

// Unwraps an "agent_event" line, whose "event" has a content type and a phase. Known pairs are
// translated directly, and other events are parsed as if they were lines of their own.
std::optional<ProviderEvent> agent_event_envelope(const json::value& v, int depth)
{
    const json::value* i = member(v, "event");
    auto content_type = as_text(member(i, "contentType"));
    auto inner_type = as_text(member(i, "type"));
    // Compares with an optional, so a missing type simply matches nothing.
    auto is_type = [&](std::string_view t) { return inner_type == std::optional<std::string_view>(t); };
    if (content_type == std::optional<std::string_view>("tool")) {
        auto item_id = owned(as_text(member(i, "toolCallId")));
        if (is_type("content_start"))
            return pe::ToolStarted{std::move(item_id), json::object{{"name", copy_of(*i, "toolName")},
                                                                    {"arguments", copy_of(*i, "input")},
                                                                    {"status", "inProgress"}}};
        if (is_type("content_end")) {
            // As with results, an "error" of null does not make the call a failure.
            const json::value* error = member(i, "error");
            return pe::ToolCompleted{std::move(item_id),
                                     json::object{{"name", copy_of(*i, "toolName")},
                                                  {"output", copy_of(*i, "output")},
                                                  {"status", error && !error->is_null() ? "failed" : "completed"}}};
        }
    }
    if (content_type == std::optional<std::string_view>("reasoning") && is_type("content_start"))
        return pe::Reasoning{text_of(i, "reasoning"), std::nullopt};
    if (is_type("content_start") && content_type == std::optional<std::string_view>("text"))
        return pe::AgentMessageDelta{text_of(i, "text"), std::nullopt};
    // Ends of contents stay Raw: read by words, a "content_end" that carries text would come out
    // as another agent message. The depth limit stops envelopes nested in envelopes; beyond it the
    // value is kept as Raw.
    if (i && !is_type("content_end") && !is_type("done") && depth < 32)
        return parse_event(*i, depth + 1);
    return pe::Raw{v};
}

// The last step, for lines that no known format claimed. It judges by words in the type and by the
// keys present. Lines often fit several tests, so their order decides: errors and approvals come
// before files, files before tools, and tools before turns and plain text.
ProviderEvent classify_by_words(const json::value& v)
{
    std::string t = normalized_type(v);
    std::string status = ascii_lower(first_string(v, {"status", "state"}).value_or(""));
    auto item_id = item_id_of(v);
    // Cursor says "subtype":"completed"; Droid and Gemini name the end of a
    // call "tool_result".
    bool finished = has_completion_word(status) || has_completion_word(t) ||
                    has_completion_word(ascii_lower(string_member(v, "subtype").value_or(""))) || t == "toolresult";
    if (t == "usage")
        return pe::Usage{v};
    // A step that gives neither agent text nor a tool call falls through to the general checks
    // below.
    if (t == "stepupdate") {
        if (const json::value* s = member(v, "step_update")) {
            std::string step_type(first_string(*s, {"step_type", "type"}).value_or(""));
            std::string text = generic_value_text(*s);
            if (!text.empty() && contains_any(step_type, {"agent", "response", "message"}))
                return pe::AgentMessage{std::move(text), item_id};
            if (is_tool_like(*s, step_type))
                return pe::ToolStarted{item_id, command_payload(*s, "inProgress")};
        }
    }
    if (t == "result") {
        const json::value* r = member(v, "result");
        const json::array* denied = r ? array_member(*r, "denied_actions") : nullptr;
        // The turn may look finished although the agent was not allowed to act, so denied actions
        // are reported as an error before any text of the result is used.
        if (denied && !denied->empty())
            return pe::Error{std::nullopt,
                             "The agent could not complete this turn because headless tool permissions were denied. "
                             "Review the CLI's permissions and retry."};
        std::string text = generic_value_text(r ? *r : v);
        if (!text.empty())
            return pe::AgentMessage{std::move(text), item_id};
        // Usage is reported just for a result without readable text, since one line gives one
        // event and the reply matters more.
        if (const json::value* usage = find_usage_object(v))
            return pe::Usage{*usage};
    }
    if (contains(t, "error") || member(v, "error")) {
        auto message = first_string(v, {"message", "error"});
        // An error may be an object instead of a text, with its message inside.
        if (!message)
            message = as_text(member(member(v, "error"), "message"));
        return pe::Error{as_int64(member(v, "code")),
                         message ? truncate_event_text(*message) : std::string("Agent returned an error.")};
    }
    if (contains_any(t, {"permission", "approval"})) {
        pe::ApprovalRequested approval{v, std::nullopt};
        // The id is kept as JSON, so a number stays a number when the approval is answered.
        if (const json::value* id = member(v, "id"))
            approval.request_id = *id;
        return approval;
    }
    std::string_view status_text = finished ? "completed" : "inProgress";
    // A "path" alone is not enough, because a command or search may have one too; it needs
    // content, a diff or a patch beside it.
    bool file_like = contains_any(t, {"file", "patch", "write", "edit"}) || member(v, "filePath") ||
                     (member(v, "path") && (member(v, "content") || member(v, "diff") || member(v, "patch")));
    // Tested before tools, so a type like "tool_write" becomes a file change although it also
    // contains "tool".
    if (file_like)
        return pe::FileChange{item_id, file_change_payload(v, status_text)};
    if (is_tool_like(v, t)) {
        // An error flag counts once the call is over. {"type":"tool_result","is_error":true} is
        // finished by its type and gives a completed call with the status "failed".
        if (finished && (is_true(member(v, "isError")) || is_true(member(v, "is_error"))))
            return pe::ToolCompleted{item_id, command_payload(v, "failed")};
        if (finished)
            return pe::ToolCompleted{item_id, command_payload(v, status_text)};
        return pe::ToolStarted{item_id, command_payload(v, status_text)};
    }
    if (contains_any(t, {"reason", "think"}))
        return pe::Reasoning{first_text(v, {"text", "delta", "content", "message", "output", "result"}), item_id};
    // Without a start or create word the session is reported as updated, which does not claim that
    // a new one began.
    if (contains_any(t, {"session", "thread", "conversation"})) {
        if (contains_any(t, {"start", "create"}))
            return pe::SessionStarted{extract_provider_session_id(v)};
        return pe::SessionUpdated{extract_provider_session_id(v)};
    }
    // A turn or message that neither ends nor starts falls through, so
    // {"type":"response","text":"hi"} becomes an agent message "hi" below.
    if (contains_any(t, {"turn", "message", "response", "result"})) {
        if (finished)
            return pe::TurnCompleted{extract_provider_session_id(v), item_id};
        if (contains(t, "start"))
            return pe::TurnStarted{extract_provider_session_id(v), item_id};
    }
    std::string text = first_text(v, {"text", "delta", "content", "message", "output", "result"});
    if (!text.empty())
        return pe::AgentMessage{std::move(text), item_id};
    // No event and no text could be found, so the value is kept whole instead of being dropped.
    return pe::Raw{v};
}

// Runs the steps from exact to loose and returns at the first that fits. `depth` is 0 for a line
// and grows by one for an event taken out of an envelope.
ProviderEvent parse_event(const json::value& v, int depth)
{
    std::string type(string_member(v, "type").value_or(""));
    bool typed = string_member(v, "type").has_value();
    if (typed)
        if (auto event = stream_event(v, type, depth))
            return std::move(*event);
    // The "sessionID" spelling together with a part or an error marks an OpenCode line, whose own
    // parser knows the parts better than the word tests do.
    if (v.is_object() && member(v, "sessionID") && (member(v, "part") || type == "error")) {
        // As a line of its own, this value must fit the OpenCode parser's limit.
        if (compact_json_size(v, MAX_PROVIDER_LINE_BYTES) <= MAX_PROVIDER_LINE_BYTES)
            return parse_opencode_value(v).event;
    }
    if (type == "agent_event")
        if (auto event = agent_event_envelope(v, depth))
            return std::move(*event);
    // A run that ended badly is reported as an error before its usage is looked at, so the failure
    // is not hidden behind token counts.
    if (type == "run_result") {
        auto reason = string_member(v, "finishReason");
        if (reason && (*reason == "failed" || *reason == "error"))
            return pe::Error{std::nullopt, generic_value_text(v)};
        if (const json::value* usage = find_usage_object(v))
            return pe::Usage{*usage};
        return pe::TurnCompleted{};
    }
    if (typed) {
        const json::value* d = member(v, "data");
        if (d && d->is_string() && type == "text")
            return pe::AgentMessageDelta{truncate_event_text(d->get_string()), std::nullopt};
        // The line has no id for its thoughts, so they share a fixed one.
        if (d && d->is_string() && type == "thought")
            return pe::Reasoning{truncate_event_text(d->get_string()), std::string("grok-thought")};
        if (type == "user.message" || type == "assistant.message" || type == "assistant.message_delta") {
            auto item_id = d ? owned(first_string(*d, {"messageId", "id"})) : std::nullopt;
            std::string text;
            if (d) {
                // A delta line holds its new text in "deltaContent" and a full message in
                // "content". With neither, the whole data object is searched for text.
                const json::value* source = member(*d, "deltaContent");
                if (!source)
                    source = member(*d, "content");
                text = generic_value_text(source ? *source : *d);
            }
            if (type == "user.message")
                return pe::UserMessage{std::move(text), std::move(item_id)};
            if (type == "assistant.message")
                return pe::AgentMessage{std::move(text), std::move(item_id)};
            return pe::AgentMessageDelta{std::move(text), std::move(item_id)};
        }
        // Droid's and Gemini's messages carry their text as a string.
        if (type == "message" && string_member(v, "role") == std::optional<std::string_view>("user") &&
            !array_member(v, "content"))
            return pe::UserMessage{first_text(v, {"content", "text"}), item_id_of(v)};
        // Droid's last line holds the final reply.
        if (type == "completion" && member(v, "finalText"))
            return pe::AgentMessage{text_of(v, "finalText"), std::nullopt};
        // Covers chat messages with a list of content blocks, either on the line itself or inside
        // "message". A message with neither text nor tool blocks goes on to classify_by_words.
        if (type == "user" || type == "message" || type == "assistant") {
            const json::value* inner = member(v, "message");
            const json::value& m = inner && inner->is_object() ? *inner : v;
            std::string text;
            if (const json::array* content = array_member(m, "content"))
                for (const auto& block : *content)
                    if (string_member(block, "type") == std::optional<std::string_view>("text")) {
                        // Blocks are separated by a line break here, whereas message_end above
                        // joins them directly.
                        if (!text.empty())
                            text += '\n';
                        text += string_member(block, "text").value_or("");
                        if (text.size() > MAX_EVENT_TEXT_BYTES)
                            break;
                    }
            // Text takes precedence: since one line gives one event, tool blocks are looked at
            // just when the message has no text.
            if (!text.empty()) {
                auto item_id = owned(string_member(m, "id"));
                text = truncate_event_text(text);
                // Either the role or the type marks the user's message, because some agents send
                // just one of them.
                if (string_member(m, "role") == std::optional<std::string_view>("user") || type == "user")
                    return pe::UserMessage{std::move(text), std::move(item_id)};
                return pe::AgentMessage{std::move(text), std::move(item_id)};
            }
            // Amp writes its tool calls and their results as Claude does.
            if (const json::array* content = array_member(m, "content"))
                for (const auto& block : *content) {
                    // The first tool block decides the event. A result names its call in
                    // "tool_use_id", which equals the "id" of the earlier tool_use block, so start
                    // and end carry the same item id.
                    auto block_type = string_member(block, "type");
                    if (block_type == std::optional<std::string_view>("tool_use"))
                        return pe::ToolStarted{owned(string_member(block, "id")), command_payload(block, "inProgress")};
                    if (block_type == std::optional<std::string_view>("tool_result"))
                        return pe::ToolCompleted{owned(string_member(block, "tool_use_id")),
                                                 command_payload(block, is_true(member(block, "is_error"))
                                                                            ? "failed"
                                                                            : "completed")};
                }
        }
    }
    return classify_by_words(v);
}

}  // namespace

// Finds the id under which the agent knows its session. An id that fails the validity check is
// treated as absent, so callers never receive a malformed one.
std::optional<std::string> extract_provider_session_id(const json::value& value)
{
    std::optional<std::string_view> candidate;
    // A plain "id" is trusted as the session's just on a line of type "session"; elsewhere it may
    // belong to a message or a call.
    if (string_member(value, "type") == std::optional<std::string_view>("session"))
        candidate = string_member(value, "id");
    else
        candidate = first_string(value, {"sessionId", "session_id", "sessionID", "conversationId", "conversation_id",
                                         "threadId", "thread_id"});
    if (!candidate || !is_valid_provider_session_id(*candidate))
        return std::nullopt;
    return std::string(*candidate);
}

// Expects a value that is already redacted, as it copies texts and whole values into events
// without doing so itself.
ProviderEvent parse_generic_agent_event(const json::value& value) { return parse_event(value, 0); }

ProviderLine parse_generic_value(const json::value& value)
{
    // Comes before both uses below, so neither the session id nor the event is taken from the
    // original value.
    json::value redacted = redact_generic_value(value);
    auto session_id = extract_provider_session_id(redacted);
    return ProviderLine{std::move(session_id), parse_generic_agent_event(redacted)};
}

Result<ProviderLine, ProviderLineError> parse_generic_line(std::string_view line)
{
    // The checks go from cheap to costly: the size is tested before the line is scanned for valid
    // UTF-8 or parsed.
    if (line.size() > MAX_PROVIDER_LINE_BYTES)
        return unexpected(ProviderLineError::line_too_long);
    if (!is_valid_utf8(line))
        return unexpected(ProviderLineError::not_an_event);
    auto trimmed = trim(line);
    // Blank lines get an error of their own, so a caller can tell them from lines that are broken.
    if (trimmed.empty())
        return unexpected(ProviderLineError::blank_line);
    auto value = parse_json_text(trimmed);
    // Text that is not JSON is taken as something the agent said. It is redacted before it is cut,
    // because a secret cut in half at the limit might no longer be recognized.
    if (!value)
        return ProviderLine{std::nullopt,
                            pe::AgentMessage{truncate_event_text(redact_secret_text(trimmed)), std::nullopt}};
    return parse_generic_value(*value);
}

}  // namespace qm
