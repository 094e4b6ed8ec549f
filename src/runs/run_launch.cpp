/*
 * Starts the agent of a stored run and waits for runs to end. launch_agent_run settles prompt and
 * session, makes or reuses the worktree, writes the run's files, builds the command, starts the
 * terminal, marks the run running and hands it to a monitor thread. Once the worktree is settled,
 * failures go through fail_agent_run_launch, which undoes what LaunchCleanup lists and records the
 * run as failed, or leaves it to end_runs_cut_off_by_quit during a quit. wait_for_agent_run sleeps
 * on the monitors' generation, which the notify calls here move on.
 */
#include "runs/run_launch.h"

#include "agents/agent_facts.h"
#include "common/log.h"
#include "common/own_executable.h"
#include "platform/keychain/keychain.h"
#include "plugins/assigned_plugins.h"
#include "plugins/plugin_servers.h"

#include "agent_launch/run_command_line.h"
#include "common/text.h"
#include "common/uuid.h"
#include "runs/run_worktree.h"
#include "workspace_terminals/workspace_terminals.h"

#include <boost/json/object.hpp>

#include <thread>

namespace qm {

namespace fs = std::filesystem;

namespace {

// BROWSER_CONTEXT_NOTE in run_frame.cpp gives the agent this name in plain text, so both have to
// change together.
constexpr std::string_view DESIGN_CONTEXT_FILE = ".quillmarrow-design-context.jpg";

// The launch failures in the order the launch knows them.
constexpr AgentLaunchFailure INVALID_COMMAND{"command-resolution", "invalid-command"};
constexpr AgentLaunchFailure MISSING_EXECUTABLE{"command-resolution", "missing-executable"};
constexpr AgentLaunchFailure DESIGN_CONTEXT_WRITE{"design-context", "write-failed"};
constexpr AgentLaunchFailure MONITOR_START{"monitor-start", "thread-start-failed"};
constexpr AgentLaunchFailure OPENCODE_ISOLATION{"opencode-isolation", "profile-isolation-failed"};
// Shares its stage with STORAGE_WRITE, so quit_cuts_off_at has to compare the code as well to tell
// a refused start from a failed write.
constexpr AgentLaunchFailure TRANSITION_REJECTED{"storage-start", "transition-rejected"};
constexpr AgentLaunchFailure STORAGE_WRITE{"storage-start", "write-failed"};
constexpr AgentLaunchFailure TERMINAL_INVALID{"terminal-start", "invalid-request"};
constexpr AgentLaunchFailure TERMINAL_MISSING_PID{"terminal-start", "missing-pid"};
constexpr AgentLaunchFailure TERMINAL_FAILED{"terminal-start", "operation-failed"};
constexpr AgentLaunchFailure TERMINAL_UNAVAILABLE{"terminal-start", "unavailable"};

// What a recorded failure removes again.
struct LaunchCleanup {
    // Set only when this launch made the worktree. A run that came with one keeps it when the
    // launch fails.
    std::optional<std::string> branch;
    // Set once the image is fully written. After a successful start the monitor receives the path
    // instead.
    std::optional<fs::path> design_context;
    bool remove_opencode_state = true;
};

// Agents that cannot continue their own session from a resume flag alone
// are given the continuation prompt.
bool continues_with_prompt(AgentKind agent) { return agent_facts(agent).run.continues_with_prompt; }

// When the references do not resolve, the event is dropped silently; history never makes a launch
// fail.
void record_run_event(const RunServices& services, const std::string& task_id, const std::string& run_id,
                      std::string_view type, std::string_view summary, boost::json::object payload)
{
    if (auto refs = resolve_run_event_refs(services.database(), task_id, run_id))
        record_timeline_event(services.database(), *refs, type, "orchestrator", summary, std::move(payload));
}

// A quit stops the monitors, then ends every terminal, then ends in the
// store the runs it cut off (which refuses a later start): the stages where
// a launch fails when the quit cuts it off.
bool quit_cuts_off_at(AgentLaunchFailure failure)
{
    // The stage alone decides for the monitor and the terminal, so terminal-start with
    // invalid-request counts too, while storage-start with write-failed does not. A match only
    // makes the failure a candidate: end_runs_cut_off_by_quit still has to find a quit under way.
    return failure.stage == MONITOR_START.stage || failure.stage == TERMINAL_UNAVAILABLE.stage ||
           (failure.stage == TRANSITION_REJECTED.stage && failure.code == TRANSITION_REJECTED.code);
}

// Undoes a launch in an order that matters: the terminal is stopped first, so that the agent is no
// longer at work when its files and worktree go. Results are ignored, because each later step
// should be tried even if an earlier one fails, and the caller already has its failure kind.
void fail_agent_run_launch(const RunServices& services, const std::string& task_id, const AgentRun& run,
                           const fs::path& workspace_folder, const std::string& worktree_path,
                           AgentLaunchFailure failure, const LaunchCleanup& cleanup)
{
    (void)services.terminals().stop_terminal(run.id);
    if (cleanup.design_context)
        remove_file_quietly(*cleanup.design_context);
    // Only agents with isolated state have such a directory, and a resumed run keeps it for its
    // next attempt.
    if (cleanup.remove_opencode_state && agent_facts(run.agent).run.isolated_state)
        (void)remove_opencode_run_dir(services.data_directory(), run.id);
    auto& database = services.database();
    // Kept with its worktree, as every run the quit cuts off, to be continued.
    if (quit_cuts_off_at(failure) && end_runs_cut_off_by_quit(services)) {
        qm::log::infof("agent run {} was cut off by the quit as it started: {} / {}", run.id, failure.stage,
                       failure.code);
        return;
    }
    (void)finish_agent_run(database, run.id, AgentRunStatus::failed, std::nullopt);
    (void)append_run_output(database, run.id, RunOutputStream::system,
                            "Quillmarrow could not start the agent (stage: " + std::string(failure.stage) +
                                "; code: " + std::string(failure.code) + ").");
    // A branch is present only for a worktree made by this launch. The run is marked cleaned so
    // that its record no longer counts on a worktree that has been removed.
    if (cleanup.branch) {
        (void)remove_run_worktree(workspace_folder, services.data_directory() / "worktrees", worktree_path,
                                  *cleanup.branch, new_cancel_flag());
        (void)mark_agent_run_cleaned(database, run.id);
    }
    (void)refresh_task_status(database, task_id);
    qm::log::warnf("agent run {} could not start: {} / {}", run.id, failure.stage, failure.code);
    record_run_event(services, task_id, run.id, "agent.run.failed", "Agent run failed to start",
                     {{"status", "failed"}, {"failureStage", failure.stage}, {"failureCode", failure.code}});
    // Comes after the final status is stored, so a caller woken in wait_for_agent_run finds the
    // run ended.
    services.monitors().notify();
}

std::optional<BrowserMcpLaunch> describe_tool_servers(const RunServices& services, const AgentRun& run,
                                                      const std::string& worktree)
{
    // Both the function itself and its result may be missing; the two cases are treated alike.
    auto executable = services.current_executable ? services.current_executable() : std::nullopt;
    if (!executable) {
        // The command refuses a run without them; the run's output says why.
        (void)append_run_output(services.database(), run.id, RunOutputStream::system,
                                std::string("No tool server can be offered to this run's agent: ") +
                                    OWN_EXECUTABLE_UNAVAILABLE + ".");
        return std::nullopt;
    }
    return new_browser_mcp_launch(*executable, (services.data_directory() / BROWSER_BROKER_STATE_FILE).string(), run.id,
                                  worktree);
}

}  // namespace

// The answer tells whether a quit is under way, not whether the store succeeded: a storage error
// is logged and still gives true, and the caller then leaves the run alone. Outside a quit nothing
// is touched.
bool end_runs_cut_off_by_quit(const RunServices& services)
{
    if (!services.monitors().stopping())
        return false;
    if (auto stored = store_interrupted_work(services.database()); !stored)
        qm::log::warnf("the runs cut off by the quit could not be stored as ended: {}", stored.error().debug_string());
    services.monitors().notify();
    return true;
}

// On success the run is stored as running and a monitor thread follows it to its end. Returns
// before the fail lambda exists do not pass through fail_agent_run_launch, so a mismatched id or a
// worktree that could not be made gives the caller a kind without the run being recorded as failed
// here.
Result<void, LaunchFailureKind> launch_agent_run(const RunServices& services, const AgentTask& task,
                                                 const AgentRun& run, const WorkspaceSummary& workspace,
                                                 const std::string& prompt, const AgentLaunchOptions& options)
{
    using Kind = LaunchFailureKind;
    if (task.id != run.task_id || task.workspace_id != workspace.id)
        return tl::unexpected(Kind::invalid_request);
    auto& database = services.database();
    const fs::path workspace_folder = workspace.path;

    // Prompt and session mode.
    std::string final_prompt = prompt;
    // Prompt and session are decided separately. A resumed run that has answered and whose agent
    // resumes by flag keeps both the given prompt and its session; one whose agent continues with
    // a prompt gets the continuation prompt but keeps the session; a broken or unanswered one gets
    // the continuation prompt and a new session.
    bool fresh_session = !options.resume;
    if (options.resume) {
        // The check for a failed resume is made only for failed or hibernated runs; in other
        // states the run is not taken as broken.
        bool broken = (run.status == AgentRunStatus::failed || run.status == AgentRunStatus::hibernated) &&
                      detect_resume_failure(run);
        // Stopped before its agent answered, a run starts afresh with its own
        // task: an agent that continues the latest session it finds may find
        // one without the task, and one that names its session (Claude) may
        // never have saved it, and then refuses to resume it.
        bool sessionless = !agent_has_answered(run);
        if (broken || sessionless || continues_with_prompt(run.agent)) {
            auto skills = load_assigned_skills(database, "task", task.id);
            if (!skills)
                return tl::unexpected(Kind::storage_failed);
            final_prompt = build_continuation_prompt(task, run, *skills, prompt);
        }
        fresh_session = broken || sessionless;
    }

    // Worktree.
    LaunchCleanup cleanup;
    // A resumed run may have state from its earlier session, which a failed attempt must not
    // delete. This holds even if the resume falls back to a fresh session.
    cleanup.remove_opencode_state = !options.resume;
    std::string worktree_path = run.worktree_path;
    // An empty path means the run has had no worktree yet. Otherwise the stored one is used again,
    // with the work already in it.
    if (worktree_path.empty()) {
        auto location = run_worktree_location(workspace.id, task.id, agent_slug(run.agent), services.data_directory(),
                                              run.id);
        if (!location)
            return tl::unexpected(Kind::worktree_failed);
        auto created = create_run_worktree(workspace_folder, services.data_directory() / "worktrees", *location,
                                           new_cancel_flag());
        if (!created) {
            qm::log::warnf("agent run {} has no worktree: {}", run.id, created.error());
            return tl::unexpected(Kind::worktree_failed);
        }
        worktree_path = created->path.string();
        auto prepared = mark_agent_run_preparing(database, run.id, worktree_path, created->branch,
                                                 created->base_commit);
        if (!prepared)
            return tl::unexpected(Kind::storage_failed);
        // The store answered but refused the change of state. The new worktree is removed by hand,
        // because the fail lambda and the cleanup branch are not set up yet at this point.
        if (!*prepared) {
            (void)remove_run_worktree(workspace_folder, services.data_directory() / "worktrees", created->path,
                                      created->branch, new_cancel_flag());
            (void)finish_agent_run(database, run.id, AgentRunStatus::failed, std::nullopt);
            (void)refresh_task_status(database, task.id);
            services.monitors().notify();
            return tl::unexpected(Kind::storage_failed);
        }
        // From here on a failure removes the worktree as well.
        cleanup.branch = created->branch;
    }
    // Captures by reference, so a call sees what cleanup holds at that moment, including a design
    // context added further down.
    auto fail = [&](AgentLaunchFailure failure, Kind kind) -> Result<void, LaunchFailureKind> {
        fail_agent_run_launch(services, task.id, run, workspace_folder, worktree_path, failure, cleanup);
        return tl::unexpected(kind);
    };

    // Design context.
    if (options.design_context_image) {
        auto path = fs::path(worktree_path) / DESIGN_CONTEXT_FILE;
        if (options.design_context_image->empty())
            return fail(DESIGN_CONTEXT_WRITE, Kind::invalid_request);
        if (!write_private_file(path, *options.design_context_image)) {
            // cleanup does not know the file yet, so a partly written one has to be removed here.
            remove_file_quietly(path);
            return fail(DESIGN_CONTEXT_WRITE, Kind::process_failed);
        }
        cleanup.design_context = path;
    }

    // The task's connectors, offered next to the browser tool server.
    auto connectors = load_assigned_plugins(database, "task", task.id);
    if (!connectors)
        return fail(STORAGE_WRITE, Kind::storage_failed);
    // A missing value does not end the launch at once; it is passed on to the command builder,
    // which refuses the run, and the failure is then recorded like other command failures.
    auto browser = describe_tool_servers(services, run, worktree_path);
    if (browser) {
        ConnectorLaunchContext context{browser->executable, worktree_path, options.connector_auto_approval,
                                       options.yolo};
        auto servers = connector_server_entries(*connectors, keychain_in(services.data_directory()), context);
        // A connector that no agent configuration can carry drops the tool
        // servers, which refuses the run's command.
        if (!attach_plugin_mcp_servers(*browser, servers))
            browser.reset();
    }

    // Run directory, run files and provider session.
    auto directory = run_directory(services.data_directory(), run.id);
    if (!create_private_directory(directory))
        return fail(STORAGE_WRITE, Kind::storage_failed);
    std::optional<RunFiles> files;
    // For other agents files stays empty and the command is built without output files.
    if (agent_facts(run.agent).run.output_files) {
        auto written = write_agent_run_files(options.output_schema, directory);
        // The run's record shows the same write failure in both cases; the kind returned to the
        // caller is what separates a bad request from a storage problem.
        if (!written)
            return fail(STORAGE_WRITE, written.error() == 0 ? Kind::invalid_request : Kind::storage_failed);
        files = std::move(*written);
    }
    std::string session_id;
    if (fresh_session) {
        auto id = new_uuid_v4();
        // The id is on disk before an agent is started with it, so a crash after the start does
        // not lose the session's name.
        if (!id || !write_private_file(directory / "provider-session-id", id->hyphenated()))
            return fail(STORAGE_WRITE, Kind::storage_failed);
        session_id = id->hyphenated();
    } else {
        session_id = read_provider_session_id(directory, run.id);
    }

    // Command line.
    AgentRunCommandInput input;
    input.agent = run.agent;
    input.model = run.model;
    input.effort = run.effort;
    input.provider_id = run.provider_id;
    input.prompt = final_prompt;
    input.session_directory = directory;
    input.session_id = session_id;
    // False for a resume that fell back to a fresh session: with options.resume true and the
    // session broken, fresh_session is true and the agent is started as new, under the id just
    // written.
    input.resume = options.resume && !fresh_session;
    input.plan_only = options.read_only;
    input.full_access = options.yolo;
    input.environment = services.capture_environment();
    // browser is moved from here and must not be read below.
    input.browser = std::move(browser);
    if (files)
        input.output_files = std::pair{files->schema, files->final_output};
    auto command = build_agent_run_command(input);
    if (!command)
        return command.error() == AgentRunCommandFailure::invalid_command
                   ? fail(INVALID_COMMAND, Kind::invalid_request)
                   : fail(MISSING_EXECUTABLE, Kind::agent_unavailable);
    // Changes the finished command in place, so it has to come after the build and before the
    // command is moved into the terminal request.
    if (agent_facts(run.agent).run.isolated_state &&
        !isolate_opencode_run(*command, services.data_directory(), run.id, input.environment.variables))
        return fail(OPENCODE_ISOLATION, Kind::process_failed);

    // Terminal.
    auto request = agent_run_terminal_request({run.id, run.agent, run.model, run.effort, worktree_path, options.yolo},
                                              std::move(*command));
    // Shared by the terminal and the monitor. It is part of the request before the start, so
    // output printed before the monitor thread runs can still be caught.
    auto output_tap = std::make_shared<TerminalOutputTap>();
    request.output_tap = output_tap;
    auto started = services.terminals().start_terminal(request);
    if (!started) {
        // The terminal's error code decides only which failure is recorded; the caller gets
        // process_failed for all three.
        std::string_view code = started.error().code;
        if (code == "INVALID_TERMINAL_REQUEST")
            return fail(TERMINAL_INVALID, Kind::process_failed);
        return fail(code == "TERMINAL_NOT_FOUND" ? TERMINAL_UNAVAILABLE : TERMINAL_FAILED, Kind::process_failed);
    }
    // An agent that has already ended by the time its terminal reports back
    // did start: it has an exit code instead of a process id, and its monitor
    // finishes it.
    if (!started->pid && !started->exit_code)
        return fail(TERMINAL_MISSING_PID, Kind::process_failed);
    // The session the monitor follows, named now: a cancel may take the
    // terminal out of the registry before the monitor's thread runs.
    auto instance = services.terminals().terminal_instance_id(run.id);
    std::optional<std::int64_t> pid;
    if (started->pid)
        pid = static_cast<std::int64_t>(*started->pid);
    // Stored only once the terminal has started. pid stays empty for an agent that has already
    // ended. A false answer means the store no longer accepts the start, as after a quit, and fail
    // then stops the terminal again.
    auto running = mark_agent_run_running(database, run.id, pid);
    if (!running)
        return fail(STORAGE_WRITE, Kind::storage_failed);
    if (!*running)
        return fail(TRANSITION_REJECTED, Kind::storage_failed);
    (void)refresh_task_status(database, task.id);

    // These rows were prepared before the launch and carry their earlier time. Storing them only
    // now keeps a failed start from leaving history of something that never ran, and puts them
    // ahead of the started event.
    record_timeline_rows(database, options.history_before_start);
    boost::json::object payload{{"status", "running"}, {"agent", agent_kind_id(run.agent)}};
    payload["model"] = run.model ? boost::json::value(*run.model) : boost::json::value(nullptr);
    record_run_event(services, task.id, run.id, "agent.run.started", "Agent run started", std::move(payload));

    auto design_context = cleanup.design_context;
    // The thread keeps this pointer after the function returns, so the services have to outlive
    // the monitors. The other captures are copies, as run, task and cleanup may be gone by then.
    const RunServices* shared = &services;
    bool spawned = services.monitors().start(run.id, [shared, run_id = run.id, task_id = task.id, design_context,
                                                      output_tap, instance](const std::atomic<bool>& stop) {
        monitor_agent_run(*shared, RunMonitorInput{run_id, task_id, design_context, output_tap, instance}, stop);
    });
    // The agent is already running and stored as such here, so fail has to stop its terminal;
    // without a monitor nothing would notice its end.
    if (!spawned)
        return fail(MONITOR_START, Kind::process_failed);
    services.monitors().notify();
    return {};
}

// Returns the run as stored once its status is final, whether it succeeded or not; the error cases
// are storage trouble, a run that no longer exists, and the time limit.
Result<AgentRun, AgentRunWaitError> wait_for_agent_run(const RunServices& services, const std::string& run_id,
                                                       std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Read before the run is loaded. A change that lands between the load and the wait then
        // moves the generation past seen, and the wait ends at once instead of missing it.
        auto seen = services.monitors().generation();
        auto run = lock_and_load_agent_run(services.database(), run_id);
        if (!run)
            return tl::unexpected(AgentRunWaitError::Storage);
        if (!*run)
            return tl::unexpected(AgentRunWaitError::RunMissing);
        if (is_final_run_status((*run)->status))
            return std::move(**run);
        auto now = std::chrono::steady_clock::now();
        // Checked after the load, so even a limit of zero looks at the run once and returns it if
        // it has already ended.
        if (now >= deadline)
            return tl::unexpected(AgentRunWaitError::TimedOut);
        // Monitors and the run commands signal every change; the bounded wait
        // only covers writers outside them.
        services.monitors().wait_until(seen, std::min(deadline, now + std::chrono::seconds(5)));
    }
}

}  // namespace qm
