/*
 * Turns one line of stream JSON into provider events. The value is redacted and capped before
 * anything else reads it, then its lower-cased type picks a branch: tool calls, tool results, the
 * end of a turn, streamed fragments, system notices or errors. A line that no branch turns into an
 * event is passed on as a raw event, except streamed tool input, which yields none. The one state
 * kept between lines is the caller's scope map, filled at message start and cleared at message
 * stop, so the lines of a stream must come in order with the same map.
 */
#include "run_events/claude_parser.h"

#include "common/json/json_access.h"
#include "common/text.h"
#include "run_events/redaction.h"

namespace qm {

namespace {

namespace json = boost::json;
namespace pe = provider_events;
using namespace json_access;

// The line's "message" member when present, else the line itself; its
// "content" array's blocks of the given type.
std::vector<const json::value*> blocks_of_type(const json::value& line, std::string_view type)
{
    // The pointers refer into `line`, which must outlive them and stay unchanged while they are
    // used.
    std::vector<const json::value*> blocks;
    const json::value* message = member(line, "message");
    if (!message)
        message = &line;
    const json::array* content = array_member(*message, "content");
    if (!content)
        return blocks;
    for (const auto& block : *content)
        if (block.is_object() && string_member(block, "type") == std::optional<std::string_view>(type))
            blocks.push_back(&block);
    return blocks;
}

// A call carries its own id in "id", while a result names the call it answers in "tool_use_id".
// The two lookups therefore try these members in opposite order, and a call and its result end up
// with the same item id.
std::optional<std::string> tool_call_item_id(const json::value& block)
{
    if (auto id = string_member(block, "id"))
        return std::string(*id);
    return owned(string_member(block, "tool_use_id"));
}

std::optional<std::string> tool_result_item_id(const json::value& block)
{
    if (auto id = string_member(block, "tool_use_id"))
        return std::string(*id);
    return owned(string_member(block, "id"));
}

// The prefix goes before the first character and after every line feed: "-" with "a\nb" gives
// "-a\n-b". An empty text gives the bare prefix, and a final line feed leaves a last line holding
// only the prefix.
std::string prefixed_lines(std::string_view prefix, std::string_view text)
{
    std::string out(prefix);
    for (char c : text) {
        out += c;
        if (c == '\n')
            out += prefix;
    }
    return out;
}

// Expects the tool name already in lower case. "write" is reported as a create with the whole
// content; any other name is an update described by its old and new strings.
json::value file_change(const std::string& lower_name, const json::value& input)
{
    json::object change;
    std::string path = "Unknown file";
    if (auto p = first_string(input, {"file_path", "filePath", "path", "notebook_path"}))
        path = *p;
    change["path"] = path;
    if (lower_name == "write") {
        change["kind"] = "create";
        // Without a content string the change keeps only its path and kind, so a reader can't rely
        // on the counts being present.
        if (auto content = string_member(input, "content")) {
            change["content"] = *content;
            change["additions"] = count_text_lines(*content);
            change["deletions"] = 0;
        }
    } else {
        change["kind"] = "update";
        auto new_string = string_member(input, "new_string");
        auto old_string = string_member(input, "old_string");
        // Lines the two strings share are context, not changes, so the
        // counts agree with what git reports for the same edit.
        auto counts = count_changed_lines(old_string.value_or(""), new_string.value_or(""));
        change["additions"] = counts.additions;
        change["deletions"] = counts.deletions;
        // A missing string counts as empty, so an input with only "new_string" is all additions;
        // with neither, the counts are 0 and there is no diff. The diff lists both strings whole,
        // so it can show more lines than the counts: "a\nb" to "a\nc" counts 1 and 1 but prints
        // two "-" and two "+" lines.
        if (new_string || old_string) {
            std::string diff = "--- a/" + path + "\n+++ b/" + path + "\n@@\n";
            diff += prefixed_lines("-", old_string.value_or(""));
            diff += '\n';
            diff += prefixed_lines("+", new_string.value_or(""));
            change["diff"] = std::move(diff);
        }
    }
    return change;
}

std::optional<std::string> session_id_of(const json::value& line)
{
    return owned(first_string(line, {"session_id", "sessionId"}));
}

// Gives the usage event first, when there is one, and then exactly one event that ends the turn,
// completed or failed.
std::vector<ProviderEvent> result_events(const json::value& line, std::optional<std::string> session_id)
{
    std::vector<ProviderEvent> events;
    auto subtype = string_member(line, "subtype");
    // Either sign is enough: a subtype such as "error_max_turns" fails the turn even when
    // "is_error" is absent.
    bool is_error = is_true(member(line, "is_error")) ||
                    (subtype && (*subtype == "error" || subtype->starts_with("error_")));
    if (const json::object* usage = object_member(line, "usage")) {
        // Cost, durations and turn count stand beside "usage" on the line, so they are copied into
        // it under the names used in events. A line without a usage object gives no usage event,
        // even if it has these members.
        json::object copy = *usage;
        for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"total_cost_usd", "costUsd"},
                                {"duration_ms", "durationMs"},
                                {"duration_api_ms", "durationApiMs"},
                                {"num_turns", "turns"}})
            if (const json::value* v = member(line, from))
                copy[to] = *v;
        events.push_back(pe::Usage{json::value(std::move(copy))});
    }
    if (!is_error) {
        events.push_back(pe::TurnCompleted{std::move(session_id), std::nullopt});
        return events;
    }
    // The failure text is sought from the most specific source down: a result or error string,
    // then the list of errors, then a stop reason. If all are missing, the turn still fails, with
    // no message.
    std::optional<std::string> message = owned(first_string(line, {"result", "error"}));
    if (!message) {
        if (const json::array* errors = array_member(line, "errors")) {
            std::string joined;
            std::size_t taken = 0;
            for (const auto& e : *errors) {
                if (!e.is_string())
                    continue;
                // Only strings are counted, empty ones included; the ninth ends the loop, so at
                // most eight are joined.
                if (taken++ == 8)
                    break;
                if (!joined.empty())
                    joined += '\n';
                joined += e.get_string();
            }
            joined = truncate_event_text(joined);
            if (!joined.empty())
                message = std::move(joined);
        }
    }
    if (!message) {
        // A subtype of "error_max_turns", with no earlier reason present, reads "Claude Code
        // stopped: error max turns".
        if (auto reason = first_string(line, {"terminal_reason", "stop_reason", "subtype"})) {
            std::string text(*reason);
            for (char& c : text)
                if (c == '_')
                    c = ' ';
            message = "Claude Code stopped: " + text;
        }
    }
    events.push_back(pe::TurnFailed{std::move(session_id), std::nullopt, std::move(message)});
    return events;
}

