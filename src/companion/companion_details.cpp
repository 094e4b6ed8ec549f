/*
 * Turns the desktop snapshot into the smaller JSON replies the phone reads, picking named members
 * and capping long lists and texts on the way. The home reply counts runs first, then builds its
 * tasks from glances or from the snapshot, hands each workspace its terminals, and last asks the
 * thread lister for each workspace. That last step is the only one with an error return. The
 * single task and team run replies search the snapshot by id, answer none without a match, and
 * pass the reply filter here, while the home reply leaves filtering to the router.
 */
#include "companion/companion_details.h"

#include "common/json/json_member.h"
#include "common/text_characters.h"
#include "companion/companion_router.h"
#include "companion/companion_views.h"
#include "run_records/lifecycle_text.h"

#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <set>
#include <unordered_map>

namespace qm::companion {

namespace {

namespace json = boost::json;

// Limits what one workspace adds before the threads are merged. Three workspaces with 50 each give
// 150 candidates, which are sorted together and then cut to the newest 100.
constexpr std::size_t THREADS_PER_WORKSPACE = 50;
constexpr std::size_t SNAPSHOT_THREADS = 100;
constexpr std::size_t BOARD_BODY_CHARACTERS = 600;
constexpr std::size_t BOARD_LABELS = 12;
constexpr std::size_t OUTPUT_ENTRIES = 250;
constexpr std::size_t OUTPUT_CHARACTERS = 65'536;
// The first block of a summary's arena: room for a summary of 50 tasks.
constexpr std::size_t REPLY_ARENA_BYTES = 64 * 1024;

// Null means that the value is not an object or lacks the key. A member that holds JSON null still
// gives a pointer, so callers that treat null as absent test for it themselves.
const json::value* details_member(const json::value& value, std::string_view key)
{
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

bool status_in(const json::value& value, std::initializer_list<std::string_view> statuses)
{
    auto status = read_text(value, "status");
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

// A missing, negative or non-integer number becomes 0: 7 stays 7, while -3 and 2.5 give 0. The
// unsigned case is apart because Boost.JSON's parser uses that kind for integers too large for a
// signed one.
std::int64_t non_negative(const json::value& value, std::string_view key)
{
    const auto* found = details_member(value, key);
    if (found && found->is_int64() && found->get_int64() >= 0)
        return found->get_int64();
    if (found && found->is_uint64())
        return read_integer(value, key);
    return 0;
}

json::value board_json(const json::value& board)
{
    json::array items;
    for (const auto& item : read_list(board, "items")) {
        // Labels that are not text are skipped without using up a place, so the limit counts the
        // ones that are kept.
        json::array labels;
        for (const auto& label : read_list(item, "labels"))
            if (label.is_string() && labels.size() < BOARD_LABELS)
                labels.push_back(label);
        // The body is cleaned before it is cut, so the 600 characters are counted on the text the
        // phone will get.
        items.push_back(json::object{{"assignee", read_copy(item, "assignee")},
                                     {"body", first_characters(clean_companion_text(read_text(item, "body")),
                                                               BOARD_BODY_CHARACTERS)},
                                     {"column", read_text(item, "column")},
                                     {"id", read_text(item, "id")},
                                     {"issueNumber", read_copy(item, "issueNumber")},
                                     {"labels", std::move(labels)},
                                     {"pendingSync", read_flag(item, "pendingSync")},
                                     {"runId", read_copy(item, "runId")},
                                     {"source", read_text(item, "source")},
                                     {"title", read_text(item, "title")}});
    }
    return json::object{{"error", read_copy(board, "error")},
                        {"items", std::move(items)},
                        {"lastSyncedAt", read_copy(board, "lastSyncedAt")},
                        {"syncing", read_flag(board, "syncing")},
                        {"teamId", read_text(board, "teamId")}};
}

json::value team_json(const json::value& team, const json::value& snapshot)
{
    // Stays null unless the team has a GitHub entry that is itself not null.
    json::value project = nullptr;
    if (const auto* github = details_member(team, "github"); github && !github->is_null())
        project = json::object{{"repository", read_text(*github, "repository")},
                               {"title", read_text(*github, "projectTitle")}};
    json::array members;
    for (const auto& person : read_list(team, "members"))
        members.push_back(companion_team_member_json(person));
    // Stands in for a missing policy so that the readers below still get a value to look in; the
    // worker limit then comes out as 0.
    const json::value empty;
    const auto* policy = details_member(team, "policy");
    return json::object{
        {"description", read_text(team, "description")},
        {"githubProject", std::move(project)},
        {"id", read_text(team, "id")},
        {"members", std::move(members)},
        {"name", read_text(team, "name")},
        {"policy",
         json::object{{"autoDispatchValidPlans", read_flag(policy ? *policy : empty, "autoDispatchValidPlans")},
                      {"maxConcurrentWorkers", non_negative(policy ? *policy : empty, "maxConcurrentWorkers")}}},
        {"workspaceId", read_text(team, "workspaceId")},
        {"workspaceName", workspace_name_in(snapshot, json::value(read_text(team, "workspaceId")))}};
}

// Each listed workspace's name by its id; only workspaces with a text id
// and a text name count, the first of an id winning.
using WorkspaceNames = std::unordered_map<std::string_view, std::string_view>;

WorkspaceNames workspace_names(const json::value& snapshot)
{
    // Keys and names are views into the snapshot, so the map must not outlive it or be used after
    // the snapshot changes.
    WorkspaceNames names;
    for (const auto& workspace : read_list(snapshot, "workspaces")) {
        const auto* id = details_member(workspace, "id");
        const auto* name = details_member(workspace, "name");
        if (id && id->is_string() && name && name->is_string())
            names.emplace(id->get_string(), name->get_string());
    }
    return names;
}

// Gives an empty view when there is no such text. The result borrows from the value, so it is for
// use while that value lives.
std::string_view text_of(const json::value& value, std::string_view key)
{
    return string_member(value, key).value_or(std::string_view());
}

// The entries are built in key order, which the reply's writer keeps as it
// is: a summary holds up to 50 tasks.
json::object run_entry(std::string_view agent, std::string_view id, json::value model, bool needs_input,
                       std::string_view status, json::value verification_status, const json::storage_ptr& arena)
{
    // Room for exactly the six members below. Growing a full object would take a second block from
    // the arena, and a monotonic arena does not reuse the first, so a new member should raise this
    // number.
    json::object entry(6, arena);
    entry.emplace("agent", agent);
    entry.emplace("id", id);
    // Boost.JSON takes over a moved value only when both sides share the same storage; otherwise
    // it copies the value into the arena.
    entry.emplace("model", std::move(model));
    entry.emplace("needsInput", needs_input);
    entry.emplace("status", status);
    entry.emplace("verificationStatus", std::move(verification_status));
    return entry;
}

// The texts a task entry needs, as views, so that both kinds of source can feed the same builder
// without copying. The task they point into must outlive the call.
struct TaskFields {
    std::string_view id;
    std::string_view status;
    std::string_view updated_at;
    std::string_view workspace_id;
};

// The common last step for snapshot tasks and glanced tasks, which keeps the two forms of the
// reply alike.
json::value task_entry(const TaskFields& task, CompanionTaskActivity activity, json::array runs,
                       const WorkspaceNames& names, const json::storage_ptr& arena)
{
    // A task may name a workspace that the snapshot does not list with a text id and name; it then
    // shows the removed-workspace text.
    auto named = names.find(task.workspace_id);
    json::object entry(9, arena);
    entry.emplace("activityKind", std::move(activity.kind));
    entry.emplace("id", task.id);
    entry.emplace("runs", std::move(runs));
    entry.emplace("status", task.status);
    entry.emplace("teamName", activity.team_name ? json::value(*activity.team_name) : json::value(nullptr));
    entry.emplace("title", std::move(activity.title));
    entry.emplace("updatedAt", task.updated_at);
    entry.emplace("workspaceId", task.workspace_id);
    entry.emplace("workspaceName", named == names.end() ? std::string_view(REMOVED_WORKSPACE) : named->second);
    return entry;
}

json::value snapshot_task_json(const json::value& task, const json::value& snapshot, const WorkspaceNames& names,
                               const json::storage_ptr& arena)
{
    const auto& listed = read_list(task, "runs");
    json::array runs(arena);
    runs.reserve(listed.size());
    for (const auto& run : listed) {
        // Only the status of a verification goes into the summary, and it stays null when the run
        // has no verification or its status is not text.
        json::value verification = nullptr;
        if (const auto* found = details_member(run, "verification"))
            if (const auto* status = details_member(*found, "status"); status && status->is_string())
                verification = *status;
        runs.emplace_back(run_entry(text_of(run, "agent"), text_of(run, "id"), read_copy(run, "model"),
                                    read_flag(run, "needsInput"), text_of(run, "status"), std::move(verification),
                                    arena));
    }
    return task_entry({text_of(task, "id"), text_of(task, "status"), text_of(task, "updatedAt"),
                       text_of(task, "workspaceId")},
                      companion_task_activity(task, snapshot), std::move(runs), names, arena);
}

// Builds the same entry as snapshot_task_json from a glance, whose optional fields become JSON
// null when they are unset.
json::value glance_task_json(const TaskGlance& task, const json::value& snapshot, const WorkspaceNames& names,
                             const json::storage_ptr& arena)
{
    json::array runs(arena);
    runs.reserve(task.runs.size());
    for (const auto& run : task.runs)
        runs.emplace_back(
            run_entry(run.agent, run.id, run.model ? json::value(*run.model) : json::value(nullptr), run.needs_input,
                      run.status,
                      run.verification_status ? json::value(*run.verification_status) : json::value(nullptr), arena));
    // Tells whether a run id belongs to this task. It holds the task by reference, so it is good
    // only for the call below.
    auto own_run = [&task](std::string_view id) {
        return std::any_of(task.runs.begin(), task.runs.end(), [id](const RunGlance& run) { return run.id == id; });
    };
    // Needs a name of its own because its address is passed on, and it has to live until that call
    // returns.
    const json::value team_run_id = task.team_run_id ? json::value(*task.team_run_id) : json::value(nullptr);
    return task_entry({task.id, task.status, task.updated_at, task.workspace_id},
                      companion_task_activity(task.prompt, &team_run_id, own_run, snapshot), std::move(runs), names,
                      arena);
}

// The workspace of the glanced task that holds a run.
RunWorkspace glance_run_workspace(const std::vector<TaskGlance>& glances)
{
    // The returned function refers to the glances and does not copy them, so they must outlive it.
    // It searches all of them, including those past the 50 listed in the reply, and gives none for
    // an unknown run.
    return [&glances](std::string_view run_id) -> std::optional<json::value> {
        for (const auto& task : glances)
            for (const auto& run : task.runs)
                if (run.id == run_id)
                    return json::value(task.workspace_id);
        return std::nullopt;
    };
}

// Walks the output from its end, so that the last entries survive the limits, and restores the
// original order when it returns. With entries of 40,000, 20,000 and 10,000 characters, it keeps
// the last two (30,000), then stops because the first would make 70,000, above 65,536.
json::array output_json(const json::value& run)
{
    const auto& output = read_list(run, "output");
    std::vector<json::value> kept;
    std::size_t total = 0;
    std::size_t examined = 0;
    // Entries that turn out empty count as examined too, so at most 250 are cleaned however many
    // are blank.
    for (auto it = output.rbegin(); it != output.rend() && examined < OUTPUT_ENTRIES; ++it, ++examined) {
        auto text = clean_companion_text(read_text(*it, "text"));
        if (text.empty())
            continue;
        auto characters = character_count(text);
        // Stops rather than skips, so no gap opens between kept entries. The first one kept is
        // exempt: a lone entry of 70,000 characters is cut to 65,536 below instead of leaving the
        // output empty.
        if (total + characters > OUTPUT_CHARACTERS && !kept.empty())
            break;
        kept.push_back(json::object{{"id", read_text(*it, "id")},
                                    {"occurredAt", read_text(*it, "occurredAt")},
                                    {"stream", read_text(*it, "stream")},
                                    {"text", first_characters(text, OUTPUT_CHARACTERS)}});
        // Adds the length before the cut, so after an oversized entry the next one with text ends
        // the walk.
        total += characters;
    }
    return json::array(kept.rbegin(), kept.rend());
}

// Serves both the items of a plan and a team run's work items, which get their progress members
// added by the caller.
json::value plan_item_json(const json::value& item)
{
    json::array hints;
    // get_string needs a text value, so this relies on read_text_list giving nothing else.
    for (const auto& hint : read_text_list(item, "fileHints"))
        hints.emplace_back(shorten_file_hint(hint.get_string()));
    return json::object{{"assigneeMemberId", read_text(item, "assigneeMemberId")},
                        {"completionCriteria", read_text_list(item, "completionCriteria")},
                        {"dependsOn", read_text_list(item, "dependsOn")},
                        {"fileHints", std::move(hints)},
                        {"id", read_text(item, "id")},
                        {"instructions", read_text(item, "instructions")},
                        {"title", read_text(item, "title")},
                        {"userReviewCriteria", read_text_list(item, "userReviewCriteria")}};
}

}  // namespace

std::string companion_desktop_name(const std::function<std::optional<std::string>(const char*)>& read)
{
    // Only an absent variable moves on to the next name; one that is set but empty is returned as
    // it is.
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
        if (auto value = read(name))
            return *value;
    return "Quillmarrow desktop";
}

Result<json::value, std::string> companion_snapshot_json(const json::value& snapshot, const SnapshotContext& context)
{
    // A set, so an id listed twice counts once in the summary. It also decides each workspace's
    // running flag further down.
    std::set<std::string> running;
    for (const auto& id : read_list(snapshot, "runningWorkspaceIds"))
        if (id.is_string())
            running.emplace(id.get_string());

    std::int64_t active = 0, needs_input = 0;
    // The two given counts are used only as a pair. If either is missing, both are counted from
    // the snapshot's tasks, so they cover the same runs.
    if (context.active_task_runs && context.task_runs_needing_input) {
        active = *context.active_task_runs;
        needs_input = *context.task_runs_needing_input;
    } else {
        for (const auto& task : read_list(snapshot, "tasks"))
            for (const auto& run : read_list(task, "runs")) {
                // Each test adds 0 or 1, and the two are independent: a running run that waits for
                // input raises both totals.
                active += status_in(run, {"running", "queued", "preparing"});
                needs_input += read_flag(run, "needsInput");
            }
    }
    // Team runs are added whichever way the task runs were counted. The two awaiting statuses are
    // in both lists, so given counts of 3 and 1 and one run awaiting review make 4 and 2.
    for (const auto& run : read_list(snapshot, "teamRuns")) {
        active += status_in(run, {"blocked", "planning", "executing", "verifying", "integrating", "synthesizing",
                                  "ready-to-apply", "awaiting-review", "awaiting-approval"});
        needs_input += status_in(run, {"awaiting-review", "awaiting-approval"});
    }

    // The reply's values come from one arena and go together: a summary holds
    // hundreds of small ones.
    auto arena = json::make_shared_resource<json::monotonic_resource>(REPLY_ARENA_BYTES);
    // These arrays use the same arena as the reply, so moving them into it hands over their
    // storage instead of copying. The storage pointer is reference counted, and the returned value
    // keeps the arena alive.
    json::array boards(arena), team_runs(arena), teams(arena), tasks(arena), workspaces(arena);
    for (const auto& board : read_list(snapshot, "teamBoards"))
        boards.push_back(board_json(board));
    for (const auto& run : read_list(snapshot, "teamRuns"))
        team_runs.push_back(companion_team_run_summary_json(run));
    for (const auto& team : read_list(snapshot, "teams"))
        teams.push_back(team_json(team, snapshot));
    // Built once so that each task entry looks its workspace up by hash instead of searching the
    // list again.
    const auto names = workspace_names(snapshot);
    // The pointer decides, not the number of glances: an empty list gives an empty task list even
    // if the snapshot has tasks.
    if (context.task_glances) {
        const auto& glances = *context.task_glances;
        tasks.reserve(std::min(glances.size(), COMPANION_SNAPSHOT_TASKS));
        // Taken in the order given, so the list must start with the newest for the cut to drop the
        // oldest.
        for (const auto& task : glances) {
            if (tasks.size() == COMPANION_SNAPSHOT_TASKS)
                break;
            tasks.push_back(glance_task_json(task, snapshot, names, arena));
        }
    } else {
        const auto& listed_tasks = read_list(snapshot, "tasks");
        tasks.reserve(std::min(listed_tasks.size(), COMPANION_SNAPSHOT_TASKS));
        for (const auto& task : listed_tasks) {
            if (tasks.size() == COMPANION_SNAPSHOT_TASKS)
                break;
            tasks.push_back(snapshot_task_json(task, snapshot, names, arena));
        }
    }
    // With glances, the snapshot may hold no tasks to find a run's workspace in, so a lookup over
    // the glances is passed along.
    auto terminals = context.task_glances
                         ? companion_terminals_json(snapshot, glance_run_workspace(*context.task_glances))
                         : companion_terminals_json(snapshot);
    for (const auto& workspace : read_list(snapshot, "workspaces")) {
        // Kept as a JSON value for comparing with the terminals, so a text "7" does not match a
        // number 7.
        auto id = read_copy(workspace, "id");
        json::array own(arena);
        for (const auto& terminal : terminals)
            if (read_copy(terminal, "workspaceId") == id)
                own.push_back(terminal);
        // The running flag also checks that the id itself is text, so a workspace with another
        // kind of id cannot match through the text read here.
        auto text_id = read_text(workspace, "id");
        workspaces.push_back(json::object({{"branch", read_text(workspace, "branch")},
                                           {"dirtyFiles", non_negative(workspace, "dirtyFiles")},
                                           {"id", text_id},
                                           {"isGitRepository", read_flag(workspace, "isGitRepository")},
                                           {"name", read_text(workspace, "name")},
                                           {"running", id.is_string() && running.count(text_id) > 0},
                                           {"terminals", std::move(own)}},
                                          arena));
    }

    json::object summary({{"activeRuns", active},
                          {"needsInput", needs_input},
                          {"runningWorkspaces", static_cast<std::int64_t>(running.size())}},
                         arena);
    json::object swarm({{"boards", std::move(boards)}, {"runs", std::move(team_runs)}, {"teams", std::move(teams)}},
                       arena);
    // The router passes the whole reply, threads included, through its
    // reply filter: one pass gives what a pass here and another there would.
    json::object reply({{"desktopName", context.desktop_name},
                        {"generatedAt", context.generated_at},
                        {"summary", std::move(summary)},
                        {"swarm", std::move(swarm)},
                        {"tasks", std::move(tasks)},
                        {"workspaces", std::move(workspaces)}},
                       arena);

    // Gathered outside the arena, so threads dropped by the limits take no room in it.
    std::vector<json::value> threads;
    for (const auto& workspace : read_list(snapshot, "workspaces")) {
        const auto* id = details_member(workspace, "id");
        // Without a text id there is nothing to ask the lister for; the workspace is still listed
        // above, but adds no threads.
        if (!id || !id->is_string())
            continue;
        const auto* name = details_member(workspace, "name");
        // The lister must be set whenever a workspace has a text id, because calling an empty
        // std::function throws.
        auto listed = context.threads(std::string(id->get_string()),
                                      name && name->is_string() ? std::string(name->get_string()) : REMOVED_WORKSPACE);
        // One workspace that fails makes the whole reply fail, and the lister's own error text is
        // replaced by this fixed one.
        if (!listed)
            return unexpected(std::string("Workspace threads are unavailable."));
        for (std::size_t i = 0; i < listed->size() && i < THREADS_PER_WORKSPACE; ++i)
            threads.push_back(std::move((*listed)[i]));
    }
    // Puts the latest updatedAt first by comparing texts, which follows time only when all stamps
    // share one sortable format: "10:00" goes ahead of "09:59". Threads without such a text go
    // last. Two of those compare as equal, as a sort's ordering requires, and equal threads keep
    // the order in which they were gathered.
    std::stable_sort(threads.begin(), threads.end(), [](const json::value& a, const json::value& b) {
        const auto* left = details_member(a, "updatedAt");
        const auto* right = details_member(b, "updatedAt");
        bool left_text = left && left->is_string();
        bool right_text = right && right->is_string();
        if (left_text != right_text)
            return left_text;
        return left_text && std::string_view(left->get_string()) > std::string_view(right->get_string());
    });
    if (threads.size() > SNAPSHOT_THREADS)
        threads.resize(SNAPSHOT_THREADS);
    // Copies the remaining threads, at most 100, into the arena with the rest of the reply.
    reply["threads"] = json::array(threads.begin(), threads.end(), arena);
    return json::value(std::move(reply));
}

json::value companion_run_json(const json::value& run, const json::value& snapshot)
{
    json::value terminal_id = nullptr;
    auto run_id = read_text(run, "id");
    // A run's terminal is the first whose tabId equals the run's id, and the reply has null when
    // none does. The terminal list is built anew on each call, so a task with many runs repeats
    // that work for each.
    for (const auto& terminal : companion_terminals_json(snapshot))
        if (read_text(terminal, "tabId") == run_id) {
            terminal_id = read_copy(terminal, "id");
            break;
        }
    json::value verification = nullptr;
    if (const auto* found = details_member(run, "verification"); found && !found->is_null()) {
        json::array checks;
        // A check keeps the end of its output, where a run's output entry keeps its beginning. The
        // limit applies to each check separately, not to their sum.
        for (const auto& check : read_list(*found, "checks"))
            checks.push_back(json::object{{"durationMs", read_copy(check, "durationMs")},
                                          {"exitCode", read_copy(check, "exitCode")},
                                          {"id", read_text(check, "id")},
                                          {"label", read_text(check, "label")},
                                          {"output", last_characters(clean_companion_text(read_text(check, "output")),
                                                                     OUTPUT_CHARACTERS)},
                                          {"required", read_flag(check, "required")},
                                          {"status", read_text(check, "status")}});
        verification = json::object{{"checks", std::move(checks)}, {"status", read_text(*found, "status")}};
    }
    return json::object{{"agent", read_text(run, "agent")},
                        {"branchName", read_text(run, "branchName")},
                        {"effort", read_copy(run, "effort")},
                        {"exitCode", read_copy(run, "exitCode")},
                        {"finishedAt", read_copy(run, "finishedAt")},
                        {"id", run_id},
                        {"model", read_copy(run, "model")},
                        {"needsInput", read_flag(run, "needsInput")},
                        {"output", output_json(run)},
                        {"startedAt", read_copy(run, "startedAt")},
                        {"status", read_text(run, "status")},
                        {"terminalId", std::move(terminal_id)},
                        {"verification", std::move(verification)}};
}

std::optional<json::value> companion_task_json(const json::value& snapshot, std::string_view task_id)
{
    // Entries without a text id are passed over, and the first match gives the answer.
    for (const auto& task : read_list(snapshot, "tasks")) {
        const auto* id = details_member(task, "id");
        if (!id || !id->is_string() || id->get_string() != task_id)
            continue;
        // The title, team name and prompt come from this activity rather than straight from the
        // task, as the home list's title and team name do.
        auto activity = companion_task_activity(task, snapshot);
        json::array runs;
        // Unlike the home list, which has six short members for a run, this includes each run's
        // output and checks.
        for (const auto& run : read_list(task, "runs"))
            runs.push_back(companion_run_json(run, snapshot));
        json::object reply{{"createdAt", read_text(task, "createdAt")},
                           {"id", std::string(task_id)},
                           {"prompt", activity.detail},
                           {"runs", std::move(runs)},
                           {"status", read_text(task, "status")},
                           {"teamName", activity.team_name ? json::value(*activity.team_name) : json::value(nullptr)},
                           {"title", activity.title},
                           {"updatedAt", read_text(task, "updatedAt")},
                           {"workspaceId", read_text(task, "workspaceId")},
                           {"workspaceName", workspace_name_in(snapshot, read_copy(task, "workspaceId"))}};
        return filter_companion_reply(std::move(reply));
    }
    return std::nullopt;
}

std::optional<json::value> companion_team_run_json(const json::value& snapshot, std::string_view run_id)
{
    for (const auto& run : read_list(snapshot, "teamRuns")) {
        const auto* id = details_member(run, "id");
        if (!id || !id->is_string() || id->get_string() != run_id)
            continue;
        // Starts from the summary used in the home reply and sets further members on it. Assigning
        // by key replaces a member that is already there, so a name shared with the summary would
        // overwrite its value.
        auto reply = companion_team_run_summary_json(run);
        reply["completedAt"] = read_copy(run, "completedAt");
        reply["createdAt"] = read_copy(run, "createdAt");
        reply["error"] = read_copy(run, "error");
        reply["finalSummary"] = read_copy(run, "finalSummary");
        json::array members;
        // The members are read from the team held inside the run, not from the snapshot's list of
        // teams.
        if (const auto* team = details_member(run, "team"))
            for (const auto& person : read_list(*team, "members"))
                members.push_back(companion_team_member_json(person));
        reply["members"] = std::move(members);
        // Null tells the phone that there is no plan, as distinct from a plan whose item list is
        // empty.
        json::value plan = nullptr;
        if (const auto* found = details_member(run, "plan"); found && !found->is_null()) {
            json::array items;
            for (const auto& item : read_list(*found, "items"))
                items.push_back(plan_item_json(item));
            plan = json::object{{"items", std::move(items)}, {"summary", read_text(*found, "summary")}};
        }
        reply["plan"] = std::move(plan);
        reply["revisionRound"] = read_integer(run, "revisionRound");
        json::array details;
        for (const auto& item : read_list(run, "workItems")) {
            // plan_item_json builds an object each time, so as_object cannot throw here. The three
            // members after it add the progress that a plain plan item lacks.
            auto detail = plan_item_json(item).as_object();
            detail["agentRunId"] = read_copy(item, "agentRunId");
            detail["status"] = read_text(item, "status");
            detail["summary"] = read_copy(item, "summary");
            details.push_back(std::move(detail));
        }
        reply["workItemDetails"] = std::move(details);
        return filter_companion_reply(std::move(reply));
    }
    return std::nullopt;
}

}  // namespace qm::companion
