/*
 * Projects a desktop snapshot, held as JSON, into the smaller objects and texts a phone shows.
 * Fields are read through member() or the string reader, so a wrong shape turns into a default and
 * the projections above can chain lookups without checking each level. Where two overloads exist,
 * the one given only JSON builds a lookup function over it and passes that to the other, which
 * does the work. Task titles run through activity_title, which relies on the white space and
 * capital helpers. Calls share no changing state; the one static object is the empty array that
 * read_list hands out.
 */
#include "companion/companion_views.h"

#include "common/ascii.h"
#include "common/json/json_member.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "terminals/unicode_text.h"

#include <array>
#include <limits>
#include <set>

namespace qm::companion {

namespace {

namespace json = boost::json;

// The pointer leads into `value` itself, so it holds only while that value lives and stays
// unchanged. A value that is not an object gives null, just like an absent key.
const json::value* member(const json::value& value, std::string_view key)
{
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

bool text_equals(const json::value& value, std::string_view key, std::string_view expected)
{
    const auto* found = member(value, key);
    return found && found->is_string() && std::string_view(found->get_string()) == expected;
}

// The upper-case mapping of the first character, for the scripts a task's
// first word is written in most often (ASCII, Latin-1, Greek, Cyrillic).
std::string capitalise_first(std::string_view text)
{
    // The one caller, activity_title, has already turned away empty text, so there is a first
    // character to decode.
    std::size_t pos = 0;
    char32_t c = next_code_point(text, pos);
    std::string out;
    // In these ranges the capital lies 32 below the small letter, and for U+0450 to U+045F it lies
    // 80 below: U+0451 minus 80 gives U+0401. The division sign U+00F7 and final sigma U+03C2 sit
    // inside the ranges but have no capital at that distance, so they stay. U+00FF is left out for
    // the same reason.
    if (c >= U'a' && c <= U'z')
        c -= 32;
    else if (c == U'\u00DF') {
        // Sharp s becomes two letters, which a single code point cannot hold, so this case returns
        // by itself.
        out = "SS";
        return out + std::string(text.substr(pos));
    } else if ((c >= U'\u00E0' && c <= U'\u00FE' && c != U'\u00F7') ||
               (c >= U'\u03B1' && c <= U'\u03C9' && c != U'\u03C2') || (c >= U'\u0430' && c <= U'\u044F'))
        c -= 32;
    else if (c >= U'\u0450' && c <= U'\u045F')
        c -= 80;
    out.reserve(text.size() + 1);
    append_utf8(out, c);
    out.append(text.substr(pos));
    return out;
}

std::string collapse_white_space(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    // A run of white space is only remembered here and written as one space before the next
    // visible character. That is why trailing space never reaches the result: " a \n b " gives "a
    // b".
    bool pending_space = false;
    while (pos < text.size()) {
        // ASCII, most of a prompt, without decoding.
        if (auto byte = static_cast<unsigned char>(text[pos]);
            byte < 0x80 && byte != 0x20 && (byte < 0x09 || byte > 0x0D)) {
            if (pending_space)
                out += ' ';
            pending_space = false;
            out += static_cast<char>(byte);
            ++pos;
            continue;
        }
        // White space and non-ASCII text arrive here. The start is kept so that the character's
        // own bytes can be copied below, with no decoding and encoding round trip.
        std::size_t start = pos;
        char32_t c = next_code_point(text, pos);
        if (is_white_space(c)) {
            // White space before the first visible character leaves nothing pending, so the result
            // cannot start with a space.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space)
            out += ' ';
        pending_space = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

// The transparent comparator lets a string_view be looked up without building a string. Runs
// without a string id are passed over, and repeated ids collapse into one.
std::set<std::string, std::less<>> run_ids_of(const json::value& task)
{
    std::set<std::string, std::less<>> ids;
    for (const auto& run : read_list(task, "runs"))
        if (const auto* id = member(run, "id"); id && id->is_string())
            ids.emplace(id->get_string());
    return ids;
}

}  // namespace

std::string read_text(const json::value& value, std::string_view key)
{
    return std::string(string_member(value, key).value_or(std::string_view()));
}

json::value read_text_or_null(const json::value& value, std::string_view key)
{
    const auto* found = member(value, key);
    return found && found->is_string() ? *found : json::value(nullptr);
}

// No type is checked here: numbers, objects and arrays are copied whole, and a stored null looks
// the same as an absent key.
json::value read_copy(const json::value& value, std::string_view key)
{
    const auto* found = member(value, key);
    return found ? *found : json::value(nullptr);
}

bool read_flag(const json::value& value, std::string_view key)
{
    const auto* found = member(value, key);
    return found && found->is_bool() && found->get_bool();
}

std::int64_t read_integer(const json::value& value, std::string_view key)
{
    const auto* found = member(value, key);
    if (!found)
        return 0;
    if (found->is_int64())
        return found->get_int64();
    // A value above the signed maximum gives 0; casting it would turn 2^63 into a negative number.
    // A number held as a double also falls through to 0, even 3.0.
    if (found->is_uint64() &&
        found->get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(found->get_uint64());
    return 0;
}

const json::array& read_list(const json::value& value, std::string_view key)
{
    // The result is a reference, so the fallback must outlive the call. In the other case the
    // reference points into `value`, which the caller has to keep alive while iterating.
    static const json::array empty;
    const auto* found = member(value, key);
    return found && found->is_array() ? found->get_array() : empty;
}

json::array read_text_list(const json::value& value, std::string_view key)
{
    json::array texts;
    for (const auto& element : read_list(value, key))
        if (element.is_string())
            texts.push_back(element);
    return texts;
}

std::string workspace_name_in(const json::value& snapshot, const json::value& id)
{
    for (const auto& workspace : read_list(snapshot, "workspaces")) {
        const auto* workspace_id = member(workspace, "id");
        // Ids are compared as JSON values, so they need not be strings. The first match decides:
        // if its name is missing or not a string, the fallback is returned and later workspaces
        // with the same id are not tried.
        if (workspace_id && *workspace_id == id) {
            const auto* name = member(workspace, "name");
            return name && name->is_string() ? std::string(name->get_string()) : std::string(REMOVED_WORKSPACE);
        }
    }
    return REMOVED_WORKSPACE;
}

json::array companion_terminals_json(const json::value& snapshot)
{
    // The lookup holds `snapshot` by reference, which is enough because it is used only during
    // this call.
    return companion_terminals_json(snapshot, [&snapshot](std::string_view run_id) -> std::optional<json::value> {
        for (const auto& task : read_list(snapshot, "tasks"))
            for (const auto& run : read_list(task, "runs"))
                if (text_equals(run, "id", run_id)) {
                    const auto* workspace = member(task, "workspaceId");
                    // A run whose task has no workspaceId gives a JSON null, while an unknown run
                    // gives no value. The other overload accepts only a string, so in both cases
                    // the terminal keeps its own key.
                    return workspace ? std::optional<json::value>(*workspace) : std::optional<json::value>(nullptr);
                }
        return std::nullopt;
    });
}

// Entries come in two groups: first each terminal profile of the workspaces' terminal tabs,
// running or not, then the live terminals whose workspaceId marks them as an agent run's.
json::array companion_terminals_json(const json::value& snapshot, const RunWorkspace& run_workspace)
{
    json::array entries;
    const auto& live = read_list(snapshot, "terminals");
    for (const auto& workspace : read_list(snapshot, "workspaces")) {
        std::string wid = read_text(workspace, "id");
        for (const auto& tab : read_list(workspace, "tabs")) {
            if (!text_equals(tab, "type", "terminal"))
                continue;
            for (const auto& profile : read_list(tab, "terminals")) {
                std::string pid = read_text(profile, "id");
                // This stays when no live terminal matches, or when the matching one has no string
                // status.
                std::string status = "unavailable";
                for (const auto& terminal : live) {
                    const auto* id = member(terminal, "id");
                    const auto* key = member(terminal, "workspaceId");
                    // Profile id and workspace id must both agree, so a live terminal with the
                    // same id in another workspace does not lend its status.
                    if (id && id->is_string() && key && key->is_string() && id->get_string() == pid &&
                        key->get_string() == wid) {
                        if (const auto* found = member(terminal, "status"); found && found->is_string())
                            status = std::string(found->get_string());
                        // The first match ends the search, even when it brought no usable status.
                        break;
                    }
                }
                entries.push_back(json::object{{"id", pid},
                                               {"kind", read_text(profile, "kind")},
                                               {"name", read_text(profile, "name")},
                                               {"status", status},
                                               {"tabId", read_text(tab, "id")},
                                               {"tabName", read_text(tab, "name")},
                                               {"workspaceId", wid}});
            }
        }
    }
    constexpr std::string_view AGENT_RUN = "agent-run:";
    for (const auto& terminal : live) {
        const auto* key = member(terminal, "workspaceId");
        if (!key || !key->is_string() || key->get_string().size() < 10 ||
            !std::string_view(key->get_string()).starts_with(AGENT_RUN))
            continue;
        // The prefix is 10 characters long, so "agent-run:r7" leaves the run id "r7".
        std::string run_id(std::string_view(key->get_string()).substr(AGENT_RUN.size()));
        // The raw key, such as "agent-run:r7", is the fallback and is replaced only when the
        // lookup gives a string.
        json::value workspace = *key;
        if (auto task_workspace = run_workspace(run_id); task_workspace && task_workspace->is_string())
            workspace = std::move(*task_workspace);
        const auto* status = member(terminal, "status");
        // No tab object stands behind these terminals, so the run id serves as tab id and the tab
        // name is fixed.
        entries.push_back(json::object{{"id", read_text(terminal, "id")},
                                       {"kind", read_text(terminal, "kind")},
                                       {"name", read_text(terminal, "name")},
                                       {"status", status && status->is_string() ? *status : json::value("unavailable")},
                                       {"tabId", run_id},
                                       {"tabName", "Agent task"},
                                       {"workspaceId", workspace}});
    }
    return entries;
}

// Each step relies on the one before. "Please fix the  login. Then test it" is collapsed to single
// spaces, loses "Please ", is cut at the period to "fix the login" and ends as "Fix the login".
std::string activity_title(std::string_view text)
{
    std::string title = collapse_white_space(text);
    // The prefixes contain single spaces, so they match reliably only after collapsing. One prefix
    // at most is dropped: "please can you help" becomes "can you help".
    for (std::string_view prefix : {"please ", "can you ", "could you ", "i need you to ", "i want you to "})
        if (starts_with_ignoring_ascii_case(title, prefix)) {
            title.erase(0, prefix.size());
            break;
        }
    // A period takes precedence over both joining phrases, even when it comes later in the text. "
    // and then " has to be tried before " then ", which it contains; otherwise "build and then
    // test" would be cut to "build and".
    std::size_t cut = title.find('.');
    if (cut == std::string::npos)
        cut = title.find(" and then ");
    if (cut == std::string::npos)
        cut = title.find(" then ");
    if (cut != std::string::npos)
        title.resize(cut);
    auto trimmed = trim(title);
    if (trimmed.empty())
        return "Untitled agent task";
    // Capitalising comes before measuring because it can lengthen the text, as sharp s becomes
    // "SS". A title over the limit is cut to 107 characters and gains an ellipsis, 108 in all.
    title = capitalise_first(trimmed);
    // A character takes a byte at least.
    if (title.size() > 110 && character_count(title) > 110)
        return first_characters(title, 107) + "\u2026";
    return title;
}

std::optional<std::string> team_name_in_prompt(std::string_view prompt)
{
    constexpr std::string_view MARKER = "Quillmarrow team \"";
    auto at = prompt.find(MARKER);
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = prompt.substr(at + MARKER.size());
    // The name ends at the closing quote or at a second marker, whichever comes first. The marker
    // test matters for an unclosed name, since the next quote would be the one inside that second
    // marker. A missing end is npos, the largest value, so the minimum picks the other one, and
    // with neither the rest of the prompt is the name.
    auto end = std::min(rest.find('"'), rest.find(MARKER));
    return std::string(rest.substr(0, end));
}

CompanionTaskActivity companion_task_activity(const json::value& task, const json::value& snapshot)
{
    // The ids are consulted only while walking the team runs, so without team runs the set is not
    // built. It has to stay alive for the whole call below, because the lambda refers to it.
    const auto runs = read_list(snapshot, "teamRuns").empty() ? std::set<std::string, std::less<>>() : run_ids_of(task);
    return companion_task_activity(
        string_member(task, "prompt").value_or(std::string_view()), member(task, "teamRunId"),
        [&runs](std::string_view id) { return runs.find(id) != runs.end(); }, snapshot);
}

// Evidence is tried from strongest to weakest: the snapshot's team runs, then an "Assignment:"
// line in the prompt, then a goal line in a team prompt, and finally a plain agent task. The first
// team run that fits ends the search.
CompanionTaskActivity companion_task_activity(std::string_view prompt, const json::value* team_run_id,
                                              const std::function<bool(std::string_view)>& own_run,
                                              const json::value& snapshot)
{
    auto own_run_at = [&](const json::value& value, std::string_view key) {
        const auto* found = member(value, key);
        return found && found->is_string() && own_run(found->get_string());
    };
    for (const auto& run : read_list(snapshot, "teamRuns")) {
        const auto* id = member(run, "id");
        // Either the task names this team run, or one of the task's own runs is its orchestrator.
        // Both ids must be present for the first test, and they are compared as JSON values.
        bool matches = (id && team_run_id && *id == *team_run_id) || own_run_at(run, "orchestratorAgentRunId");
        const json::value* item = nullptr;
        for (const auto& work_item : read_list(run, "workItems"))
            if (own_run_at(work_item, "agentRunId")) {
                item = &work_item;
                break;
            }
        if (!matches && !item)
            continue;
        CompanionTaskActivity activity;
        if (const auto* team = member(run, "team"))
            if (const auto* name = member(*team, "name"); name && name->is_string())
                activity.team_name = std::string(name->get_string());
        // A work item outranks the match on the team run itself, so a task that carries the
        // teamRunId and also runs one of its items is shown as that item.
        if (item) {
            activity.kind = "swarm-work-item";
            const auto* title = member(*item, "title");
            activity.title = title && title->is_string() ? std::string(title->get_string()) : "Untitled work item";
            activity.detail = read_text(*item, "instructions");
        } else {
            activity.kind = "swarm-orchestrator";
            activity.detail = read_text(run, "prompt");
            // The title is made from the detail, so the detail has to be set first.
            activity.title = "Plan and coordinate: " + activity_title(activity.detail);
        }
        return activity;
    }

    // The first line for which `found` gives a text.
    auto first_line = [prompt](auto found) -> std::optional<std::string_view> {
        // The bound includes the end, where substr is still valid and gives an empty line. For the
        // last line find returns npos, substr clips the count, and the step of size plus one
        // passes the end. With "a\nb" the starts are 0, 2 and 4, and 4 stops the loop.
        for (std::size_t start = 0; start <= prompt.size();) {
            auto line = prompt.substr(start, prompt.find('\n', start) - start);
            if (auto text = found(line))
                return text;
            start += line.size() + 1;
        }
        return std::nullopt;
    };
    auto assignment = first_line([](std::string_view line) -> std::optional<std::string_view> {
        // 11 is the length of "Assignment:". A line with nothing after it is refused, so the
        // search goes on to later lines.
        if (!line.starts_with("Assignment:") || trim(line.substr(11)).empty())
            return std::nullopt;
        return trim(line.substr(11));
    });
    // The assignment is used in full as title and as detail, without the shortening of
    // activity_title. The views into the prompt are copied into strings here, so the result does
    // not depend on the prompt's lifetime.
    if (assignment)
        return {"swarm-work-item", std::string(*assignment), std::string(*assignment), team_name_in_prompt(prompt)};
    auto goal = first_line([](std::string_view line) -> std::optional<std::string_view> {
        // 10 and 13 are the lengths of the two labels. Whichever label appears on the earlier line
        // wins, provided that text follows it.
        std::optional<std::string_view> rest;
        if (line.starts_with("User goal:"))
            rest = line.substr(10);
        else if (line.starts_with("Overall goal:"))
            rest = line.substr(13);
        if (!rest || trim(*rest).empty())
            return std::nullopt;
        return trim(*rest);
    });
    // A goal line alone is not enough, so an ordinary prompt containing "User goal:" stays an
    // agent task. The phrase is tested without its quote, which lets a prompt with no quoted team
    // name through with no team name set.
    if (goal && prompt.find("Quillmarrow team") != std::string::npos)
        return {"swarm-orchestrator", "Plan and coordinate: " + activity_title(*goal), std::string(*goal),
                team_name_in_prompt(prompt)};
    return {"agent-task", activity_title(prompt), std::string(prompt), std::nullopt};
}

json::value companion_team_member_json(const json::value& member_value)
{
    return json::object{{"agent", read_text(member_value, "agent")},
                        {"enabled", read_flag(member_value, "enabled")},
                        {"id", read_text(member_value, "id")},
                        {"name", read_text(member_value, "name")},
                        {"role", read_text(member_value, "role")},
                        {"rolePreset", read_text(member_value, "rolePreset")},
                        {"sortOrder", read_integer(member_value, "sortOrder")}};
}

json::object companion_team_run_summary_json(const json::value& run)
{
    const auto* plan = member(run, "plan");
    // A stored null counts as no plan, so such a run is not reported as needing approval even
    // while its status is "awaiting-approval".
    bool has_plan = plan && !plan->is_null();
    std::int64_t completed = 0, failed = 0, running = 0, total = 0;
    for (const auto& item : read_list(run, "workItems")) {
        ++total;
        auto status = read_text(item, "status");
        // Each comparison adds 0 or 1. Blocked items count as failed, and other statuses appear
        // only in the total: completed, blocked, running and queued give 1, 1, 1 and 4.
        completed += status == "completed";
        failed += status == "failed" || status == "blocked";
        running += status == "running";
    }
    json::value team_name = "";
    if (const auto* team = member(run, "team"))
        team_name = read_text(*team, "name");
    return json::object{
        {"id", read_text(run, "id")},
        {"needsApproval", read_text(run, "status") == "awaiting-approval" && has_plan},
        {"planSummary", plan ? read_text_or_null(*plan, "summary") : json::value(nullptr)},
        {"prompt", read_text(run, "prompt")},
        {"status", read_text(run, "status")},
        {"teamId", read_text(run, "teamId")},
        {"teamName", team_name},
        {"updatedAt", read_text(run, "updatedAt")},
        {"workItems",
         json::object{{"completed", completed}, {"failed", failed}, {"running", running}, {"total", total}}},
        {"workspaceId", read_text(run, "workspaceId")}};
}

// Escape sequences must go before the control characters. ESC is itself a control character, and
// removing it first would leave "[31m" behind as visible text.
std::string clean_companion_text(std::string_view text)
{
    std::string without_returns;
    without_returns.reserve(text.size());
    for (char c : text)
        if (c != '\r')
            without_returns += c;
    std::string without_escapes;
    without_escapes.reserve(without_returns.size());
    for (std::size_t i = 0; i < without_returns.size();) {
        if (without_returns[i] != '\x1b') {
            without_escapes += without_returns[i++];
            continue;
        }
        // A sequence runs up to and including the first ASCII letter, so ESC "[31mred" leaves
        // "red". If no letter follows, the rest of the text is dropped.
        std::size_t k = i + 1;
        while (k < without_returns.size() && !((without_returns[k] >= 'A' && without_returns[k] <= 'Z') ||
                                               (without_returns[k] >= 'a' && without_returns[k] <= 'z')))
            ++k;
        i = k < without_returns.size() ? k + 1 : without_returns.size();
    }
    std::string out;
    out.reserve(without_escapes.size());
    for (char c : without_escapes) {
        // The unsigned value keeps bytes from 0x80 upwards out of the control range, so multi-byte
        // UTF-8 characters pass through whole.
        auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F)
            continue;
        out += c;
    }
    return out;
}

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); ++count)
        next_code_point(text, pos);
    return count;
}

// The first pass counts the characters and the second steps over the surplus, so the cut falls
// between characters. For "añb" and a count of 2, one of three characters is skipped and "ñb"
// remains. A count of 0 gives an empty string.
std::string last_characters(std::string_view text, std::size_t count)
{
    std::size_t total = character_count(text);
    if (total <= count)
        return std::string(text);
    std::size_t pos = 0;
    for (std::size_t n = 0; n < total - count; ++n)
        next_code_point(text, pos);
    return std::string(text.substr(pos));
}

}  // namespace qm::companion
