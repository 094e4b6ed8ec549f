/*
 * Turns one OpenCode JSON line into one provider event plus the session id it names.
 * parse_opencode_event reads the text and parse_opencode_value does the rest: it takes the session
 * id from the value as received, redacts the value, gathers the commonly needed fields into a Line
 * and lets classify choose the event by the line's type. Types that classify does not know go to
 * fallback, which looks for an error or a known part type and otherwise keeps the redacted line as
 * a raw event. The helpers read from the Line and keep no state between calls, so lines can be
 * parsed in any order.
 */
#include "run_events/opencode_parser.h"

#include "common/json/json_access.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/claude_parser.h"
#include "run_events/redaction.h"

namespace qm {

namespace {

namespace json = boost::json;
namespace pe = provider_events;
using namespace json_access;

// Caps the message text and the command string. Tool input, output and patches are copied into
// payloads without this cap.
constexpr std::size_t MAX_TEXT_BYTES = 65'536;

// The candidate of the first place that names one, valid or not.
std::optional<std::string_view> session_candidate(const json::value& v, int depth)
{
    // The search calls itself through "part" and "message", so this bounds the stack used on
    // deeply nested input.
    if (depth > 64)
        return std::nullopt;
    // The first of these keys that is present ends the loop even when its value is no string:
    // {"sessionID":5,"sessionId":"a"} does not yield "a" but moves on to "session"."id".
    for (std::string_view key : {"sessionID", "sessionId", "session_id"}) {
        if (const json::value* m = member(v, key)) {
            if (m->is_string())
                return std::string_view(m->get_string());
            break;
        }
    }
    if (auto id = as_text(member(member(v, "session"), "id")))
        return id;
    // Nested objects come last, so an id on the line itself wins over one inside its part, and
    // "part" wins over "message".
    for (std::string_view key : {"part", "message"})
        if (const json::value* nested = member(v, key))
            if (auto id = session_candidate(*nested, depth + 1))
                return id;
    return std::nullopt;
}

// The fields of one event, looked up once for all the builders below. It holds references and
// pointers into the event, which must outlive it; the strings are copies.
struct Line {
    const json::value& event;
    const json::value* part;
    // The part when the line has one, else the event itself, so the lookups below work for both
    // nested and flat lines.
    const json::value& subject;
    std::string event_type;
    std::string part_type;
    // Empty when the line names no id; the events are then sent without one.
    std::optional<std::string> item_id;
    std::string text;
    std::string status;
    std::string tool_name;
    const json::value* tool_input;

    // The initialisers rely on the order of declaration: subject reads part, so part must stay
    // declared before it.
    explicit Line(const json::value& e) : event(e), part(member(e, "part")), subject(part ? *part : e)
    {
        // classify and fallback compare these with lower-case names without separators, such as
        // "textdelta", so both must go through compact_name.
        event_type = compact_name(first_string(event, {"type", "event", "kind"}).value_or(""));
        part_type = compact_name(first_string(subject, {"type", "kind"}).value_or(""));
        // A part or item id on the event wins. A plain "id" is read from the subject only, so on a
        // line with a part the event's own "id" is not taken for the item's.
        item_id = owned(first_string(event, {"partID", "partId", "part_id", "itemID", "itemId"}));
        if (!item_id)
            item_id = owned(first_string(subject, {"id", "partID", "partId", "callID", "callId"}));
        auto t = first_string(event, {"text", "delta", "content"});
        if (!t)
            t = first_string(subject, {"text", "delta", "content"});
        text = std::string(utf8_prefix(t.value_or(""), MAX_TEXT_BYTES));
        // The status may be a string on the part, sit under "state", or be on the event, tried in
        // that order. With none of them it is empty, which counts as not finished.
        auto s = string_member(subject, "status");
        if (!s)
            s = as_text(member(member(subject, "state"), "status"));
        if (!s)
            s = string_member(event, "status");
        status = ascii_lower(s.value_or(""));
        // "command" is tried last, so a real tool name wins over it; "tool" stands in when nothing
        // names one.
        tool_name = std::string(first_string(subject, {"tool", "name", "command"}).value_or("tool"));
        // Points into the event and stays null when none of the three places has an input, so
        // users must check it first.
        tool_input = member(subject, "input");
        if (!tool_input)
            tool_input = member(subject, "args");
        if (!tool_input)
            tool_input = member(member(subject, "state"), "input");
    }

