/*
 * Extracts a team plan from an orchestrator's free-form reply and sorts what can go wrong into
 * planning failures. The reply text comes from the run's final-output file or else from its output
 * chunks; it is then stripped of terminal codes, cut into candidate JSON objects and searched for
 * something shaped like a plan. The first plan found is the only one checked against the team, and
 * a broken rule is mapped to the failure kind that selects the user's message and tells whether a
 * repair is worth asking for.
 */
#include "team_planning/plan_reply.h"

#include "common/small_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "team_runs/plan_validation.h"
#include "teams/team_validation.h"

#include <boost/json/parse.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qm {

namespace {

// The depth at which the search gives up: the outermost value is depth 0, so depths 0 to 3 are
// examined. A string that holds JSON uses a level of its own. In {"result":"{\"plan\":{...}}"} the
// string is at depth 1, its parsed object at 2 and the plan at 3, which is still found.
constexpr int MAX_SEARCH_DEPTH = 4;

// Terminal sequences and control characters out; everything else kept.
std::string clean_reply(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    auto append = [&](std::size_t start, std::size_t end) { out.append(text.substr(start, end - start)); };
    // Line feeds and tabs are dropped with the other control characters. Between JSON tokens they
    // mean nothing, and a raw one inside a string would make the parser refuse the candidate.
    while (pos < text.size()) {
        auto start = pos;
        char32_t c = next_code_point(text, pos);
        if (c == 27) {
            if (pos >= text.size())
                break;
            auto after_escape = pos;
            char32_t next = next_code_point(text, pos);
            // An operating system command ends at BEL (7) or at ESC followed by a backslash; with
            // neither, the rest of the text is dropped.
            if (next == ']') {
                while (pos < text.size()) {
                    char32_t inner = next_code_point(text, pos);
                    if (inner == 7)
                        break;
                    if (inner == 27 && pos < text.size() && text[pos] == '\\') {
                        ++pos;
                        break;
                    }
                }
            } else if (next == '[') {
                // A control sequence ends at its first character from 64 to 126: in ESC [31m the 3
                // and 1 (51 and 49) are skipped and the m (109) ends it.
                while (pos < text.size()) {
                    char32_t inner = next_code_point(text, pos);
                    if (inner >= 64 && inner <= 126)
                        break;
                }
            }
            (void)after_escape;
            continue;
        }
        if (c < 32 || (c >= 127 && c <= 159))
            continue;
        // Copies the original bytes of the code point, so multi-byte characters are not
        // re-encoded.
        append(start, pos);
    }
    return out;
}

// Every balanced top-level object, braces inside strings ignored.
std::vector<std::string_view> object_candidates(std::string_view text)
{
    // The results are views into text, which must outlive them. For a {"x":"}"} b {} they are
    // {"x":"}"} and {}; an object that is never closed yields nothing.
    std::vector<std::string_view> found;
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            if (depth++ == 0)
                start = i;
        } else if (c == '}' && depth > 0) {
            if (--depth == 0)
                found.push_back(text.substr(start, i - start + 1));
        }
    }
    return found;
}

// A cheap test before the full read: exactly the two plan keys, and no unknown key in an item.
// Missing item keys are not noticed here, and an empty items array passes, which lets an empty
// plan be reported as such later.
bool plan_shaped(const boost::json::object& object)
{
    if (object.size() != 2 || !object.contains("summary") || !object.contains("items"))
        return false;
    const auto* items = object.at("items").if_array();
    if (!items)
        return false;
    return std::all_of(items->begin(), items->end(), [](const boost::json::value& item) {
        const auto* fields = item.if_object();
        return fields && std::all_of(fields->begin(), fields->end(), [](const auto& entry) {
                   return is_team_plan_work_item_key(std::string_view(entry.key().data(), entry.key().size()));
               });
    });
}

