/*
 * Turns an agent's output into finished tool calls, choosing a handler by the "type" of each JSON
 * line. Claude spreads a call over two lines: an "assistant" line puts it into the tracker's
 * pending map, and a "user" line with the matching result takes it out and reports it. The
 * OpenCode and Codex handlers get everything from one event. All three pass through the tracker's
 * completed ids, so an id is reported once. The chunk function splits raw output into lines and
 * carries an unfinished one over, so the chunks of a run must arrive in order with the same
 * tracker.
 */
#include "run_events/tool_activity.h"

#include "common/json/json_access.h"
#include "common/text.h"
#include "run_events/canonical_event.h"
#include "run_events/redaction.h"

namespace qm {

namespace {

namespace json = boost::json;
using namespace json_access;

// When this many calls wait for results, new ones are ignored until a result frees a place.
constexpr std::size_t MAX_PENDING = 4'096;
// Completed ids are not removed here, so once the set is full no further call of the run is
// reported.
constexpr std::size_t MAX_COMPLETED = 4'096;
constexpr std::size_t MAX_ID_BYTES = 160;
constexpr std::size_t MAX_TEXT_BYTES = 4'096;

// One character outside the allowed set replaces the whole name, not just that character: "my
// tool" becomes "tool".
std::string normalize_tool_name(std::string_view name)
{
    std::string out = normalize_event_type(name);
    if (out.size() > 120)
        return "tool";
    for (char c : out) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
        if (!ok)
            return "tool";
    }
    return out;
}

// The browser test comes first and matches anywhere in the name, so "mcp.browser_click" gives
// "Used browser". The others need the exact name: "mcp.read" gives "Used tool".
std::string summary_label(std::string_view tool)
{
    if (contains(tool, "browser"))
        return "Used browser";
    if (tool == "bash" || tool == "shell" || tool == "command")
        return "Ran command";
    if (tool == "edit")
        return "Edited file";
    if (tool == "write")
        return "Wrote file";
    if (tool == "read")
        return "Read file";
    if (tool == "grep")
        return "Searched files";
    if (tool == "glob")
        return "Found files";
    if (tool == "task")
        return "Delegated task";
    if (tool == "webfetch")
        return "Fetched URL";
    return "Used tool";
}

std::optional<std::string> bounded_text(const json::value* v)
{
    auto text = as_text(v);
    // Text over the limit is dropped whole, since a cut path or command would name something else;
    // exactly 4,096 bytes still pass.
    if (!text || text->empty() || text->size() > MAX_TEXT_BYTES)
        return std::nullopt;
    return std::string(*text);
}

std::optional<std::string> first_present_path(const json::value& source, std::initializer_list<std::string_view> keys)
{
    // The first key that exists decides, even when its value is unusable: an empty "file_path"
    // beside a good "path" gives none.
    for (auto key : keys)
        if (const json::value* m = member(source, key))
            return bounded_text(m);
    return std::nullopt;
}

// A command as text, or an array whose texts joined by spaces fit; stored
// with credentials replaced.
std::optional<std::string> command_text(const json::value* v)
{
    std::optional<std::string> command;
    if (v && v->is_array()) {
        std::string joined;
        bool first = true;
        for (const auto& e : v->get_array()) {
            // Elements that are not text are left out without an extra space: ["git", 1, "log"]
            // becomes "git log".
            if (!e.is_string())
                continue;
            if (!first)
                joined += ' ';
            joined += e.get_string();
            first = false;
            // Tested after each element, so a long array stops early instead of being joined in
            // full first.
            if (joined.size() > MAX_TEXT_BYTES)
                return std::nullopt;
        }
        if (!joined.empty())
            command = std::move(joined);
    } else {
        command = bounded_text(v);
    }
    if (command && has_secret_text(*command))
        command = redact_secret_text(*command);
    return command;
}

ToolActivity make_activity(std::string tool, std::optional<std::string> command, std::optional<std::string> path,
                           bool failed)
{
    ToolActivity activity;
    // The label must be made before the next line moves the name away.
    activity.summary = summary_label(tool);
    activity.tool = std::move(tool);
    activity.command = std::move(command);
    activity.file_path = std::move(path);
    activity.failed = failed;
    return activity;
}

// True only the first time an id is seen. Callers drop the call on false, which also covers an
// empty id, one over 160 bytes and a full set.
bool add_completed(ToolActivityTracker& tracker, std::string_view id)
{
    if (id.empty() || id.size() > MAX_ID_BYTES || tracker.completed_ids.size() >= MAX_COMPLETED)
        return false;
    return tracker.completed_ids.emplace(id).second;
}

void claude_tool_calls(ToolActivityTracker& tracker, const json::value& line)
{
    const json::value* message = member(line, "message");
    const json::array* content = message ? array_member(*message, "content") : nullptr;
    if (!content)
        return;
    for (const auto& block : *content) {
        // A block without a "type" gives an empty optional, which differs from the wanted text, so
        // it is skipped too.
        if (string_member(block, "type") != std::optional<std::string_view>("tool_use"))
            continue;
        auto id = string_member(block, "id");
        if (!id || id->empty() || id->size() > MAX_ID_BYTES)
            continue;
        // While an id is pending, its first description stands; a repeated call does not replace
        // it.
        if (tracker.pending.size() >= MAX_PENDING || tracker.pending.contains(*id))
            continue;
        std::string tool = normalize_tool_name(string_member(block, "name").value_or("tool"));
        const json::value* input = member(block, "input");
        std::optional<std::string> path, command;
        if (input && input->is_object()) {
            path = first_present_path(*input, {"file_path", "filePath", "path"});
            command = command_text(member(*input, "command"));
        }
        // The false is provisional: the result's "is_error" sets the outcome before the call is
        // reported.
        tracker.pending.emplace(std::string(*id),
                                make_activity(std::move(tool), std::move(command), std::move(path), false));
    }
}

void claude_tool_results(ToolActivityTracker& tracker, const json::value& line, std::vector<ToolActivity>& out)
{
    const json::value* message = member(line, "message");
    const json::array* content = message ? array_member(*message, "content") : nullptr;
    if (!content)
        return;
    for (const auto& block : *content) {
        if (string_member(block, "type") != std::optional<std::string_view>("tool_result"))
            continue;
        auto id = string_member(block, "tool_use_id");
        if (!id)
            continue;
        auto found = tracker.pending.find(*id);
        if (found == tracker.pending.end())
            continue;
        // Moved out before the erase, which destroys the map's entry. The erase comes before the
        // duplicate test, so a repeated id also gives its place back.
        ToolActivity activity = std::move(found->second);
        tracker.pending.erase(found);
        if (!add_completed(tracker, *id))
            continue;
        activity.failed = is_true(member(block, "is_error"));
        out.push_back(std::move(activity));
    }
}

void opencode_tool_use(ToolActivityTracker& tracker, const json::value& line, std::vector<ToolActivity>& out)
{
    const json::value* part = member(line, "part");
    if (!part || !part->is_object())
        return;
    const json::value* state = member(*part, "state");
    // An event with any other status, such as "running", returns before its id is recorded, so the
    // later "completed" event with that id is still reported.
    std::string status = normalize_event_type(as_text(member(state, "status")).value_or(""));
    bool failed;
    if (status == "error" || status == "failed" || status == "rejected")
        failed = true;
    else if (status == "success" || status == "completed" || status == "done")
        failed = false;
    else
        return;
    auto id = string_member(*part, "id");
    auto tool = string_member(*part, "tool");
    // The id is recorded last, so an event lacking its tool name does not use it up.
    if (!id || !tool || !add_completed(tracker, *id))
        return;
    std::optional<std::string> path, command;
    if (const json::value* input = member(state, "input"); input && input->is_object()) {
        path = first_present_path(*input, {"filePath", "path"});
        // Only a plain text command is taken here, although command_text would also join an array.
        if (const json::value* c = member(*input, "command"); c && c->is_string())
            command = command_text(c);
    }
    out.push_back(make_activity(normalize_tool_name(*tool), std::move(command), std::move(path), failed));
}

void codex_item_completed(ToolActivityTracker& tracker, const json::value& line, std::vector<ToolActivity>& out)
{
    const json::value* item = member(line, "item");
    if (!item || !item->is_object())
        return;
    auto id = string_member(*item, "id");
    if (!id)
        return;
    std::string type = normalize_event_type(string_member(*item, "type").value_or(""));
    std::string tool;
    if (type == "file_change") {
        tool = "edit";
    } else if (type == "command_execution") {
        tool = "command";
    } else if (type == "mcp_tool_call") {
        const json::value* name = member(*item, "tool");
        if (!name)
            name = member(*item, "name");
        // The prefix keeps a server's tool apart from the built-in names: its "edit" becomes
        // "mcp.edit" and is not labelled "Edited file".
        tool = name && name->is_string() ? "mcp." + std::string(name->get_string()) : "mcp.tool";
    } else {
        return;
    }
    tool = normalize_tool_name(tool);
    if (!add_completed(tracker, *id))
        return;
    // A missing status counts as completed, because the event itself announces completion.
    std::string status = normalize_event_type(string_member(*item, "status").value_or("completed"));
    bool failed = status == "failed" || status == "error" || status == "rejected";
    // The exit code can only turn a success into a failure: "completed" with exit code 2 is
    // failed, while "failed" with 0 stays failed.
    if (!failed)
        if (auto code = as_int64(member(*item, "exit_code")))
            failed = *code != 0;
    auto command = command_text(member(*item, "command"));
    auto path = first_present_path(*item, {"path", "file_path", "filePath"});
    // Codex lists the files of a change under "changes"; the first names it.
    if (const json::array* changes = array_member(*item, "changes"); !path && changes && !changes->empty())
        path = first_present_path((*changes)[0], {"path"});
    out.push_back(make_activity(std::move(tool), std::move(command), std::move(path), failed));
}

}  // namespace