    // True for failures as well, so a caller that must tell success from failure also asks
    // failed_status().
    bool finished_status() const
    {
        return status == "done" || status == "success" || status == "completed" || failed_status();
    }
    // A tool that ended in an error is finished too, not running forever.
    bool failed_status() const { return status == "error" || status == "failed"; }
};

// Collects the token and cost members under their own names. The event is read first and a key
// already present is kept, so its value wins over the part's. An empty result is nullopt, which
// lets classify choose another event.
std::optional<json::object> usage_object(const Line& l)
{
    json::object usage;
    for (const json::value* source : {&l.event, &l.subject})
        for (std::string_view key : {"tokens", "usage", "cost", "costUsd", "cost_usd"})
            if (const json::value* m = member(*source, key); m && !usage.contains(key))
                usage[key] = *m;
    if (usage.empty())
        return std::nullopt;
    return usage;
}

// Builds the payload shared by started and completed tools. The caller decides `finished`, since a
// result line counts as finished whatever its status says.
json::object opencode_command_payload(const Line& l, bool finished)
{
    json::object out;
    out["type"] = "commandExecution";
    std::optional<std::string_view> command;
    if (l.tool_input)
        command = first_string(*l.tool_input, {"command", "cmd"});
    if (!command)
        command = first_string(l.subject, {"command", "cmd"});
    // The command comes from the tool input, then the part, then the tool name: a "read" tool
    // whose input has only a path is shown as "read".
    out["command"] = utf8_prefix(command.value_or(l.tool_name), MAX_TEXT_BYTES);
    out["tool"] = l.tool_name;
    // failed_status() counts only once the tool is finished. A result line without a status
    // therefore becomes "completed".
    out["status"] = !finished ? "inProgress" : l.failed_status() ? "failed" : "completed";
    if (l.tool_input)
        out["input"] = *l.tool_input;
    // Looks under "output", "result" and then "state"."output". The value is copied as it is, so
    // it may be a string or an object.
    const json::value* output = member(l.subject, "output");
    if (!output)
        output = member(l.subject, "result");
    if (!output)
        output = member(member(l.subject, "state"), "output");
    if (output)
        out["aggregatedOutput"] = *output;
    return out;
}

// One entry of "changes" from an element of a file list. An element without a path gives nullopt
// and the caller skips it.
std::optional<json::object> file_entry(const json::value& element)
{
    auto path = first_string(element, {"relativePath", "relative_path", "filePath", "file_path", "path", "file"});
    if (!path)
        return std::nullopt;
    json::object entry;
    entry["path"] = *path;
    if (auto kind = first_string(element, {"type", "kind", "operation"}))
        entry["kind"] = *kind;
    for (std::string_view key : {"patch", "diff", "additions", "deletions"})
        if (const json::value* m = member(element, key))
            entry[key] = *m;
    return entry;
}

// Fills "changes" from the first source that gives an entry: the tool input's path, then a list of
// files, then the headers of a patch text. Later sources are tried only while the list is empty,
// so one edit is not listed twice.
json::object opencode_file_change_payload(const Line& l, std::string_view status)
{
    json::object out;
    out["type"] = "fileChange";
    out["status"] = status;
    for (std::string_view key : {"path", "file", "filePath", "operation", "patch", "diff", "input"})
        if (const json::value* m = member(l.subject, key))
            out[key] = *m;
    json::array changes;
    if (l.tool_input) {
        if (auto path = first_string(*l.tool_input, {"filePath", "file_path", "path", "file"})) {
            json::object entry;
            entry["path"] = *path;
            // Only a tool named "write", in any letter case, counts as creating the file; other
            // tools with a path count as updates.
            entry["kind"] = equal_ignoring_ascii_case(l.tool_name, "write") ? "create" : "update";
            for (std::string_view key :
                 {"content", "diff", "patch", "additions", "deletions", "oldString", "newString"})
                if (const json::value* m = member(*l.tool_input, key))
                    entry[key] = *m;
            // A whole-file content has no diff to count, so its lines become the additions and
            // deletions are 0. Counts given by the input itself are kept.
            if (auto content = string_member(*l.tool_input, "content")) {
                if (!entry.contains("additions"))
                    entry["additions"] = count_text_lines(*content);
                if (!entry.contains("deletions"))
                    entry["deletions"] = 0;
            }
            changes.push_back(std::move(entry));
        }
    }
    if (changes.empty()) {
        const json::value* files = member(member(l.subject, "metadata"), "files");
        if (!files)
            files = member(member(member(l.subject, "state"), "metadata"), "files");
        if (!files)
            files = member(l.subject, "files");
        if (files && files->is_array())
            for (const auto& element : files->get_array())
                if (auto entry = file_entry(element))
                    changes.push_back(std::move(*entry));
    }
    // A patch may touch several files, so each line is tested for a header. "*** Update File:
    // a.ts" followed by "*** Move to: b.ts" gives two entries, both "update".
    if (changes.empty() && l.tool_input) {
        if (auto patch = first_string(*l.tool_input, {"patchText", "patch_text", "patch"})) {
            std::string_view rest = *patch;
            while (!rest.empty()) {
                auto end = rest.find('\n');
                if (auto header = parse_patch_file_header(rest.substr(0, end)))
                    changes.push_back(std::move(*header));
                // Needed for a last line without a newline: npos + 1 wraps to 0, nothing would be
                // removed and the loop would never end.
                if (end == std::string_view::npos)
                    break;
                rest.remove_prefix(end + 1);
            }
        }
    }
    if (!changes.empty())
        out["changes"] = std::move(changes);
    return out;
}

// File tools give a FileChange at both stages, told apart by its status, while other tools give
// separate started and completed events.
ProviderEvent tool_event(const Line& l, bool finished)
{
    if (is_file_change_tool(l.tool_name))
        return pe::FileChange{l.item_id, opencode_file_change_payload(l, !finished           ? "inProgress"
                                                                         : l.failed_status() ? "failed"
                                                                                             : "completed")};
    json::object payload = opencode_command_payload(l, finished);
    if (finished)
        return pe::ToolCompleted{l.item_id, std::move(payload)};
    return pe::ToolStarted{l.item_id, std::move(payload)};
}

// Takes the first message found: a string on the event, a string on the part, then the nested
// error objects, event before part. A fixed sentence is used when there is none, so the error
// event has a text either way.
ProviderEvent error_event(const Line& l)
{
    auto message = first_string(l.event, {"message", "error"});
    if (!message)
        message = first_string(l.subject, {"message", "error"});
    // An API error carries its message under "error.data" ({"name":
    // "APIError","data":{"message":…}}), another error under "error".
    for (const json::value* source : {&l.event, &l.subject}) {
        const json::value* error = member(*source, "error");
        if (!message)
            message = as_text(member(member(error, "data"), "message"));
        if (!message)
            message = as_text(member(error, "message"));
    }
    return pe::Error{as_int64(member(l.event, "code")), std::string(message.value_or("OpenCode returned an error."))};
}

// Passes the whole part, or the flat event, as the request. The id is kept as a JSON value,
// whatever its type, and the event's own id wins over the part's.
ProviderEvent approval_event(const Line& l)
{
    pe::ApprovalRequested approval{l.subject, std::nullopt};
    if (const json::value* id = member(l.event, "id"))
        approval.request_id = *id;
    else if (l.part && l.part->is_object())
        if (const json::value* part_id = member(*l.part, "id"))
            approval.request_id = *part_id;
    return approval;
}

// For types classify does not know, and for a "usage" line without figures. An "error" member is
// checked before the part type, so a failed line is reported as an error even if it carries a text
// part.
ProviderEvent fallback(const Line& l)
{
    if (member(l.event, "error"))
        return error_event(l);
    if (l.part_type == "text")
        return pe::AgentMessageDelta{l.text, l.item_id};
    if (l.part_type == "tool")
        return tool_event(l, l.finished_status());
    return pe::Raw{l.event};
}

// Chooses the event by exact comparison of the compacted type. The name lists do not overlap, so
// their order does not matter.
ProviderEvent classify(const Line& l)
{
    const std::string& t = l.event_type;
    auto is = [&](std::initializer_list<std::string_view> names) {
        for (auto name : names)
            if (t == name)
                return true;
        return false;
    };
    if (is({"text", "textdelta", "assistant", "assistantmessage"}))
        return pe::AgentMessageDelta{l.text, l.item_id};
    if (is({"thinking", "reasoning", "reasoningdelta"}))
        return pe::Reasoning{l.text, l.item_id};
    if (is({"usage"})) {
        if (auto usage = usage_object(l))
            return pe::Usage{std::move(*usage)};
        return fallback(l);
    }
    // A finished step is worth a usage event only if it has figures; without them it still reports
    // the session.
    if (is({"stepfinish", "stepfinished"})) {
        if (auto usage = usage_object(l))
            return pe::Usage{std::move(*usage)};
        return pe::SessionUpdated{find_opencode_session_id(l.event)};
    }
    if (is({"stepstart", "sessionstatus", "sessionupdated"}))
        return pe::SessionUpdated{find_opencode_session_id(l.event)};
    if (is({"sessioncreated", "sessionstarted"}))
        return pe::SessionStarted{find_opencode_session_id(l.event)};
    if (is({"turnstart", "messagestart"}))
        return pe::TurnStarted{find_opencode_session_id(l.event), l.item_id};
    if (is({"turnfinish", "turncompleted", "messagecompleted"}))
        return pe::TurnCompleted{find_opencode_session_id(l.event), l.item_id};
    // These lines may describe a tool that has already ended, so the status decides. For the
    // result types below the type alone means finished.
    if (is({"tooluse", "toolcall", "toolstart", "toolrunning"}))
        return tool_event(l, l.finished_status());
    if (is({"toolresult", "toolfinish", "toolcompleted"}))
        return tool_event(l, true);
    if (is({"patch", "filewrite", "filechange", "filechanged"}))
        return pe::FileChange{l.item_id, opencode_file_change_payload(l, "completed")};
    if (is({"permissionasked", "approvalrequested", "permissionrequested"}))
        return approval_event(l);
    if (is({"error", "sessionerror", "messageerror"}))
        return error_event(l);
    return fallback(l);
}

}  // namespace

// Only the first candidate is judged. If it is invalid the result is nullopt, and no later place
// is tried: {"sessionID":"a b","session":{"id":"x"}} gives nothing.
std::optional<std::string> find_opencode_session_id(const json::value& value)
{
    auto candidate = session_candidate(value, 0);
    if (!candidate || !is_valid_provider_session_id(*candidate))
        return std::nullopt;
    return std::string(*candidate);
}

// The prefix must start the line exactly, including its closing space. "*** Move to: src/b.ts"
// gives path "src/b.ts" and kind "update"; a header with a blank path gives nullopt.
std::optional<json::object> parse_patch_file_header(std::string_view line)
{
    static constexpr std::pair<std::string_view, std::string_view> PREFIXES[] = {
        {"*** Add File: ", "create"},
        {"*** Update File: ", "update"},
        {"*** Delete File: ", "delete"},
        {"*** Move to: ", "update"},
    };
    for (auto [prefix, kind] : PREFIXES) {
        if (!line.starts_with(prefix))
            continue;
        auto path = trim(line.substr(prefix.size()));
        if (path.empty())
            return std::nullopt;
        return json::object{{"path", path}, {"kind", kind}};
    }
    return std::nullopt;
}

ProviderLine parse_opencode_value(const json::value& value)
{
    // Read before redaction, so that redaction cannot change the id.
    auto session_id = find_opencode_session_id(value);
    // Must be a named local: Line keeps references into it until classify has returned.
    json::value event = sanitize_opencode_value(value);
    Line line(event);
    return ProviderLine{std::move(session_id), classify(line)};
}

Result<ProviderLine, ProviderLineError> parse_opencode_event(std::string_view line)
{
    auto value = read_provider_line(line, ProviderLineError::not_an_event);
    if (!value)
        return unexpected(value.error());
    return parse_opencode_value(*value);
}

}  // namespace qm