// The first alternative means that the team definition itself was refused, not the plan.
PlanningFailure failure_of(const PlanValidationError& error)
{
    if (std::holds_alternative<TeamValidationError>(error))
        return PlanningFailure::unreadable;
    switch (std::get<PlanValidationFailure>(error)) {
    case PlanValidationFailure::invalidField: return PlanningFailure::unreadable;
    case PlanValidationFailure::invalidItemId:
    case PlanValidationFailure::unknownDependency:
    case PlanValidationFailure::selfDependency:
    case PlanValidationFailure::duplicateDependency:
    case PlanValidationFailure::dependencyCycle: return PlanningFailure::dependency;
    case PlanValidationFailure::limitExceeded:
    case PlanValidationFailure::tooManyDependencies: return PlanningFailure::limit;
    case PlanValidationFailure::unknownAssignee:
    case PlanValidationFailure::assigneeNotWorker: return PlanningFailure::assignee;
    }
    return PlanningFailure::unreadable;
}

}  // namespace

bool is_repairable(PlanningFailure kind)
{
    return kind == PlanningFailure::unreadable || kind == PlanningFailure::assignee ||
           kind == PlanningFailure::dependency || kind == PlanningFailure::empty || kind == PlanningFailure::limit;
}

// The texts for the repairable kinds speak of a repair already made, so they fit only once the
// repair turn has failed too. The pointers are to string literals and stay valid.
const char* planning_failure_message(PlanningFailure kind)
{
    switch (kind) {
    case PlanningFailure::unreadable:
        return "The orchestrator's final response could not be read as valid plan JSON after a schema-guided "
               "automatic repair. Review the rejected draft output or run it again.";
    case PlanningFailure::assignee:
        return "The repaired plan still assigned work to an unavailable or unknown worker. Review the rejected "
               "draft; every work item must use an exact enabled worker ID.";
    case PlanningFailure::dependency:
        return "The repaired plan still had duplicate, missing, self-referencing, or cyclic dependencies. Review "
               "the rejected draft or run it again.";
    case PlanningFailure::empty:
        return "The orchestrator returned an empty draft after automatic repair. A runnable plan needs at least "
               "one bounded investigation or implementation item.";
    case PlanningFailure::limit:
        return "The repaired plan exceeded this team's configured work-item or dependency limits. Review the "
               "rejected draft or increase the relevant team limit.";
    case PlanningFailure::orchestrator_failed:
        return "The team orchestrator did not complete successfully. Review its output and retry.";
    case PlanningFailure::too_large:
        return "The team instructions and selected skills are too large to launch together. Select fewer skills "
               "or shorten their instructions.";
    case PlanningFailure::storage:
    case PlanningFailure::cancelled:
    case PlanningFailure::other: return "The team orchestrator could not produce a valid plan.";
    }
    return "The team orchestrator could not produce a valid plan.";
}