// The scope is read from the outer line, not from the nested event, so a sub-agent's fragments and
// the main agent's can interleave without taking each other's message id.
std::vector<ProviderEvent> stream_events(const json::value& line, ClaudeMessageScopes& scopes)
{
    const json::value* event = member(line, "event");
    if (!event)
        event = &line;
    std::string type = ascii_lower(string_member(*event, "type").value_or(""));
    std::string scope(string_member(line, "parent_tool_use_id").value_or("root"));
    std::vector<ProviderEvent> events;
    if (type == "message_start") {
        if (auto id = as_text(member(member(*event, "message"), "id")))
            scopes[scope] = std::string(*id);
        events.push_back(pe::Raw{line});
        return events;
    }
    if (type == "message_stop") {
        // Once the message is closed its id must not be joined to later fragments of the same
        // scope.
        scopes.erase(scope);
        events.push_back(pe::Raw{line});
        return events;
    }
    if (type == "content_block_delta") {
        std::optional<std::string> item_id;
        // With message "msg_1" open, index 0 gives "msg_1:0"; with none open it gives just "0".
        // The message id is needed because another message can use the same index. Without an
        // index the fragment has no item id.
        if (auto index = as_int64(member(*event, "index"))) {
            auto open = scopes.find(scope);
            item_id = open != scopes.end() ? open->second + ":" + std::to_string(*index) : std::to_string(*index);
        }
        const json::value* delta = member(*event, "delta");
        if (!delta)
            delta = event;
        std::string delta_type = ascii_lower(string_member(*delta, "type").value_or(""));
        std::string text(first_string(*delta, {"text", "thinking", "partial_json", "content"}).value_or(""));
        if (delta_type == "text_delta") {
            events.push_back(pe::AgentMessage{std::move(text), std::move(item_id)});
            return events;
        }
        if (delta_type == "thinking_delta") {
            events.push_back(pe::Reasoning{std::move(text), std::move(item_id)});
            return events;
        }
        // A tool's input streamed in small pieces says nothing a reader
        // needs: the whole call follows in the assistant message. As events
        // they would push everything else out of the run's capped store.
        if (delta_type == "input_json_delta")
            return events;
    }
    // Block starts and stops, and deltas of other types, end up here.
    events.push_back(pe::Raw{line});
    return events;
}

}  // namespace

