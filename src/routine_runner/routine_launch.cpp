/*
 * Launches one run of a routine, as an agent task or as a thread in the routine's workspace. The
 * launch first refuses to overlap a run in flight, then gathers the selected skills and usable
 * plugins and stores a run in status "starting" with a snapshot of what it was launched with. Only
 * after that is the agent started, and the run is then marked "running" with the id of its task or
 * thread, or ended as "failed". The order matters: the run's row must exist before the task that
 * is linked to it.
 */
#include "routine_runner/routine_launch.h"

#include "agents/agent_errors.h"
#include "agents/agent_facts.h"
#include "agents/agent_kind.h"
#include "common/json/json_text.h"
#include "common/log.h"
#include "common/uuid.h"
#include "plugins/plugin_store.h"
#include "runs/run_services.h"
#include "runs/task_creation.h"
#include "skills/skill_store.h"
#include "storage/storage_error.h"
#include "threads/thread_commands.h"
#include "threads/thread_records.h"
#include "threads/thread_services.h"
#include "workspaces/workspace_tabs.h"

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <thread>

namespace qm {

namespace json = boost::json;

namespace {

constexpr const char* FULL_ACCESS_POLICY = "This routine was explicitly granted full access by the user.";
constexpr const char* SELECTED_POLICY =
    "You may edit files in the isolated worktree and use only the selected plugins according to each plugin's "
    "configured approval policy. Stop for any other external or elevated action.";
constexpr const char* REVIEW_POLICY =
    "You may edit files in the isolated worktree. Selected plugins are available, but do not invoke plugin tools or "
    "perform external/elevated actions without user review.";

// How often, and after which pauses, the write that marks a started run
// "running" is tried before the launch gives up on it.
constexpr std::chrono::milliseconds RUNNING_RETRY_PAUSES[] = {std::chrono::milliseconds(50),
                                                              std::chrono::milliseconds(150),
                                                              std::chrono::milliseconds(400),
                                                              std::chrono::milliseconds(1000)};

bool contains(const std::vector<std::string>& ids, const std::string& id)
{
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// An absent value becomes an explicit null, so its key is still present in the snapshot.
json::value optional_text(const std::optional<std::string>& text)
{
    return text ? json::value(*text) : json::value(nullptr);
}

json::array text_array(const std::vector<std::string>& texts)
{
    json::array array;
    for (const auto& text : texts)
        array.emplace_back(text);
    return array;
}

// The routine as its run saw it, copied into the snapshot so that later edits of the routine do
// not change what the run records. A field added to Routine appears in snapshots only if it is
// added here too.
json::object routine_object(const Routine& routine)
{
    return json::object{{"agent", routine.agent},
                        {"catchupPolicy", routine.catchup_policy},
                        {"consecutiveFailures", routine.consecutive_failures},
                        {"createdAt", routine.created_at},
                        {"effort", optional_text(routine.effort)},
                        {"enabled", routine.enabled},
                        {"executionMode", routine.execution_mode},
                        {"id", routine.id},
                        {"lastFireAt", optional_text(routine.last_fire_at)},
                        {"model", optional_text(routine.model)},
                        {"name", routine.name},
                        {"nextFireAt", optional_text(routine.next_fire_at)},
                        {"overlapPolicy", routine.overlap_policy},
                        {"permissionMode", routine.permission_mode},
                        {"pluginIds", text_array(routine.plugin_ids)},
                        {"prompt", routine.prompt},
                        {"scheduleKind", routine.schedule_kind},
                        {"scheduleValue", routine.schedule_value},
                        {"skillIds", text_array(routine.skill_ids)},
                        {"threadFolderId", optional_text(routine.thread_folder_id)},
                        {"timezone", routine.timezone},
                        {"updatedAt", routine.updated_at},
                        {"workspaceId", routine.workspace_id}};
}

// Any mode other than the two named ones counts as "review-required", so an unknown mode falls to
// the strictest value.
const char* plugin_approval_mode(const Routine& routine)
{
    if (routine.permission_mode == "full-access")
        return "all-selected";
    if (routine.permission_mode == "selected")
        return "configured-policy";
    return "review-required";
}

// Marks the started run "running" with its task or thread. A store that is
// busy for a moment must not leave the run "starting" while its work goes
// on (the runner would later fail it as interrupted and lose its result),
// so the write is tried again a few times.
Result<void, StorageError> mark_running(Database& database, const std::string& run_id, bool thread,
                                        const std::string& id)
{
    // The id goes to the run's thread or to its task, depending on `thread`. Passing the wrong
    // flag would store a thread's id as a task's.
    auto write = [&] {
        return thread ? update_routine_run_thread(database, run_id, "running", id, std::nullopt)
                      : update_routine_run_task(database, run_id, "running", id, std::nullopt);
    };
    auto written = write();
    // The first write happens at once and one more follows each pause, so there are at most five
    // writes and 50 + 150 + 400 + 1000 = 1600 ms of sleep. The sleep blocks the calling thread.
    for (auto pause : RUNNING_RETRY_PAUSES) {
        // Tested before the pause, so a write that succeeds ends the waiting at once. The result
        // of the last retry is seen only by the check after the loop.
        if (written)
            break;
        log::warnf("a started routine run could not be marked running, trying again: {}",
                   written.error().debug_string());
        std::this_thread::sleep_for(pause);
        written = write();
    }
    if (!written)
        return tl::unexpected(written.error());
    return {};
}

// Counts a launch that failed on the routine and ends its run "failed".
void fail_run(Database& database, const std::string& run_id, const std::string& message, const std::string& now)
{
    // A failure to record is only logged, because the caller still has the launch error itself to
    // return.
    auto finished = finish_routine_run(database, run_id, "failed", message, now);
    if (!finished)
        log::warnf("a failed routine launch could not be recorded: {}", finished.error().debug_string());
}

// The launch failure with its cause, so that "Run now" and the run's record
// say what to mend: an agent that is not installed is named.
std::string not_launched(AgentKind agent, const CommandError& error)
{
    // Only this error is reworded, with the agent's display name; other errors keep their own
    // message as the cause.
    std::string cause = error == AGENT_UNAVAILABLE
                            ? std::string(agent_facts(agent).cli.display_name) + " is not installed."
                            : std::string(error.message);
    return std::string(ROUTINE_AGENT_NOT_LAUNCHED) + " " + cause;
}

// Starts the routine as a task with a single agent and returns the task's id. The run `run_id`
// must already be stored, because the new task is linked to it.
Result<std::string, std::string> start_routine_task(const RoutineServices& services, const Routine& routine,
                                                    const std::string& run_id, AgentKind agent,
                                                    const std::vector<std::string>& plugin_ids)
{
    if (!services.runs)
        return tl::unexpected(std::string(ROUTINE_AGENT_NOT_LAUNCHED));
    CreateTaskRequest request;
    request.workspace_id = routine.workspace_id;
    request.prompt = routine_task_prompt(routine);
    request.agents = {agent};
    // "review" and "selected" both run with standard permissions. They differ in the policy text
    // added to the prompt and in the flag given to start_agent_task below.
    request.permission_mode = routine.permission_mode == "full-access" ? TaskPermissionMode::yolo
                                                                       : TaskPermissionMode::standard;
    request.configurations = {AgentConfigurationRequest{agent, routine.model, routine.effort, std::nullopt}};
    request.skill_ids = routine.skill_ids;
    // This is the list already filtered by routine_plugin_selected, not the routine's own
    // selection, so a disconnected or denied plugin does not reach the task.
    request.plugin_ids = plugin_ids;
    // The run names its task in the transaction that stores the task: a
    // launch cut off at any later point leaves a run that follows its
    // (failed) task, never a task that its run does not name.
    auto link = [&](Connection& connection, const std::string& task_id) -> Result<void, StorageError> {
        // Uses the connection it is handed and not the database, since the link belongs to the
        // transaction that is open on that connection.
        auto linked = link_routine_run_task(connection, run_id, task_id);
        if (!linked) {
            log::warnf("a routine run could not be linked to its new task: {}", linked.error().debug_string());
            return tl::unexpected(linked.error());
        }
        return {};
    };
    // The third argument is false only for "review"; "selected" and "full-access" both pass true.
    auto task = start_agent_task(*services.runs, request, routine.permission_mode != "review", link);
    if (!task) {
        // The code goes to the log only; the caller gets the sentence built by not_launched.
        log::warnf("a routine's task could not be started: {}: {}", task.error().code, task.error().message);
        return tl::unexpected(not_launched(agent, task.error()));
    }
    return *task;
}

// Creates a thread in the routine's workspace, submits the prompt as its first turn and returns
// the thread's id. services.threads must not be null; launch_routine_run checks that before it
// calls.
Result<std::string, std::string> start_routine_thread(const RoutineServices& services, const Routine& routine,
                                                      AgentKind agent, const std::vector<std::string>& plugin_ids)
{
    auto message = [](const CommandError& error) { return std::string(error.message); };
    auto workspace = TRY(load_thread_workspace(services.database(), routine.workspace_id).map_error(message));
    const TerminalTab* group = nullptr;
    // Takes the first terminal tab in tab order: get_if gives null for another kind of tab, and
    // once one is found the rest are passed over. The pointer refers into workspace.tabs, so
    // `workspace` must stay alive and unchanged while `group` is used.
    for (const auto& tab : workspace.tabs)
        if (!group)
            group = std::get_if<TerminalTab>(&tab);
    if (!group)
        return tl::unexpected(std::string(ROUTINE_NEEDS_TERMINAL_GROUP));
    CreateWorkspaceThreadRequest request;
    request.agent = agent;
    request.workspace_id = routine.workspace_id;
    request.tab_id = group->id;
    request.title = routine.name;
    request.folder_id = routine.thread_folder_id;
    request.model = routine.model;
    request.effort = routine.effort;
    request.permission_mode = routine.permission_mode == "full-access" ? ThreadPermissionMode::yolo
                                                                       : ThreadPermissionMode::standard;
    request.skill_ids = routine.skill_ids;
    request.plugin_ids = plugin_ids;
    auto thread = TRY(create_workspace_thread(*services.threads, request).map_error(message));
    // The turn needs the id of the thread just created, so it can only follow the creation.
    TRY(submit_workspace_thread_turn(*services.threads, {thread.id, routine.prompt}, std::nullopt, std::nullopt, {})
            .map_error(message));
    return thread.id;
}

}  // namespace

std::string routine_task_prompt(const Routine& routine)
{
    // An unknown permission mode gets the review text, the same fallback as in
    // plugin_approval_mode. For "selected", a prompt "Fix the tests" becomes that text, an empty
    // line and the selected policy in square brackets.
    const char* policy = routine.permission_mode == "full-access" ? FULL_ACCESS_POLICY
                         : routine.permission_mode == "selected"  ? SELECTED_POLICY
                                                                  : REVIEW_POLICY;
    return routine.prompt + "\n\n[Quillmarrow routine policy: " + policy + "]";
}

// Tells whether a plugin goes into the launch. It is asked at launch time, so a plugin that was
// switched off or disconnected after the routine was saved is left out without failing the run.
// One with the policy "deny" is left out even when it is selected, connected and enabled.
bool routine_plugin_selected(const PluginConnection& connection, const Routine& routine)
{
    return contains(routine.plugin_ids, connection.id) && connection.connected && connection.enabled &&
           connection.tool_policy != "deny";
}

// Records what a run was launched with. The caller passes the skills and plugins already narrowed
// to the routine's; this function does not filter them.
json::value routine_run_snapshot(const Routine& routine, const std::vector<Skill>& skills,
                                 const std::vector<PluginConnection>& plugins)
{
    json::array plugin_entries;
    for (const auto& plugin : plugins)
        plugin_entries.push_back(json::object{{"id", plugin.id},
                                              {"name", plugin.name},
                                              {"pluginId", plugin.plugin_id},
                                              {"toolPolicy", plugin.tool_policy},
                                              {"transport", plugin.transport},
                                              {"updatedAt", plugin.updated_at}});
    json::array skill_entries;
    // A skill is recorded by digest and version and not by its text, which is enough to tell later
    // whether the skill has changed since the run.
    for (const auto& skill : skills)
        skill_entries.push_back(
            json::object{{"digest", skill.content_digest}, {"id", skill.id}, {"version", skill.version}});
    return with_sorted_keys(json::object{{"pluginApprovalMode", plugin_approval_mode(routine)},
                                         {"plugins", std::move(plugin_entries)},
                                         {"routine", routine_object(routine)},
                                         {"skills", std::move(skill_entries)}});
}

// Returns `launched` once the work has begun and the run is marked "running", and `queued` or
// `skipped` when nothing was started. A failure before the insert leaves no run behind; a failure
// to start the agent is also recorded on the run. The routine's schedule and its `enabled` switch
// are not tested here, so a caller that cares must do so itself.
Result<RoutineLaunchOutcome, std::string> launch_routine_run(const RoutineServices& services, const Routine& routine,
                                                             const std::string& trigger, SystemTime now)
{
    auto& database = services.database();
    auto storage = [](const StorageError& error) { return storage_failure_sentence(error, "routines"); };

    auto runs = TRY(load_routine_runs(database, routine.id).map_error(storage));
    // One run in flight is enough to hold back a new one. `queued` stores nothing; it only tells
    // the caller that the policy is "queue-one", and what to do about it is the caller's decision.
    if (std::any_of(runs.begin(), runs.end(),
                    [](const RoutineRun& run) { return is_in_flight_routine_status(run.status); }))
        return routine.overlap_policy == "queue-one" ? RoutineLaunchOutcome::queued : RoutineLaunchOutcome::skipped;
    // Settled before the run is stored, so an agent id that is not known leaves no failed run in
    // the history.
    auto agent = agent_kind_from_id(routine.agent);
    if (!agent)
        return tl::unexpected(std::string(ROUTINE_AGENT_UNSUPPORTED));

    // One text serves as the start and creation time and is also handed to fail_run, so these
    // values agree exactly within a run.
    const auto now_text = format_rfc3339(now, FractionDigits::AsNeeded, UtcSuffix::Offset);
    auto run_id = new_uuid_v4();
    if (!run_id)
        return tl::unexpected(std::string(StorageError::io(std::make_error_code(std::errc::io_error)).message()));

    std::vector<Skill> skills;
    // Selected ids without a stored skill simply drop out of the snapshot. The result follows the
    // store's order, not the order of the routine's list.
    for (auto& skill : TRY(load_skills(database).map_error(storage)))
        if (contains(routine.skill_ids, skill.id))
            skills.push_back(std::move(skill));
    std::vector<PluginConnection> plugins;
    std::vector<std::string> plugin_ids;
    for (auto& plugin : TRY(load_plugin_connections(database).map_error(storage)))
        if (routine_plugin_selected(plugin, routine)) {
            // The id has to be copied before the next line moves the plugin away; the other way
            // round it would be read from a moved-from object.
            plugin_ids.push_back(plugin.id);
            plugins.push_back(std::move(plugin));
        }

    RoutineRun run;
    run.id = run_id->hyphenated();
    run.routine_id = routine.id;
    // The routine's next fire time is used even for a run started by hand. With the next fire at
    // 09:00 and a launch at 08:15, scheduled_at is 09:00 and started_at 08:15; without a next fire
    // both are 08:15.
    run.scheduled_at = routine.next_fire_at.value_or(now_text);
    run.started_at = now_text;
    run.status = "starting";
    run.trigger_reason = trigger;
    run.snapshot = routine_run_snapshot(routine, skills, plugins);
    run.created_at = now_text;
    // Success with the value false means that no row was added. The launch ends here, before any
    // agent is started, so no work goes on without a run.
    if (!TRY(insert_routine_run(database, run).map_error(storage)))
        return RoutineLaunchOutcome::skipped;

    const bool thread = routine.execution_mode == "thread";
    // services.threads may be null, and a thread launch then fails like any other failed start,
    // with the run recorded. The task path makes the matching check on services.runs itself.
    auto started = thread ? (services.threads ? start_routine_thread(services, routine, *agent, plugin_ids)
                                              : Result<std::string, std::string>(
                                                    tl::unexpected(std::string(ROUTINE_AGENT_NOT_LAUNCHED))))
                          : start_routine_task(services, routine, run.id, *agent, plugin_ids);
    // The run's row already says "starting", so it must be ended here; otherwise it would stay in
    // that status with no work behind it.
    if (!started) {
        fail_run(database, run.id, started.error(), now_text);
        return tl::unexpected(started.error());
    }
    // `*started` holds a thread's id or a task's id, and the same `thread` flag that chose the
    // start tells mark_running which one it is.
    TRY(mark_running(database, run.id, thread, *started).map_error(storage));
    return RoutineLaunchOutcome::launched;
}

}  // namespace qm
