/*
 * Carries out the commands that act on tasks and agent runs: reply, retry, hibernate, resume,
 * cancel, clean up and remove. A handler checks its request, loads the records it needs, changes
 * the database, terminals or worktrees, and answers with a fresh snapshot. TRY leaves the function
 * at once with the error, so the order of steps decides what has already happened when one fails.
 * Commands that start an existing run's agent or delete its files claim the run first. Where a
 * handler changes a run's status itself, it also notifies the monitors.
 */
#include "runs/run_commands.h"

#include "agent_launch/run_command_line.h"
#include "agents/agent_errors.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "runs/run_worktree.h"
#include "storage/database.h"

#include <boost/json/object.hpp>

#include <algorithm>

namespace qm {

namespace {

// Upper bound for one attention request: 500 ids are accepted, 501 are refused.
constexpr std::size_t MAX_ATTENTION_IDS = 500;

// A run that a failed launch left queued never gets a process: it is failed
// with the reason, so that nothing waits for it.
void fail_queued_run(const RunServices& services, const std::string& task_id, const std::string& run_id,
                     LaunchFailureKind kind)
{
    // When this returns true the runs have been dealt with as cut off by the quit, so no launch
    // failure is written over that.
    if (end_runs_cut_off_by_quit(services))
        return;
    // The row is read again because the launch may have moved the run on. Only a run still queued
    // is failed; a load error, a deleted row or another status leaves everything as it is.
    auto run = lock_and_load_agent_run(services.database(), run_id);
    if (!run || !*run || (*run)->status != AgentRunStatus::queued)
        return;
    // worktree_failed gives "worktree-unavailable" and every other kind gives "launch-failed". The
    // results below are dropped because the caller already has the launch error to return.
    auto code = kind == LaunchFailureKind::worktree_failed ? "worktree-unavailable" : "launch-failed";
    (void)finish_agent_run(services.database(), run_id, AgentRunStatus::failed, std::nullopt);
    (void)append_run_output(services.database(), run_id, RunOutputStream::system,
                            "Quillmarrow could not start the agent (stage: worktree; code: " + std::string(code) +
                                ").");
    (void)refresh_task_status(services.database(), task_id);
    // Comes after the run and task rows are written, so that whoever wakes up reads the final
    // state.
    services.monitors().notify();
}

// Shared by cleanup_agent_run, remove_agent_run and remove_task, which hold the run's claim when
// they call it. It cancels a hibernated run, deletes the agent's isolated state, then removes the
// worktree and marks the run cleaned. The run's row itself stays; deleting it is up to the caller.
Result<void, CommandError> clean_agent_run_files(const RunServices& services, const AgentRun& loaded,
                                                 const std::string& repository)
{
    auto& database = services.database();
    // A copy is changed, so the caller's run keeps the status it was loaded with.
    // cleanup_agent_run relies on this when it later asks whether the run was hibernated.
    AgentRun run = loaded;
    // A hibernated run is cancelled before its files go: only a finished run
    // can carry the cleaned mark, and its task must not stay hibernated.
    if (run.status == AgentRunStatus::hibernated) {
        (void)services.terminals().stop_terminal(run.id);
        TRY(agent_result(finish_agent_run(database, run.id, AgentRunStatus::cancelled, run.exit_code)));
        run.status = AgentRunStatus::cancelled;
        services.monitors().notify();
    }
    // Runs before the early return below, so isolated state is deleted even for a run that has no
    // worktree.
    TRY(remove_isolated_run_state(services.data_directory(), run.agent, run.id));
    // An empty path means there is no worktree to remove, and a set cleaned_at means it is already
    // gone. Both count as success, which lets a repeated cleanup or task removal pass over such
    // runs.
    if (run.worktree_path.empty() || run.cleaned_at)
        return {};
    auto removed = remove_run_worktree(repository, services.data_directory() / "worktrees", run.worktree_path,
                                       run.branch_name, new_cancel_flag());
    // Both an error and an outcome other than done end here, before the cleaned mark is written.
    // The run therefore still counts as uncleaned and a later command tries the worktree again.
    if (!removed || *removed != RemoveWorktreeOutcome::done) {
        qm::log::warnf("worktree of agent run {} not removed", run.id);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    if (!TRY(agent_result(mark_agent_run_cleaned(database, run.id))))
        return tl::unexpected(AGENT_INVALID_STATE);
    return {};
}

// Tells three failures apart: a malformed id is an invalid argument and never reaches the
// database, a storage error is translated by agent_result, and a well-formed id without a row is
// not found.
Result<AgentTask, CommandError> load_task_for_request(const RunServices& services, const std::string& task_id)
{
    if (!is_uuid_text(task_id))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto task = TRY(agent_result(lock_and_load_task(services.database(), task_id)));
    if (!task)
        return tl::unexpected(AGENT_NOT_FOUND);
    return std::move(*task);
}

// Keeps two commands from starting a run's agent and deleting its worktree
// at the same time: the second is refused.
Result<RunClaim, CommandError> claim_run(const RunServices& services, const std::string& run_id)
{
    if (!services.monitors().claim(run_id))
        return tl::unexpected(AGENT_INVALID_STATE);
    return RunClaim(services.monitors(), run_id);
}

// Gate for retry, removal and cleanup. Hibernated is accepted beside the final statuses because
// such a run has been stopped, although it can still be resumed.
bool accepts_finished_run_command(AgentRunStatus status)
{
    return status == AgentRunStatus::hibernated || is_final_run_status(status);
}

// Options for going on with an existing session, used by a reply to a stopped run and by resume.
// Fresh starts build their own options and leave resume at its default.
AgentLaunchOptions continuing_options()
{
    AgentLaunchOptions options;
    options.resume = true;
    options.connector_auto_approval = true;
    return options;
}

}  // namespace

// Delivers a message in one of two ways. A preparing or running agent gets it typed into its
// terminal; for any other status the run is marked hibernated and launched again with the message
// as its prompt.
Result<JsonReplyText, CommandError> reply_to_agent_run(const RunServices& services, const std::string& run_id,
                                                       const std::string& message,
                                                       const std::optional<BrowserContextRequest>& context,
                                                       DocumentForm form)
{
    if (!is_valid_agent_message(message, 1))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    std::optional<std::string> image;
    if (context)
        image = TRY(decode_browser_context(*context));
    // The note depends on whether an image was decoded, so a reply without browser context passes
    // false. Only the relaunch below uses this prompt; a live agent gets the trimmed message
    // alone.
    auto prompt = TRY(append_browser_context_note(message, image.has_value()));
    auto loaded = TRY(load_agent_run_context(services, run_id));
    const auto& run = loaded.run;
    const auto trimmed = std::string(trim(message));
    // Checked before the status is looked at, so a reply too long for the command line is refused
    // even when it would have gone to a live terminal.
    if (!prompt_fits_command_line(run.agent, trim(prompt)))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);