std::optional<std::string> read_final_output_file(const std::filesystem::path& data_directory, std::string_view run_id)
{
    // The id becomes a folder name below, so only a well-formed UUID may go further.
    if (!parse_uuid(run_id))
        return std::nullopt;
    // Each folder below the data folder is opened without following a link,
    // so a link planted anywhere on the way is refused, not followed.
    UniqueFd folder(::open(data_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return std::nullopt;
    // The null entry stands for the run id, the second folder. The path is walked one part at a
    // time because O_NOFOLLOW guards only the last component of a path.
    for (const char* part : {"agent-sessions", static_cast<const char*>(nullptr)}) {
        std::string name = part ? std::string(part) : std::string(run_id);
        UniqueFd next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next)
            return std::nullopt;
        folder = std::move(next);
    }
    auto text = read_small_file(folder.get(), "quillmarrow-final-output.json", MAX_PLAN_REPLY_BYTES);
    // Blank or badly encoded text counts as no file, which makes orchestrator_reply_text fall back
    // to the output chunks.
    if (!text || !is_valid_utf8(*text) || trim(*text).empty())
        return std::nullopt;
    return std::move(*text);
}

std::string orchestrator_reply_text(const std::filesystem::path& data_directory, const AgentRun& run,
                                    std::optional<std::int64_t> after_sequence)
{
    // A usable file wins outright, and after_sequence then plays no part.
    if (auto final_output = read_final_output_file(data_directory, run.id))
        return *final_output;
    std::string reply;
    // A flag rather than a test for an empty reply, so an empty first chunk still gets its line
    // feed: "" and "a" give a line feed and then "a".
    bool first = true;
    for (const auto& chunk : run.output) {
        if (after_sequence && chunk.sequence <= *after_sequence)
            continue;
        if (!first)
            reply += '\n';
        reply += chunk.text;
        first = false;
    }
    return reply;
}

std::optional<TeamPlan> find_team_plan_in_value(const boost::json::value& value, int depth)
{
    if (depth >= MAX_SEARCH_DEPTH)
        return std::nullopt;
    if (const auto* object = value.if_object()) {
        // An object with the right shape that still cannot be read as a plan is not the end: its
        // members are searched like those of any other object.
        if (plan_shaped(*object))
            if (auto plan = read_team_plan_value(value))
                return std::move(*plan);
        std::vector<std::string_view> keys;
        for (const auto& entry : *object)
            keys.emplace_back(entry.key().data(), entry.key().size());
        // Sorted keys make the choice independent of the order in the reply: with plans under both
        // "b" and "a", the one under "a" is returned.
        std::sort(keys.begin(), keys.end());
        for (auto key : keys)
            if (auto plan = find_team_plan_in_value(object->at(key), depth + 1))
                return plan;
        return std::nullopt;
    }
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array)
            if (auto plan = find_team_plan_in_value(element, depth + 1))
                return plan;
        return std::nullopt;
    }
    // A plan may arrive as JSON encoded in a string. Text that does not parse simply holds no
    // plan.
    if (const auto* text = value.if_string()) {
        boost::system::error_code error;
        auto parsed = boost::json::parse(std::string_view(text->data(), text->size()), error);
        if (!error)
            return find_team_plan_in_value(parsed, depth + 1);
    }
    return std::nullopt;
}

Result<TeamPlan, PlanningFailure> parse_team_plan_reply(std::string_view reply, const TeamSummary& team)
{
    if (reply.size() > MAX_PLAN_REPLY_BYTES)
        return tl::unexpected(PlanningFailure::unreadable);
    auto cleaned = clean_reply(reply);
    std::vector<std::string_view> candidates;
    // The whole text goes first. Two objects side by side also begin and end with braces but fail
    // to parse as one value, and are then tried singly. The candidates are views into cleaned,
    // which has to stay alive and unchanged through the loop.
    auto whole = trim(cleaned);
    if (!whole.empty() && whole.front() == '{' && whole.back() == '}')
        candidates.push_back(whole);
    for (auto candidate : object_candidates(cleaned))
        candidates.push_back(candidate);

    std::optional<TeamPlan> plan;
    for (auto candidate : candidates) {
        boost::system::error_code error;
        auto value = boost::json::parse(candidate, error);
        if (error)
            continue;
        if ((plan = find_team_plan_in_value(value, 0)))
            break;
    }
    if (!plan)
        return tl::unexpected(PlanningFailure::unreadable);
    // Emptiness and assignees are tested ahead of the full validation, so these kinds are reported
    // even when the plan breaks other rules as well.
    if (plan->items.empty())
        return tl::unexpected(PlanningFailure::empty);
    auto workers = enabled_worker_ids(team.members);
    for (const auto& item : plan->items)
        if (std::find(workers.begin(), workers.end(), item.assignee_member_id) == workers.end())
            return tl::unexpected(PlanningFailure::assignee);
    // Only the success of the validation is used; the plan returned is the one that was read.
    auto validated = validate_team_plan(team, *plan);
    if (!validated)
        return tl::unexpected(failure_of(validated.error()));
    return std::move(*plan);
}

}  // namespace qm
