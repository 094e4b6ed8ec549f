/*
 * Turns one line of Codex output into a provider event. A line is read as JSON, passes through
 * secret redaction, and is then tried as the event-stream dialect by its "type" before falling
 * back to the JSON-RPC dialect by its "method". Both dialects hand commands and file changes to
 * the same two payload builders, which copy known fields under size limits and set a flag next to
 * a text that was cut. Those builders do not redact, so their input must already have gone through
 * that step. Nothing is remembered between lines.
 */
#include "run_events/codex_parser.h"

#include "common/json/json_access.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "run_events/redaction.h"

namespace qm {

namespace {

namespace json = boost::json;
namespace pe = provider_events;
using namespace json_access;

// Text limits here count bytes, not characters, while MAX_CHANGES counts list elements. The event
// keeps a bounded copy, and the builders report the full size of outputs and diffs separately.
constexpr std::size_t MAX_COMMAND_BYTES = 16'384;
constexpr std::size_t MAX_ACTION_COMMAND_BYTES = 2'048;
constexpr std::size_t MAX_CWD_BYTES = 4'096;
constexpr std::size_t MAX_OUTPUT_BYTES = 131'072;
constexpr std::size_t MAX_CHANGES = 64;
// Also bounds the excerpt of a diff kept in change_entry, so raising it for long paths makes the
// diffs in events longer too.
constexpr std::size_t MAX_PATH_BYTES = 1'024;

// Brings the spellings of both dialects together: "command_execution", "command-execution" and
// "commandExecution" all become "commandexecution", which is the form the comparisons below use.
// Other punctuation is kept.
std::string normalize_item_type(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '_' && c != '-')
            out += ascii_lower(c);
    return out;
}

// Lets the payload builders take either a wrapper with an "item" object or the bare item. An
// "item" that is not an object is passed over and the source itself is read. The result refers
// into `source`, which must outlive it.
const json::value& item_of(const json::value& source)
{
    const json::value* item = member(source, "item");
    return item && item->is_object() ? *item : source;
}

// A status is passed on with its case intact when it has 1 to 32 bytes of ASCII letters, digits,
// '_' or '-'. So "inProgress" is kept, while "in progress", an empty text or a missing one gives
// the default.
std::string item_status(const json::value& item, std::string_view default_status)
{
    if (auto status = string_member(item, "status")) {
        bool ok = !status->empty() && status->size() <= 32;
        for (char c : *status)
            ok = ok &&
                 ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
        if (ok)
            return std::string(*status);
    }
    return std::string(default_status);
}

// A command given as a text or as an array of texts, bounded by a byte
// budget; sets `truncated` when anything was left out.
std::optional<json::value> bounded_command(const json::value* command, std::size_t budget, bool& truncated)
{
    // An absent command and one of another type both give nothing, and `truncated` is then left as
    // it was, which is why callers set it to false first.
    if (!command)
        return std::nullopt;
    if (const auto* text = command->if_string()) {
        auto kept = utf8_prefix(*text, budget);
        truncated = kept.size() < text->size();
        return json::value(kept);
    }
    // The array form keeps its arguments as separate texts instead of joining them, so no quoting
    // is lost or invented.
    const auto* list = command->if_array();
    if (!list)
        return std::nullopt;
    json::array out;
    // A list longer than 32 counts as cut from the start, even if the texts that are kept fit the
    // budget.
    truncated = list->size() > 32;
    std::size_t count = std::min<std::size_t>(list->size(), 32);
    for (std::size_t i = 0; i < count; ++i) {
        const auto* text = (*list)[i].if_string();
        if (!text)
            continue;
        // The budget can be used up exactly by a text that fitted whole. With 2'048 bytes and
        // texts of 2'048 and 1, the first leaves 0 and sets no flag; the second is noticed here.
        if (budget == 0) {
            truncated = true;
            break;
        }
        auto kept = utf8_prefix(*text, budget);
        out.emplace_back(kept);
        // The budget is shared by the whole list. With 2'048 bytes and texts of 2'000 and 100, the
        // first leaves 48, so the second is cut to at most 48 bytes, flagged, and ends the loop.
        budget -= kept.size();
        if (kept.size() < text->size()) {
            truncated = true;
            break;
        }
    }
    return json::value(std::move(out));
}

// Writes the flag just when something was cut, so a reader takes a missing flag to mean that the
// text is whole.
void put_cut(json::object& out, std::string_view key, std::string_view flag, std::string_view text, std::size_t limit)
{
    auto kept = utf8_prefix(text, limit);
    out[key] = kept;
    if (kept.size() < text.size())
        out[flag] = true;
}

// The order of the keys is their priority. The value's type is not looked at here, so the caller
// has to check it before use.
const json::value* first_present(const json::value& v, std::initializer_list<std::string_view> keys)
{
    for (auto key : keys)
        if (const json::value* m = member(v, key))
            return m;
    return nullptr;
}

// Gives nothing, rather than an empty list, when no action is usable, so the caller can leave the
// key out of the payload.
std::optional<json::array> command_actions(const json::value& item)
{
    const json::value* actions = member(item, "commandActions");
    if (!actions)
        actions = member(item, "command_actions");
    if (!actions || !actions->is_array())
        return std::nullopt;
    json::array out;
    const auto& list = actions->get_array();
    // The whole list is checked before anything is copied, including elements past the 32 that are
    // used: a single non-object element drops the list.
    for (const auto& element : list)
        if (!element.is_object())
            return std::nullopt;
    for (std::size_t i = 0; i < std::min<std::size_t>(list.size(), 32); ++i) {
        json::object action;
        // A type that is empty or longer than 64 bytes is left out instead of cut, since a
        // shortened type name would be a different name.
        if (auto type = string_member(list[i], "type"); type && !type->empty() && type->size() <= 64)
            action["type"] = *type;
        // Starts afresh for each action, so a cut command does not mark the actions after it.
        bool truncated = false;
        if (auto command = bounded_command(member(list[i], "command"), MAX_ACTION_COMMAND_BYTES, truncated)) {
            action["command"] = std::move(*command);
            if (truncated)
                action["commandTruncated"] = true;
        }
        // An action with neither a usable type nor a command would be an empty object and tell the
        // reader nothing.
        if (!action.empty())
            out.push_back(std::move(action));
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

// Reduces the many names of a change to add, delete, move, rename or update. The kind may be a
// text or an object with a "type", as in {"type":"add"}. The result also steers count_diff_lines,
// which gives "add" and "delete" a special meaning.
std::string change_kind(const json::value& element)
{
    std::string kind;
    if (auto text = string_member(element, "kind"))
        kind = ascii_lower(*text);
    else if (auto type = as_text(member(member(element, "kind"), "type")))
        kind = ascii_lower(*type);
    if (kind == "add" || kind == "new" || kind == "create")
        return "add";
    if (kind == "delete" || kind == "remove")
        return "delete";
    if (kind == "move" || kind == "rename")
        return kind;
    // A missing or unknown kind counts as an update, which makes no claim that the file appeared
    // or vanished.
    return "update";
}

// Tells a real header such as "@@ -1,3 +1,4 @@ name" from text that merely begins with "@@".
// Between the two markers there must be a range with '-' and one with '+'; their order is not
// checked.
bool is_hunk_header(std::string_view line)
{
    if (!line.starts_with("@@"))
        return false;
    // The search starts behind the opening marker, which would otherwise be found as its own end.
    auto close = line.find("@@", 2);
    if (close == std::string_view::npos)
        return false;
    std::string_view ranges = line.substr(2, close - 2);
    // Looks for the sign, digits and an optional comma with more digits, ended by a space or the
    // end of the text. In " -1,3 +1,4 " the '-' at index 1 is followed by 1, a comma and 3, then a
    // space, so it matches. "-1," and "-x" do not.
    auto range_at = [&](char sign) {
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // The sign must open a word, so the '-' inside "a-1" is not taken for a range.
            if (ranges[i] != sign || (i > 0 && ranges[i - 1] != ' '))
                continue;
            std::size_t j = i + 1, digits = 0;
            while (j < ranges.size() && ranges[j] >= '0' && ranges[j] <= '9')
                ++j, ++digits;
            if (digits == 0)
                continue;
            if (j < ranges.size() && ranges[j] == ',') {
                std::size_t k = j + 1, more = 0;
                while (k < ranges.size() && ranges[k] >= '0' && ranges[k] <= '9')
                    ++k, ++more;
                if (more == 0)
                    continue;
                j = k;
            }
            if (j == ranges.size() || ranges[j] == ' ')
                return true;
        }
        return false;
    };
    return range_at('-') && range_at('+');
}

// Calls `f` with the lines in order, without their line ending, whether "\n" or "\r\n". "a\nb\n"
// gives "a" and "b" with no empty line after the last break, "a\n\nb" gives an empty line in the
// middle, and an empty text gives no call. The views point into `text`.
template <class F>
void for_each_line(std::string_view text, F&& f)
{
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        f(line);
        // Needed to end the loop: npos + 1 wraps to 0, so the remove_prefix below would take
        // nothing away and the last line would repeat forever.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// Expects an element with a text "path", which is dereferenced without a check;
// codex_file_change_payload tests for it before calling.
json::object change_entry(const json::value& element)
{
    json::object change;
    put_cut(change, "path", "pathTruncated", *string_member(element, "path"), MAX_PATH_BYTES);
    std::string kind = change_kind(element);
    change["kind"] = kind;
    DiffLineCounts counts;
    auto diff = string_member(element, "diff");
    // Counts over the full diff, before the excerpt is cut below, so the numbers stay right for a
    // diff much longer than what the event carries. Without a diff both counts stay 0.
    if (diff)
        counts = count_diff_lines(*diff, kind);
    change["additions"] = counts.additions;
    change["deletions"] = counts.deletions;
    if (diff) {
        auto kept = utf8_prefix(*diff, MAX_PATH_BYTES);
        change["diff"] = kept;
        // The size before the cut, so a reader can tell how much the excerpt leaves out.
        change["diffBytes"] = diff->size();
        if (kept.size() < diff->size())
            change["diffTruncated"] = true;
    }
    // The target of a move sits inside the object form of "kind", so a change whose kind is a
    // plain text gets no movePath.
    if (auto move_path = as_text(member(member(element, "kind"), "move_path")))
        put_cut(change, "movePath", "movePathTruncated", *move_path, MAX_PATH_BYTES);
    return change;
}

// What either dialect reads from a line before choosing an event. An id stays absent when the line
// has none. `text` is moved into the event that uses it, so it must not be read after that.
struct Fields {
    std::optional<std::string> thread_id, turn_id, item_id;
    std::string item_type_raw, item_type;
    std::string text;
};

// Sets both forms together so that they cannot disagree: the normalized one is for comparing, the
// raw one for naming an activity.
void read_item_type(Fields& fields, std::optional<std::string_view> raw)
{
    fields.item_type_raw = std::string(raw.value_or(""));
    fields.item_type = normalize_item_type(fields.item_type_raw);
}

// Gives the name as Codex spelled it. A missing type becomes no name at all rather than an empty
// one.
std::optional<std::string> raw_item_name(const Fields& fields)
{
    if (fields.item_type_raw.empty())
        return std::nullopt;
    return fields.item_type_raw;
}

// Handles the dialect of a non-interactive run. `type` must already be compacted, as
// "item.completed" is compared as "itemcompleted". An unknown type gives nothing, which sends the
// line on to message_dialect.
std::optional<ProviderEvent> event_stream(const json::value& v, const std::string& type)
{
    const json::value* item = member(v, "item");
    // Item fields may also stand at the top level of the line. Ids of the thread and turn are read
    // from the line itself in either case.
    const json::value& i = item ? *item : v;
    Fields f;
    f.thread_id = owned(first_string(v, {"threadId", "thread_id"}));
    f.turn_id = owned(first_string(v, {"turnId", "turn_id"}));
    f.item_id = owned(first_string(i, {"id", "itemId", "item_id"}));
    read_item_type(f, first_string(i, {"type", "itemType"}));
    f.text = std::string(first_string(i, {"text", "delta", "content"}).value_or(""));
    if (type == "error")
        return pe::Error{as_int64(member(v, "code")), std::string(first_string(v, {"message", "error"}).value_or(""))};
    if (type == "threadstarted")
        return pe::SessionStarted{f.thread_id};
    if (type == "turnstarted")
        return pe::TurnStarted{f.thread_id, f.turn_id};
    if (type == "turncompleted")
        return pe::TurnCompleted{f.thread_id, f.turn_id};
    if (type == "turnfailed")
        return pe::TurnFailed{f.thread_id, f.turn_id, owned(first_string(v, {"error", "message"}))};
    if (type == "itemstarted") {
        if (f.item_type == "commandexecution")
            return pe::ToolStarted{f.item_id, codex_command_payload(v, "inProgress")};
        // A file change has no separate start event: its start and its end both become a
        // FileChange with the same item id, told apart by the status in the payload.
        if (f.item_type == "filechange")
            return pe::FileChange{f.item_id, codex_file_change_payload(v, "inProgress")};
        // Item types without an event of their own still show up as an activity, with the item
        // attached.
        return pe::ActivityStarted{f.item_id, raw_item_name(f), i};
    }
    if (type == "itemcompleted") {
        if (f.item_type == "message" || f.item_type == "agentmessage" || f.item_type == "assistantmessage")
            return pe::AgentMessage{std::move(f.text), f.item_id};
        if (f.item_type == "usermessage")
            return pe::UserMessage{std::move(f.text), f.item_id};
        if (f.item_type == "reasoning")
            return pe::Reasoning{std::move(f.text), f.item_id};
        if (f.item_type == "commandexecution")
            return pe::ToolCompleted{f.item_id, codex_command_payload(v, "completed")};
        if (f.item_type == "filechange")
            return pe::FileChange{f.item_id, codex_file_change_payload(v, "completed")};
        return pe::ActivityCompleted{f.item_id, raw_item_name(f), i};
    }
    return std::nullopt;
}

// The message of an app-server error: its own texts, else the "message"
// inside its "error" object (where the app server puts it).
std::string error_message(const json::value& p)
{
    if (auto text = first_string(p, {"message", "error"}))
        return std::string(*text);
    const json::value* error = member(p, "error");
    std::string message(as_text(member(error, "message")).value_or(""));
    // The cause behind a retry ("stream disconnected before completion: …").
    auto details = as_text(member(error, "additionalDetails"));
    // The details go in brackets behind the message: "Reconnecting" with "stream closed" gives
    // "Reconnecting (stream closed)". They are skipped when the message already contains them, and
    // stand alone when there is no message.
    if (details && !details->empty() && message.find(*details) == std::string::npos)
        message += message.empty() ? std::string(*details) : " (" + std::string(*details) + ")";
    return message;
}

// Accepts just the JSON value true; a text "true" or the number 1 does not count.
bool is_true_member(const json::value& p, std::string_view key)
{
    const json::value* flag = member(p, key);
    return flag && flag->is_bool() && flag->get_bool();
}

// Handles the app server's messages. Responses are recognized by shape, the rest by the compacted
// method, so "item/agentMessage/delta" is compared as "itemagentmessagedelta". What matches
// nothing is kept whole as Raw, so a line always gives an event.
ProviderEvent message_dialect(const json::value& v)
{
    // A request also has an id, but it has a method too, so the missing method marks a response.
    // This must come first: a response carrying an error would otherwise end as a plain Error and
    // lose the id that ties it to its request.
    if (v.is_object() && !member(v, "method") && member(v, "id") && (member(v, "result") || member(v, "error"))) {
        pe::Response response{*member(v, "id"), std::nullopt, std::nullopt};
        if (const json::value* result = member(v, "result"))
            response.payload = *result;
        if (const json::value* error = member(v, "error"))
            response.error = *error;
        return response;
    }
    std::string method = compact_name(string_member(v, "method").value_or(""));
    const json::value* params = member(v, "params");
    // Messages without "params" are read as if their fields stood at the top level.
    const json::value& p = params ? *params : v;
    Fields f;
    f.thread_id = owned(first_string(p, {"threadId", "thread_id"}));
    // The flat id wins; the nested object is a fallback for notifications that carry the whole
    // thread, turn or item.
    if (!f.thread_id)
        f.thread_id = owned(as_text(member(member(p, "thread"), "id")));
    f.turn_id = owned(first_string(p, {"turnId", "turn_id"}));
    if (!f.turn_id)
        f.turn_id = owned(as_text(member(member(p, "turn"), "id")));
    f.item_id = owned(first_string(p, {"itemId", "item_id"}));
    if (!f.item_id)
        f.item_id = owned(as_text(member(member(p, "item"), "id")));
    auto raw_type = first_string(p, {"itemType", "item_type"});
    if (!raw_type)
        raw_type = as_text(member(member(p, "item"), "type"));
    read_item_type(f, raw_type);
    f.text = std::string(first_string(p, {"text", "delta", "content"}).value_or(""));
    auto is = [&](std::initializer_list<std::string_view> names) {
        for (auto name : names)
            if (method == name)
                return true;
        return false;
    };
    if (is({"threadstarted"}))
        return pe::SessionStarted{f.thread_id};
    if (is({"threadupdated"}))
        return pe::SessionUpdated{f.thread_id};
    if (is({"turnstarted"}))
        return pe::TurnStarted{f.thread_id, f.turn_id};
    if (is({"turncompleted"})) {
        // The app server ends a failed or interrupted turn with this same
        // notification; the turn's status says which.
        const json::value* turn = member(p, "turn");
        auto status = as_text(member(turn, "status"));
        if (status == std::optional<std::string_view>("failed")) {
            // error_message looks for "error" inside the value it gets, so the turn's error is
            // wrapped again. A turn error of {"message":"limit reached"} then gives "limit
            // reached".
            json::object wrapper;
            if (const json::value* error = member(turn, "error"))
                wrapper["error"] = *error;
            auto message = error_message(wrapper);
            return pe::TurnFailed{f.thread_id, f.turn_id,
                                  message.empty() ? std::nullopt : std::optional<std::string>(std::move(message))};
        }
        if (status == std::optional<std::string_view>("interrupted"))
            return pe::TurnStopped{f.thread_id, f.turn_id};
        // A missing status, or one other than "failed" and "interrupted", counts as a normal end.
        return pe::TurnCompleted{f.thread_id, f.turn_id};
    }
    if (is({"turninterrupted"}))
        return pe::TurnStopped{f.thread_id, f.turn_id};
    if (is({"turnfailed"}))
        return pe::TurnFailed{f.thread_id, f.turn_id, owned(first_string(p, {"error", "message"}))};
    if (is({"itemstarted"})) {
        if (f.item_type == "commandexecution")
            return pe::ToolStarted{f.item_id, codex_command_payload(p, "inProgress")};
        if (f.item_type == "filechange")
            return pe::FileChange{f.item_id, codex_file_change_payload(p, "inProgress")};
        // Unlike the event stream, the activity gets the whole params here, not just the item.
        return pe::ActivityStarted{f.item_id, raw_item_name(f), p};
    }
    if (is({"itemcompleted"})) {
        if (f.item_type == "commandexecution")
            return pe::ToolCompleted{f.item_id, codex_command_payload(p, "completed")};
        if (f.item_type == "filechange")
            return pe::FileChange{f.item_id, codex_file_change_payload(p, "completed")};
        // Finished agent messages and reasoning items end up here as well: in this dialect their
        // text events come from the delta methods below.
        return pe::ActivityCompleted{f.item_id, raw_item_name(f), p};
    }
    if (is({"commandstarted", "commandexecutionstarted", "itemcommandexecutionstarted"}))
        return pe::ToolStarted{f.item_id, codex_command_payload(p, "inProgress")};
    if (is({"commandcompleted", "commandexecutioncompleted", "itemcommandexecutioncompleted"}))
        return pe::ToolCompleted{f.item_id, codex_command_payload(p, "completed")};
    if (is({"itemcommandexecutionoutputdelta"}))
        return pe::CommandOutput{std::string(first_string(p, {"delta", "text", "content"}).value_or("")), f.item_id};
    // A patch update may come repeatedly for one item; each one carries the changes known so far
    // in its own payload and has "inProgress" as its default status.
    if (is({"filechange", "itemfilechangestarted", "itemfilechangepatchupdated"}))
        return pe::FileChange{f.item_id, codex_file_change_payload(p, "inProgress")};
    if (is({"itemfilechangecompleted"}))
        return pe::FileChange{f.item_id, codex_file_change_payload(p, "completed")};
    if (is({"itemfilechangeoutputdelta"}))
        return pe::Raw{v};
    if (is({"agentmessagedelta", "itemagentmessagedelta"}))
        return pe::AgentMessage{std::move(f.text), f.item_id};
    if (is({"itemdelta", "textdelta", "outputdelta"}))
        return pe::AgentMessageDelta{std::move(f.text), f.item_id};
    if (is({"usermessagedelta", "itemusermessagedelta"}))
        return pe::UserMessage{std::move(f.text), f.item_id};
    if (is({"reasoningdelta", "itemreasoningdelta", "itemreasoningsummarytextdelta"}))
        return pe::Reasoning{std::move(f.text), f.item_id};
    if (is({"plandelta", "itemplandelta"}))
        return pe::Plan{std::move(f.text), f.item_id};
    if (is({"requestapproval", "approvalrequested", "itemcommandexecutionrequestapproval",
            "itemfilechangerequestapproval"})) {
        // The params say what is to be approved, but the request id sits on the message around
        // them. A JSON-RPC reply has to repeat that id, so it is copied from `v`, not `p`.
        pe::ApprovalRequested approval{p, std::nullopt};
        if (const json::value* id = member(v, "id"))
            approval.request_id = *id;
        return approval;
    }
    if (is({"usage", "usagereported", "accountratelimitsupdated"}))
        return pe::Usage{p};
    // The app server reports a thread's token counts here; the running total
    // is what the history shows.
    if (is({"threadtokenusageupdated"})) {
        const json::value* total = member(member(p, "tokenUsage"), "total");
        // Falls back to the whole params when there is no total object, so the counts are still
        // passed on.
        return pe::Usage{total && total->is_object() ? *total : p};
    }
    if (is({"error", "servererror"}))
        return pe::Error{as_int64(member(p, "code")), error_message(p),
                         is_true_member(p, "willRetry") || is_true_member(p, "will_retry")};
    // Reached by a message that has an error but no known method and no id, and so was not taken
    // as a response above.
    if (const json::value* error = member(v, "error"))
        return pe::Error{as_int64(member(*error, "code")), std::string(string_member(*error, "message").value_or(""))};
    return pe::Raw{v};
}

}  // namespace

// Goes over the diff twice: first to learn whether it has a hunk header at all, then to count. The
// kind matters just when there is none, because the text may then be the plain content of a file.
DiffLineCounts count_diff_lines(std::string_view diff, std::string_view kind)
{
    DiffLineCounts counts;
    bool has_hunk = false;
    for_each_line(diff, [&](std::string_view line) { has_hunk = has_hunk || is_hunk_header(line); });
    if (!has_hunk) {
        // Plain text for an update or a move does not say which lines changed, so both counts stay
        // 0.
        if (kind != "add" && kind != "delete")
            return counts;
        std::int64_t lines = 0;
        std::string_view text = diff;
        if (!text.empty() && text.back() == '\n')
            text.remove_suffix(1);
        if (!diff.empty())
            for_each_line(text, [&](std::string_view) { ++lines; });
        (kind == "add" ? counts.additions : counts.deletions) = lines;
        return counts;
    }
    // Lines before the first hunk are not counted, which keeps "--- a/f" and "+++ b/f" out. For
    // those two followed by "@@ -1 +1,2 @@", "-x", "+y" and "+z", the result is 2 additions and 1
    // deletion.
    bool in_hunk = false;
    for_each_line(diff, [&](std::string_view line) {
        if (line.starts_with("@@")) {
            in_hunk = true;
            return;
        }
        // The header of the next file closes the hunk; without this its "---" and "+++" lines
        // would count as changes.
        if (line.starts_with("diff --git ") || line.starts_with("index ")) {
            in_hunk = false;
            return;
        }
        if (!in_hunk || line.empty() || line == "\\ No newline at end of file")
            return;
        // Inside a hunk the first character alone decides. A removed line "-- note" shows up as
        // "--- note" and is rightly counted as a deletion.
        if (line.front() == '+')
            ++counts.additions;
        else if (line.front() == '-')
            ++counts.deletions;
    });
    return counts;
}

// Builds the payload from known fields instead of copying the item, so its size stays bounded and
// its keys are camelCase whichever dialect the item came from.
json::object codex_command_payload(const json::value& source, std::string_view default_status)
{
    const json::value& item = item_of(source);
    json::object out;
    out["type"] = "commandExecution";
    out["status"] = item_status(item, default_status);
    bool truncated = false;
    if (auto command = bounded_command(member(item, "command"), MAX_COMMAND_BYTES, truncated)) {
        out["command"] = std::move(*command);
        if (truncated)
            out["commandTruncated"] = true;
    }
    if (auto cwd = string_member(item, "cwd"))
        put_cut(out, "cwd", "cwdTruncated", *cwd, MAX_CWD_BYTES);
    if (auto actions = command_actions(item))
        out["commandActions"] = std::move(*actions);
    // The numbers are copied as they are and stored under the camelCase name: "exit_code": 1 comes
    // out as "exitCode": 1. A value that is not a number is left out.
    for (auto [camel, snake] :
         {std::pair<std::string_view, std::string_view>{"exitCode", "exit_code"}, {"durationMs", "duration_ms"}}) {
        const json::value* n = member(item, camel);
        if (!n)
            n = member(item, snake);
        if (n && is_number(*n))
            out[camel] = *n;
    }
    const json::value* output = first_present(item, {"aggregatedOutput", "aggregated_output", "output"});
    if (output && output->is_string()) {
        std::string_view text = output->get_string();
        auto kept = utf8_prefix(text, MAX_OUTPUT_BYTES);
        out["aggregatedOutput"] = kept;
        // The full size in bytes, recorded even when nothing was cut.
        out["outputBytes"] = text.size();
        if (kept.size() < text.size())
            out["outputTruncated"] = true;
    }
    // Wrapped in "item" like the source form, so the result can be read by item_of again.
    return json::object{{"item", std::move(out)}};
}

json::object codex_file_change_payload(const json::value& source, std::string_view default_status)
{
    const json::value& item = item_of(source);
    json::object out;
    out["type"] = "fileChange";
    out["status"] = item_status(item, default_status);
    const json::array* changes = array_member(item, "changes");
    // The list may stand beside the item instead of inside it.
    if (!changes)
        changes = array_member(source, "changes");
    json::array entries;
    if (changes) {
        // The limit applies to the elements looked at, not to the entries made. An element without
        // a text path is skipped, and a later one beyond the 64th does not take its place.
        for (std::size_t i = 0; i < std::min(changes->size(), MAX_CHANGES); ++i)
            if ((*changes)[i].is_object() && string_member((*changes)[i], "path"))
                entries.push_back(change_entry((*changes)[i]));
    }
    out["changes"] = std::move(entries);
    // Compares the length of the source list: 70 changes give at most 64 entries and this flag,
    // while entries skipped for lack of a path do not set it.
    if (changes && changes->size() > MAX_CHANGES)
        out["changesTruncated"] = true;
    return json::object{{"item", std::move(out)}};
}

// Redacts before any field is read, so the texts, payloads and Raw values of the event are built
// from the redacted copy.
ProviderEvent parse_codex_value(const json::value& value)
{
    return parse_redacted_codex_value(redact_secret_values(value));
}

// The "type" is tried first. A line with an unknown type still gets its chance as a message, where
// it ends as Raw if nothing fits.
ProviderEvent parse_redacted_codex_value(const json::value& v)
{
    if (auto type = string_member(v, "type"))
        if (auto event = event_stream(v, compact_name(*type)))
            return std::move(*event);
    return message_dialect(v);
}

// Meant to be called in addition to the parser, since a "turn.completed" line becomes a
// TurnCompleted without its usage. It takes the value as read and redacts the part it returns by
// itself.
std::optional<ProviderEvent> codex_turn_usage(const json::value& value)
{
    auto type = string_member(value, "type");
    if (!type || compact_name(*type) != "turncompleted")
        return std::nullopt;
    const json::value* usage = member(value, "usage");
    if (!usage || !usage->is_object())
        return std::nullopt;
    return pe::Usage{redact_secret_values(*usage)};
}

// Fails just where the line cannot be read as a provider line. Once there is a JSON value, some
// event comes back, Raw at the least.
Result<ProviderEvent, ProviderLineError> parse_codex_event(std::string_view line)
{
    auto value = read_provider_line(line, ProviderLineError::not_an_event);
    if (!value)
        return unexpected(value.error());
    return parse_codex_value(*value);
}

}  // namespace qm