    // The page places a reply among the agent's events by its time: taken
    // before the agent hears it, kept only once the agent did.
    auto sent = prepare_run_timeline_event(services, loaded.task.id, run.id, "agent.message.sent",
                                           "Message sent to agent", {{"message", trimmed}});
    if (run.status == AgentRunStatus::preparing || run.status == AgentRunStatus::running) {
        // Terminal input carries text only, so an image cannot reach an agent that is already
        // running.
        if (image)
            return tl::unexpected(AGENT_INVALID_STATE);
        // The text is trimmed and then ended with a line break: "  go on " is written as "go
        // on\r\n". An error from the write means the operation failed, while a false result is
        // answered as an invalid state.
        auto written = services.terminals().write_terminal_input(run.id, trimmed + "\r\n");
        if (!written)
            return tl::unexpected(AGENT_OPERATION_FAILED);
        if (!*written)
            return tl::unexpected(AGENT_INVALID_STATE);
        record_timeline_rows(services.database(), std::move(sent));
    } else {
        // The claim comes before the status change, so a command that loses the race leaves the
        // run's row untouched.
        auto claim = TRY(claim_run(services, run.id));
        if (!TRY(agent_result(mark_agent_run_hibernated(services.database(), run.id))))
            return tl::unexpected(AGENT_INVALID_STATE);
        auto options = continuing_options();
        options.design_context_image = image;
        // The prepared event travels with the launch instead of being recorded here, unlike in the
        // terminal branch.
        options.history_before_start = std::move(sent);
        auto launched = launch_agent_run(services, loaded.task, run, loaded.workspace, std::string(trim(prompt)),
                                         options);
        if (!launched)
            return tl::unexpected(agent_error_from_launch_failure(launched.error()));
    }
    return agent_command_snapshot_text(services, loaded.workspace.id, form);
}

Result<JsonReplyText, CommandError> refresh_agents(RunServices& services, const boost::json::value& request,
                                                   DocumentForm form)
{
    // The request must be a JSON object, but its fields are not read.
    if (!request.is_object())
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return agent_command_snapshot_text(services, std::nullopt, form);
}

Result<JsonReplyText, CommandError> update_agent_run_attention(RunServices& services, const AttentionRequest& request,
                                                               DocumentForm form)
{
    // All ids are checked before anything is written, so one malformed id rejects the whole
    // request. An empty list passes both checks.
    if (request.run_ids.size() > MAX_ATTENTION_IDS ||
        !std::all_of(request.run_ids.begin(), request.run_ids.end(), [](const auto& id) { return is_uuid_text(id); }))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    TRY(agent_result(set_agent_runs_unread(services.database(), request.run_ids, request.unread)));
    return agent_command_snapshot_text(services, std::nullopt, form);
}

Result<JsonReplyText, CommandError> reply_agent_run(RunServices& services, const ReplyRunRequest& request,
                                                    DocumentForm form)
{
    return reply_to_agent_run(services, request.run_id, request.message, request.browser_context, form);
}

// Leaves the old run as it is and inserts a new one for the same task, copying agent, model,
// provider and effort. The new prompt is the request's text combined with the skills assigned to
// the task.
Result<JsonReplyText, CommandError> retry_agent_run(RunServices& services, const RetryRunRequest& request,
                                                    DocumentForm form)
{
    if (!is_valid_agent_message(request.prompt, 3))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    const auto& old = loaded.run;
    if (!accepts_finished_run_command(old.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto& database = services.database();
    const auto trimmed = std::string(trim(request.prompt));
    auto skills = TRY(agent_result(load_assigned_skills(database, "task", loaded.task.id)));
    auto prompt = TRY(with_skill_blocks(trimmed, skills));
    // Measured with the skill blocks included, and before the insert, so a prompt that is too long
    // leaves no replacement row behind.
    if (!prompt_fits_command_line(old.agent, prompt))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto replacement = TRY(agent_result(
        insert_agent_run_row(database, loaded.task.id, old.agent, old.model, old.provider_id, old.effort)));
    AgentLaunchOptions options;
    options.connector_auto_approval = true;
    auto launched = launch_agent_run(services, loaded.task, replacement, loaded.workspace, prompt, options);
    if (!launched) {
        // The replacement row already exists and is still queued if the launch never moved it on,
        // so it has to be failed here.
        fail_queued_run(services, loaded.task.id, replacement.id, launched.error());
        return tl::unexpected(agent_error_from_launch_failure(launched.error()));
    }
    // History keeps the trimmed text the user sent, without the skill blocks, and links the old
    // and new runs by id.
    record_run_timeline_event(services, loaded.task.id, replacement.id, "agent.run.retried", "Agent run retried",
                              {{"previousRunId", old.id}, {"replacementRunId", replacement.id}, {"prompt", trimmed}});
    return agent_command_snapshot_text(services, loaded.workspace.id, form);
}

Result<JsonReplyText, CommandError> hibernate_agent_run(RunServices& services, const RunIdRequest& request,
                                                        DocumentForm form)
{
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    // The row changes first: if the database refuses, the command ends with the terminal still
    // running. The result of stopping the terminal is ignored because the run already counts as
    // hibernated.
    if (!TRY(agent_result(hibernate_agent_run_row(services.database(), loaded.run.id))))
        return tl::unexpected(AGENT_INVALID_STATE);
    (void)services.terminals().stop_terminal(loaded.run.id);
    services.monitors().notify();
    TRY(agent_result(refresh_task_status(services.database(), loaded.task.id)));
    return agent_command_snapshot_text(services, loaded.workspace.id, form);
}

// Continues a hibernated run. With a worktree the agent's session is resumed using RESUME_PROMPT;
// without one the run goes back to queued and starts from its task's prompt.
Result<JsonReplyText, CommandError> resume_agent_run(RunServices& services, const RunIdRequest& request,
                                                     DocumentForm form)
{
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    const auto& run = loaded.run;
    // A cleaned run is refused because its worktree has been removed.
    if (run.status != AgentRunStatus::hibernated || run.cleaned_at)
        return tl::unexpected(AGENT_INVALID_STATE);
    auto claim = TRY(claim_run(services, run.id));
    if (run.worktree_path.empty()) {
        // Hibernated before it ever started: there is no session to continue,
        // so the run starts afresh with its task's prompt.
        if (!TRY(agent_result(requeue_unstarted_agent_run(services.database(), run.id))))
            return tl::unexpected(AGENT_INVALID_STATE);
        auto skills = TRY(agent_result(load_assigned_skills(services.database(), "task", loaded.task.id)));
        // If the skill blocks cannot be added, the bare task prompt is used, whereas a retry
        // reports that error.
        auto prompt = with_skill_blocks(loaded.task.prompt, skills).value_or(loaded.task.prompt);
        // The loaded run still says hibernated, so the requeued row is read again and given to the
        // launch.
        auto queued = TRY(agent_result(lock_and_load_agent_run(services.database(), run.id)));
        if (!queued)
            return tl::unexpected(AGENT_NOT_FOUND);
        AgentLaunchOptions options;
        options.connector_auto_approval = true;
        auto launched = launch_agent_run(services, loaded.task, *queued, loaded.workspace, prompt, options);
        if (!launched) {
            // Needed only on this path, where the run was put back to queued; the resume path
            // below never requeues it.
            fail_queued_run(services, loaded.task.id, run.id, launched.error());
            return tl::unexpected(agent_error_from_launch_failure(launched.error()));
        }
        return agent_command_snapshot_text(services, loaded.workspace.id, form);
    }
    // History marks where the resumed agent's work begins, as it marks a
    // reply.
    auto options = continuing_options();
    options.history_before_start = prepare_run_timeline_event(services, loaded.task.id, run.id, "agent.run.resumed",
                                                              "Agent run resumed", {});
    auto launched = launch_agent_run(services, loaded.task, run, loaded.workspace, std::string(RESUME_PROMPT), options);
    if (!launched)
        return tl::unexpected(agent_error_from_launch_failure(launched.error()));
    return agent_command_snapshot_text(services, loaded.workspace.id, form);
}

Result<JsonReplyText, CommandError> cancel_task(RunServices& services, const TaskIdRequest& request, DocumentForm form)
{
    auto task = TRY(load_task_for_request(services, request.task_id));
    // The rows are cancelled before the terminals stop, so a database error ends the command with
    // the agents still running.
    TRY(agent_result(cancel_task_rows(services.database(), task.id)));
    stop_run_terminals(services, task);
    services.monitors().notify();
    // The event belongs to the task as a whole, so no run id is given.
    record_run_timeline_event(services, task.id, std::nullopt, "task.cancelled", "Agent task cancelled",
                              {{"status", "cancelled"}});
    return agent_command_snapshot_text(services, task.workspace_id, form);
}

// Stops a task that is still active, cleans the files of its runs one by one and deletes the task
// row last. If a run is claimed elsewhere or cannot be cleaned, the command ends with the task
// still present and can be repeated.
Result<JsonReplyText, CommandError> remove_task(RunServices& services, const TaskIdRequest& request, DocumentForm form)
{
    auto task = TRY(load_task_for_request(services, request.task_id));
    auto workspace = TRY(load_workspace_for_agent_request(services, task.workspace_id));
    auto& database = services.database();
    if (task.status == TaskStatus::queued || task.status == TaskStatus::running) {
        stop_run_terminals(services, task);
        TRY(agent_result(cancel_task_rows(database, task.id)));
        services.monitors().notify();
    }
    const auto repository = workspace.path;
    for (const auto& listed : task.runs) {
        auto claim = TRY(claim_run(services, listed.id));
        // The task was loaded before its rows were cancelled, so each run is read again for its
        // current status. If the row has gone, the listed copy still supplies the worktree path.
        auto fresh = TRY(agent_result(lock_and_load_agent_run(database, listed.id)));
        TRY(clean_agent_run_files(services, fresh ? *fresh : listed, repository));
    }
    if (!TRY(agent_result(delete_task_row(database, task.id))))
        return tl::unexpected(AGENT_NOT_FOUND);
    services.monitors().notify();
    return agent_command_snapshot_text(services, workspace.id, form);
}

Result<JsonReplyText, CommandError> remove_agent_run(RunServices& services, const RunIdRequest& request,
                                                     DocumentForm form)
{
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    if (!accepts_finished_run_command(loaded.run.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto claim = TRY(claim_run(services, loaded.run.id));
    // Files go before the row, because the row holds the worktree path and branch name needed to
    // find them.
    TRY(clean_agent_run_files(services, loaded.run, loaded.workspace.path));
    if (!TRY(agent_result(delete_agent_run_row(services.database(), loaded.run.id))))
        return tl::unexpected(AGENT_NOT_FOUND);
    services.monitors().notify();
    TRY(agent_result(refresh_task_status(services.database(), loaded.task.id)));
    return agent_command_snapshot_text(services, loaded.workspace.id, form);
}

// Deletes a stopped run's files but keeps its row and history, unlike remove_agent_run.
Result<JsonReplyText, CommandError> cleanup_agent_run(RunServices& services, const RunIdRequest& request,
                                                      DocumentForm form)
{
    auto loaded = TRY(load_agent_run_context(services, request.run_id));
    if (!accepts_finished_run_command(loaded.run.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto claim = TRY(claim_run(services, loaded.run.id));
    (void)services.terminals().stop_terminal(loaded.run.id);
    TRY(clean_agent_run_files(services, loaded.run, loaded.workspace.path));
    // Only a hibernated run changed status during the cleaning, by being cancelled, so only then
    // can the task's status need working out again.
    if (loaded.run.status == AgentRunStatus::hibernated)
        TRY(agent_result(refresh_task_status(services.database(), loaded.task.id)));
    record_run_timeline_event(services, loaded.task.id, loaded.run.id, "agent.run.cleaned",
                              "Agent run files cleaned up", {{"status", "cleaned"}});
    return agent_command_snapshot_text(services, loaded.workspace.id, form);
}

}  // namespace qm