std::vector<ToolActivity> summarize_tool_activity(ToolActivityTracker& tracker, std::string_view line)
{
    std::vector<ToolActivity> out;
    auto value = parse_json_text(line);
    if (!value || !value->is_object())
        return out;
    // Checked before the type, so an error object without one still counts. The flag is not
    // cleared here, and the run monitor does not finish a run as completed while it is set.
    if (looks_like_agent_error(value->get_object()))
        tracker.failed = true;
    auto type = string_member(*value, "type");
    if (!type)
        return out;
    if (*type == "assistant")
        claude_tool_calls(tracker, *value);
    else if (*type == "user")
        claude_tool_results(tracker, *value, out);
    else if (*type == "tool_use")
        opencode_tool_use(tracker, *value, out);
    else if (*type == "item.completed")
        codex_item_completed(tracker, *value, out);
    return out;
}

std::vector<ToolActivity> summarize_tool_activity_chunk(ToolActivityTracker& tracker, std::string_view chunk)
{
    std::vector<ToolActivity> out;
    // If the carried line and the chunk together pass the bound, the carried part is given up and
    // the chunk is read on its own.
    if (tracker.carried_line.size() + chunk.size() > MAX_PROVIDER_LINE_BYTES)
        tracker.carried_line.clear();
    tracker.carried_line.append(chunk);
    // The views below point into this local text, so carried_line can be assigned again further
    // down without invalidating them. It is cleared because a moved-from string has no guaranteed
    // content.
    std::string text = std::move(tracker.carried_line);
    tracker.carried_line.clear();
    std::string_view rest = text;
    while (true) {
        auto end = rest.find('\n');
        if (end == std::string_view::npos)
            break;
        for (auto& a : summarize_tool_activity(tracker, trim(rest.substr(0, end))))
            out.push_back(std::move(a));
        rest.remove_prefix(end + 1);
    }
    if (rest.empty())
        return out;
    auto remainder = trim(rest);
    // The last line is tried without waiting for its newline. If it was a whole object it is not
    // carried over, so a newline opening the next chunk only ends an empty line and nothing is
    // counted twice.
    auto found = summarize_tool_activity(tracker, remainder);
    // Only a text ending in "}" can be a whole object; anything else needs no parse.
    bool unfinished_json = remainder.starts_with("{") && (!remainder.ends_with("}") || !parse_json_text(remainder));
    // Keeps the untrimmed text: a chunk may end on a space inside a JSON string, and trimming
    // would lose it. A remainder that does not begin with "{" is dropped.
    if (found.empty() && rest.size() <= MAX_PROVIDER_LINE_BYTES && unfinished_json)
        tracker.carried_line = std::string(rest);
    for (auto& a : found)
        out.push_back(std::move(a));
    return out;
}

std::string_view tool_activity_timeline_type(const ToolActivity& activity)
{
    // The summary reads the same either way, so a failed "Ran command" is told apart by this type.
    return activity.failed ? "agent.tool.failed" : "agent.tool.completed";
}

}  // namespace qm