// Every trailing line feed is dropped, not just one, while blank lines inside the text count:
// "a\r\n\r\nb\n\n" has 3 lines.
std::int64_t count_text_lines(std::string_view text)
{
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only the CR is skipped here; its line feed is added on the next round. A lone CR stays
        // in the text and ends no line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        normalized += text[i];
    }
    std::string_view rest = normalized;
    while (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    if (rest.empty())
        return 0;
    std::int64_t lines = 1;
    for (char c : rest)
        if (c == '\n')
            ++lines;
    return lines;
}

namespace {

// The views point into `storage`, so it must stay alive and untouched as long as they are used,
// and two texts compared with each other need a storage each. Line ends follow the same rules as
// in `count_text_lines`, which keeps counts for writes and edits consistent.
std::vector<std::string_view> text_lines(std::string_view text, std::string& storage)
{
    storage.clear();
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            storage += text[i];
    std::string_view rest = storage;
    while (!rest.empty() && rest.back() == '\n')
        rest.remove_suffix(1);
    std::vector<std::string_view> lines;
    if (rest.empty())
        return lines;
    while (true) {
        auto end = rest.find('\n');
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

// Lines shared at the start and the end are set aside first, which doesn't alter the result but
// shrinks the costly part. From a, b, c, d to a, x, c, d the prefix is 1 and the suffix 2, so only
// b and x are compared: one addition, one deletion.
LineChangeCounts count_changed_lines(std::string_view old_text, std::string_view new_text)
{
    std::string old_storage, new_storage;
    auto a = text_lines(old_text, old_storage);
    auto b = text_lines(new_text, new_storage);
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix])
        ++prefix;
    // The prefix is subtracted from both limits so that no line is matched twice. For "a\na"
    // against "a" the prefix takes the only new line and the suffix stays 0, giving one deletion;
    // without the limit the unsigned index below would wrap around.
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
        ++suffix;
    std::size_t n = a.size() - prefix - suffix;
    std::size_t m = b.size() - prefix - suffix;
    std::size_t common = 0;
    // The longest common subsequence of the differing middle; past this size
    // the middle counts as wholly replaced, which bounds time and memory.
    if (n > 0 && m > 0 && n * m <= 4'000'000) {
        // A cell needs only the row above and its left neighbour, so two rows are enough. Column 0
        // stays zero as the empty case. After each swap the finished row is in `previous`, which
        // is why the result is read from there.
        std::vector<std::uint32_t> previous(m + 1, 0), current(m + 1, 0);
        for (std::size_t i = 1; i <= n; ++i) {
            for (std::size_t j = 1; j <= m; ++j)
                current[j] = a[prefix + i - 1] == b[prefix + j - 1] ? previous[j - 1] + 1
                                                                    : std::max(previous[j], current[j - 1]);
            std::swap(previous, current);
        }
        common = previous[m];
    }
    return LineChangeCounts{static_cast<std::int64_t>(m - common), static_cast<std::int64_t>(n - common)};
}

// Reads only the first content block, so a caller with several must pass them one at a time. The
// tool's name decides the shape: a command, a file change or a general tool call.
ProviderEvent parse_claude_message_content(const json::value& message)
{
    const json::value* block = nullptr;
    const json::value* inner = member(message, "message");
    if (const json::array* content = array_member(inner ? *inner : message, "content"))
        if (!content->empty())
            block = &(*content)[0];
    // Stands in when there is no block, so the lookups below still work and the name falls back to
    // "tool". It is declared at this level because `block` points to it until the end.
    json::value empty_block = json::object();
    if (!block)
        block = &empty_block;
    std::string name(string_member(*block, "name").value_or("tool"));
    json::value input = copy_of(*block, "input");
    std::string lower = ascii_lower(name);
    auto item_id = tool_call_item_id(*block);
    if (lower == "bash" || lower == "shell" || lower == "command" || lower == "powershell") {
        json::object payload;
        payload["type"] = "commandExecution";
        // A shell call without a command string shows the tool's name, so the member is always
        // set.
        payload["command"] = string_member(input, "command").value_or(name);
        payload["tool"] = name;
        payload["status"] = "inProgress";
        payload["input"] = input;
        // The command appears both on its own and inside "input", so the payload can outgrow the
        // block it came from and is capped again.
        return pe::ToolStarted{std::move(item_id), cap_claude_value(json::value(std::move(payload)))};
    }
    if (is_file_change_tool(lower)) {
        json::object payload;
        payload["type"] = "fileChange";
        payload["status"] = "inProgress";
        payload["tool"] = name;
        // One call gives a list of one entry, the form in which
        // `make_change_paths_worktree_relative` finds paths to shorten.
        payload["changes"] = json::array{file_change(lower, input)};
        return pe::FileChange{std::move(item_id), cap_claude_value(json::value(std::move(payload)))};
    }
    json::object payload;
    payload["type"] = "toolCall";
    payload["tool"] = name;
    payload["status"] = "inProgress";
    payload["input"] = std::move(input);
    return pe::ActivityStarted{std::move(item_id), std::string("toolCall"),
                               cap_claude_value(json::value(std::move(payload)))};
}

namespace {

// A retry of the model request ("api_retry": attempt, max_retries, error,
// error_status) as the reconnect notice that Codex prints for its own.
std::optional<ProviderEvent> retry_notice(const json::value& line)
{
    auto attempt = as_int64(member(line, "attempt"));
    auto limit = as_int64(member(line, "max_retries"));
    // Both numbers are required, as the notice is built around them. Without them the caller adds
    // no event and the line goes on as raw.
    if (!attempt || !limit)
        return std::nullopt;
    // Attempt 3 of 10 with error "overloaded" and status 529 gives the reason "overloaded, HTTP
    // 529" and the notice "Reconnecting... 3/10 (overloaded, HTTP 529)". With no error text the
    // reason is just "HTTP 529".
    std::string reason(string_member(line, "error").value_or(""));
    if (auto status = as_int64(member(line, "error_status")))
        reason += (reason.empty() ? "HTTP " : ", HTTP ") + std::to_string(*status);
    return pe::Error{std::nullopt, retry_notice_text(*attempt, *limit, reason), true};
}

}  // namespace

std::vector<ProviderEvent> parse_claude_stream_value(const json::value& raw, ClaudeMessageScopes& scopes)
{
    // Redaction comes before capping: in the other order, a cut through a credential could leave a
    // piece that is no longer recognised.
    json::value line = cap_claude_value(redact_claude_value(raw));
    auto session_id = session_id_of(line);
    std::string type = ascii_lower(string_member(line, "type").value_or(""));
    std::vector<ProviderEvent> events;
    if (type == "assistant") {
        // Each block is wrapped as a message of its own, since the parser of a call looks only at
        // the first. An assistant line with text alone adds nothing here and becomes a raw event
        // below.
        for (const json::value* block : blocks_of_type(line, "tool_use")) {
            json::object wrapper;
            wrapper["message"] = json::object{{"content", json::array{*block}}};
            events.push_back(parse_claude_message_content(json::value(std::move(wrapper))));
        }
    } else if (type == "user") {
        for (const json::value* block : blocks_of_type(line, "tool_result")) {
            bool failed = is_true(member(*block, "is_error"));
            json::object payload;
            payload["type"] = "toolResult";
            payload["status"] = failed ? "failed" : "completed";
            payload["isError"] = failed;
            auto item_id = tool_result_item_id(*block);
            // The id is copied into the payload before it is moved into the event; the order of
            // these steps matters.
            if (item_id)
                payload["toolUseId"] = *item_id;
            if (const json::value* content = member(*block, "content"))
                payload["content"] = *content;
            // This member belongs to the line, not to a block, so several results on one line all
            // get the same metadata.
            if (const json::value* metadata = member(line, "tool_use_result"))
                payload["metadata"] = *metadata;
            events.push_back(pe::ToolCompleted{std::move(item_id), cap_claude_value(json::value(std::move(payload)))});
        }
    } else if (type == "result") {
        return result_events(line, std::move(session_id));
    } else if (type == "stream_event") {
        // Returning directly keeps the fallback at the end from turning deliberately dropped tool
        // input into a raw event.
        return stream_events(line, scopes);
    } else if (type == "system") {
        auto subtype = string_member(line, "subtype");
        if (subtype == std::optional<std::string_view>("init"))
            events.push_back(pe::SessionStarted{std::move(session_id)});
        else if (subtype == std::optional<std::string_view>("api_retry"))
            if (auto notice = retry_notice(line))
                events.push_back(std::move(*notice));
    } else if (type == "error") {
        std::string message(first_string(line, {"message", "error"}).value_or("Claude Code returned an error."));
        events.push_back(pe::TurnFailed{std::move(session_id), std::nullopt, std::move(message)});
    }
    // The line is moved only here, after the last read of it.
    if (events.empty())
        events.push_back(pe::Raw{std::move(line)});
    return events;
}

Result<std::vector<ProviderEvent>, ProviderLineError> parse_claude_stream_event(std::string_view line,
                                                                                ClaudeMessageScopes& scopes)
{
    // For this parser undecodable input is the blank-line kind.
    auto value = read_provider_line(line, ProviderLineError::blank_line);
    if (!value)
        return unexpected(value.error());
    return parse_claude_stream_value(*value, scopes);
}

}  // namespace qm
