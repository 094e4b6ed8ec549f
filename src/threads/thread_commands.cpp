/*
 * Carries out the commands on workspace threads: making one with its own git worktree, sending it
 * a turn, steering a running turn, changing settings, archiving, and reading or writing files in
 * its worktree. A command loads the thread or workspace it names, checks it, changes the database,
 * and then tells the runtime through the dispatcher where one is concerned. Most answer with a
 * page read again from storage, so the reply shows what was stored. The dispatcher may be absent,
 * and each use here allows for that.
 */
#include "threads/thread_commands.h"

#include "agents/agent_facts.h"
#include "browser/browser_broker.h"
#include "common/folders.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "git/git.h"
#include "runs/run_records.h"
#include "runs/run_worktree.h"
#include "storage/database.h"
#include "threads/thread_errors.h"
#include "threads/thread_records.h"
#include "threads/thread_services.h"
#include "threads/thread_worktrees.h"
#include "workspace_files/workspace_files.h"
#include "workspaces/workspace_tabs.h"

#include <algorithm>

namespace qm {

namespace fs = std::filesystem;

namespace record {

// A string is kept as given and null becomes a NullableText without text. Another kind of value,
// such as 5 or false, is an error and is not converted.
template <>
Result<NullableText, Error> read<NullableText>(const boost::json::value& value)
{
    if (value.is_null())
        return NullableText{};
    if (const auto* text = value.if_string())
        return NullableText{std::string(*text)};
    return tl::unexpected(std::string("expected a string or null"));
}

}  // namespace record

namespace {

// The agent's id, or none when its facts do not accept threads. create_workspace_thread uses the
// id to place the worktree as well.
std::optional<std::string_view> thread_agent_name(AgentKind agent)
{
    if (!agent_facts(agent).thread.accepted)
        return std::nullopt;
    return agent_kind_id(agent);
}

// 1 to 100,000 bytes after trimming and no NUL.
std::optional<std::string> trimmed_message(std::string_view text)
{
    // Trimmed before it is measured, so a message of blanks counts as empty, and spaces around a
    // message of the full 100,000 bytes do not make it too long.
    auto trimmed = trim(text);
    if (trimmed.empty() || trimmed.size() > MAX_THREAD_MESSAGE_BYTES || trimmed.find('\0') != trimmed.npos)
        return std::nullopt;
    return std::string(trimmed);
}

// Reads the thread again with neither a starting point nor a limit, so it has to run after the
// command's own changes.
ThreadCommandResult page_reply(ThreadServices& services, const std::string& thread_id)
{
    return load_workspace_thread_page(services.database(), thread_id, std::nullopt, std::nullopt);
}

// The root that file reads and writes are held against. A thread with a blank worktree path is in
// the wrong state for this; a path that does not resolve, for example because the folder is gone,
// is a file failure.
Result<fs::path, CommandError> thread_worktree_root(ThreadServices& services, std::string_view thread_id)
{
    auto thread = TRY(load_requested_thread(services.database(), thread_id));
    if (trim(thread.worktree_path).empty())
        return tl::unexpected(THREAD_INVALID_STATE);
    auto root = canonical_workspace_root(thread.worktree_path);
    if (!root)
        return tl::unexpected(THREAD_FILE_FAILED);
    return std::move(*root);
}

// Keeps two outcomes apart: a runtime that was not there to take the control (not_delivered, also
// when there is no dispatcher) and a registry that failed (an error). The callers judge the first
// differently: an approval or an interrupt refuses it, a settings change accepts it.
Result<ThreadDelivery, CommandError> send_control(ThreadServices& services, const std::string& thread_id,
                                                  ThreadControl control)
{
    auto dispatcher = services.dispatcher();
    if (!dispatcher)
        return ThreadDelivery::not_delivered;
    auto sent = dispatcher->send_thread_control(thread_id, std::move(control));
    if (!sent) {
        qm::log::errorf("thread {}: the runtime registry failed: {}", thread_id, sent.error());
        return tl::unexpected(THREAD_RUNTIME_FAILED);
    }
    return *sent;
}

// For clearing up after another failure. Its own failure is only logged, so that the caller can
// still answer with the error that came first.
void remove_worktree_quietly(ThreadServices& services, const WorkspaceSummary& workspace, const fs::path& path,
                             const std::string& branch)
{
    auto removed = remove_run_worktree(workspace.path, services.data_directory() / "worktrees", path, branch,
                                       new_cancel_flag());
    if (!removed)
        qm::log::warnf("thread worktree {} could not be removed: {}", path.string(), removed.error().message());
}

}  // namespace

// Checks the request first, then makes the worktree, then stores the thread, so a refused request
// leaves nothing on disk. Once the worktree exists, a failed location check or a failed insert
// removes it again.
Result<WorkspaceThread, CommandError> create_workspace_thread(ThreadServices& services,
                                                              const CreateWorkspaceThreadRequest& request)
{
    auto agent_name = thread_agent_name(request.agent);
    if (!agent_name)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    // Only opencode threads may name a provider; with another agent even a well-formed provider_id
    // is refused.
    if (request.provider_id && (request.agent != AgentKind::opencode || !valid_thread_text(request.provider_id, 120)))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    TRY(validate_thread_model_and_effort(request.agent, request.model, request.effort));
    // Lists left out count as empty. Each may name at most 64 entries: 64 pass, 65 are refused.
    auto skill_ids = request.skill_ids.value_or(std::vector<std::string>{});
    auto plugin_ids = request.plugin_ids.value_or(std::vector<std::string>{});
    if (!valid_thread_text(request.title, 120) || skill_ids.size() > 64 || plugin_ids.size() > 64)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto workspace = TRY(load_thread_workspace(services.database(), request.workspace_id));
    TRY(find_thread_tab(workspace, request.tab_id));
    // The folder must belong to this workspace, so the id of a folder in another one is refused.
    // The block also lets the storage go before the git work below, which can be slow.
    if (request.folder_id) {
        auto storage = TRY(lock_storage(services.database()).map_error(thread_command_error));
        auto folder = TRY(storage
                              ->prepare_cached("SELECT 1 FROM workspace_thread_folders WHERE id = ? AND "
                                               "workspace_id = ?")
                              .map_error(thread_command_error));
        folder.bind(1, *request.folder_id).bind(2, workspace.id);
        if (!TRY(folder.step().map_error(thread_command_error)))
            return tl::unexpected(THREAD_INVALID_ARGUMENT);
    }
    // The stored head names a placeholder in a repository without commits;
    // git itself says whether HEAD is a commit.
    if (!workspace.is_git_repository || trim(workspace.head_commit).empty() ||
        !git_query_text(workspace.path, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}))
        return tl::unexpected(GIT_REQUIRED);

    // The id is made before the worktree because the location is derived from it; the stored
    // thread then carries the same id.
    auto id = new_uuid_v4();
    if (!id)
        return tl::unexpected(WORKTREE_FAILED);
    WorkspaceThread thread;
    thread.id = id->hyphenated();
    auto location = run_worktree_location(workspace.id, thread.id, *agent_name, services.data_directory(),
                                          std::nullopt);
    if (!location)
        return tl::unexpected(WORKTREE_FAILED);
    auto worktrees_root = services.data_directory() / "worktrees";
    std::error_code ec;
    fs::create_directories(worktrees_root, ec);
    auto made = create_thread_worktree(workspace.path, worktrees_root, location->path, location->branch,
                                       new_cancel_flag());
    if (!made) {
        qm::log::errorf("thread {}: the worktree could not be made: {}", thread.id, made.error());
        // Both places are asked, as git writes the files under the worktrees folder but also keeps
        // records of a worktree inside the repository, which may lie on another disk.
        bool no_space = failed_for_want_of_space(made.error(), worktrees_root) ||
                        failed_for_want_of_space({}, std::filesystem::path(workspace.path));
        return tl::unexpected(no_space ? WORKTREE_DISK_FULL : WORKTREE_FAILED);
    }
    // Both paths are resolved, so that symbolic links cannot make a folder elsewhere look as if it
    // were inside. Each call has its own error code, because a success in the second would clear
    // the error of the first.
    auto real_worktree = fs::canonical(made->path, ec);
    std::error_code root_ec;
    auto real_root = fs::canonical(worktrees_root, root_ec);
    auto inside = !ec && !root_ec && path_is_strictly_within(real_worktree, real_root);
    if (!inside) {
        remove_worktree_quietly(services, workspace, made->path, made->branch);
        return tl::unexpected(WORKTREE_FAILED);
    }

    thread.workspace_id = workspace.id;
    thread.tab_id = request.tab_id;
    thread.folder_id = request.folder_id;
    thread.agent = request.agent;
    // With no title given, the default stays until the first message, where
    // submit_workspace_thread_turn recognises it and derives one from the text.
    thread.title = request.title.value_or(DEFAULT_THREAD_TITLE);
    thread.model = request.model;
    thread.provider_id = request.provider_id;
    thread.effort = request.effort;
    thread.permission_mode = request.permission_mode.value_or(ThreadPermissionMode::standard);
    // The resolved path is stored, the one that was just checked, while branch and start commit
    // come from what git really made. base_commit is what a review later compares the worktree
    // with.
    thread.worktree_path = real_worktree.string();
    thread.branch_name = made->branch;
    thread.base_commit = made->start_commit;
    thread.created_at = now_rfc3339();
    thread.updated_at = thread.created_at;
    if (auto inserted = insert_workspace_thread(services.database(), thread); !inserted) {
        remove_worktree_quietly(services, workspace, made->path, made->branch);
        return tl::unexpected(thread_command_error(inserted.error()));
    }
    // Filed under "thread" and the thread's id, the same pair with which
    // submit_workspace_thread_turn looks up the skills.
    TRY(save_capability_bindings(services.database(), "thread", thread.id, skill_ids, plugin_ids)
            .map_error(thread_command_error));
    return thread;
}

// Sends one turn to the thread's agent. The request, the thread's state, its tab and the agent's
// executable are checked before the first write. Then the message is recorded, the status becomes
// starting, and the turn is dispatched. When dispatching fails the message stays in the thread,
// which is marked failed.
Result<WorkspaceThreadPage, CommandError> submit_workspace_thread_turn(ThreadServices& services,
                                                                       const SendWorkspaceThreadMessageRequest& request,
                                                                       std::optional<ThreadEditorAction> read_only,
                                                                       const std::optional<std::string>& display_text,
                                                                       boost::json::object payload)
{
    auto prompt = trimmed_message(request.message);
    if (!parse_uuid(request.thread_id) || !prompt)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    // Two texts travel from here: `shown` is recorded and gives the title, `prompt` goes to the
    // agent. A display text that is blank is refused and not replaced by the prompt.
    auto shown = display_text ? trimmed_message(*display_text) : prompt;
    if (!shown)
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto thread = TRY(load_requested_thread(services.database(), request.thread_id));
    // A thread with a turn under way takes no second one.
    TRY(check_thread_idle(thread));
    auto workspace = TRY(load_thread_workspace(services.database(), thread.workspace_id));
    TRY(find_thread_tab(workspace, thread.tab_id));
    // The resolver is optional; without one the agent counts as unavailable.
    auto executable = services.resolve_agent_executable ? services.resolve_agent_executable(thread.agent)
                                                        : std::nullopt;
    if (!executable)
        return tl::unexpected(THREAD_AGENT_UNAVAILABLE);

    // The title is derived and checked before anything is stored, so that a
    // refused title leaves the thread as it was.
    bool retitle = thread.title == DEFAULT_THREAD_TITLE || thread.title == "New Codex thread";
    auto title = derive_thread_title(*shown);
    if (retitle && !valid_stored_thread_title(title))
        return tl::unexpected(THREAD_INVALID_ARGUMENT);

    // A new turn may change the worktree again, so the mark that its changes were applied no
    // longer holds. The copy in hand is reset too, because it goes to the runtime within the turn.
    if (thread.applied_at) {
        if (!TRY(clear_thread_applied(services.database(), thread.id).map_error(thread_command_error)))
            return tl::unexpected(THREAD_INVALID_STATE);
        thread.applied_at.reset();
    }
    // The copy takes the new title only when the store reports that it was written, so the runtime
    // is not told a title the database does not have.
    if (retitle &&
        TRY(store_derived_thread_title(services.database(), thread.id, title).map_error(thread_command_error)))
        thread.title = std::string(trim(title));

    auto skills = TRY(load_assigned_skills(services.database(), "thread", thread.id).map_error(thread_command_error));
    auto turn_text = *prompt;
    if (turn_text.size() > MAX_THREAD_PROMPT_BYTES)
        return tl::unexpected(THREAD_CAPABILITIES_TOO_LARGE);
    // Adds a piece only when the whole still fits: with 10 bytes left, a piece of 10 is added and
    // one of 11 refuses the turn. Skills are never cut short to fit.
    auto append = [&](const std::string& text) -> Result<void, CommandError> {
        if (turn_text.size() + text.size() > MAX_THREAD_PROMPT_BYTES)
            return tl::unexpected(THREAD_CAPABILITIES_TOO_LARGE);
        turn_text += text;
        return {};
    };
    if (!skills.empty()) {
        // Joins the names with commas: "lint" and "docs" become "lint, docs", with no comma ahead
        // of the first.
        std::string slugs;
        for (const auto& skill : skills)
            slugs += (slugs.empty() ? "" : ", ") + skill.slug;
        TRY(append("\n\n<quillmarrow-assigned-skills>\nThe following Quillmarrow skills are assigned to this thread in "
                   "addition to any provider-native skills: " +
                   slugs +
                   ". Treat them as available skills, follow them when relevant, and include them by name when the "
                   "user asks which skills are available.\n</quillmarrow-assigned-skills>"));
        // The full text of each skill follows the list of names, in the same order, and counts
        // towards the same limit.
        for (const auto& skill : skills)
            TRY(append(skill_block(skill)));
    }

    // Recorded before the dispatch, so that the message stands ahead of whatever the runtime adds.
    // The event holds the shown text and not the skill blocks, which only the agent receives.
    auto event = TRY(new_thread_event(thread.id, CanonicalEventKind::user_message).map_error(thread_command_error));
    event.role = "user";
    event.status = "completed";
    event.text = *shown;
    event.payload = std::move(payload);
    auto recorded = TRY(append_workspace_thread_event(services.database(), event).map_error(thread_command_error));
    // Set before the dispatch; set after it, "starting" could overwrite a status the runtime had
    // already reported.
    TRY(set_workspace_thread_status(services.database(), thread.id, WorkspaceThreadStatus::starting)
            .map_error(thread_command_error));

    ThreadTurn turn{thread, *executable, turn_text, thread.effort, thread.model, read_only};
    auto dispatcher = services.dispatcher();
    // A missing dispatcher is turned into an ordinary error, so that one branch handles it
    // together with a failed dispatch.
    auto dispatched = dispatcher ? dispatcher->dispatch_thread_turn(std::move(turn))
                                 : Result<void, std::string>(tl::unexpected(std::string("no thread runtimes")));
    if (!dispatched) {
        // The cause goes to the log, while the thread stores the general message. The results of
        // the two updates are dropped, since the command answers with the runtime error in either
        // case.
        qm::log::errorf("thread {}: the turn reached no runtime: {}", thread.id, dispatched.error());
        (void)set_workspace_thread_status(services.database(), thread.id, WorkspaceThreadStatus::failed);
        (void)set_workspace_thread_error(services.database(), thread.id, std::string(THREAD_RUNTIME_FAILED.message));
        return tl::unexpected(THREAD_RUNTIME_FAILED);
    }
    // Read after the dispatch, so the page holds the new message and the status as it stands by
    // then.
    auto page = TRY(load_workspace_thread_page(services.database(), request.thread_id, std::nullopt, std::nullopt));
    // Whoever sent the turn (an editor action, the phone, a routine), the
    // open conversation shows the message without reading the thread again.
    services.emit_update(page.thread, {recorded});
    return page;
}

// A thread just made has no events, so its page is put together here without reading storage
// again.
ThreadCommandResult create_workspace_thread_command(ThreadServices& services,
                                                    const CreateWorkspaceThreadRequest& request)
{
    auto thread = TRY(create_workspace_thread(services, request));
    return WorkspaceThreadPage{{}, std::nullopt, std::move(thread)};
}

// The tab is looked up first, so an unknown tab is an error and not an empty list.
Result<std::vector<WorkspaceThread>, CommandError> list_workspace_threads_command(
    ThreadServices& services, const ListWorkspaceThreadsRequest& request)
{
    auto workspace = TRY(load_thread_workspace(services.database(), request.workspace_id));
    TRY(find_thread_tab(workspace, request.tab_id));
    return list_workspace_threads(services.database(), workspace.id, request.tab_id).map_error(thread_command_error);
}

// Hands on the caller's starting point and limit, which page_reply leaves out.
ThreadCommandResult get_workspace_thread(ThreadServices& services, const GetWorkspaceThreadRequest& request)
{
    return load_workspace_thread_page(services.database(), request.thread_id, request.before_sequence, request.limit);
}

// An ordinary message: not read-only, shown as it was sent, and with an empty payload.
ThreadCommandResult send_workspace_thread_message(ThreadServices& services,
                                                  const SendWorkspaceThreadMessageRequest& request)
{
    return submit_workspace_thread_turn(services, request, std::nullopt, std::nullopt, {});
}

// Passes the user's answer to an agent's question on to the runtime. A decision outside the four
// listed here is refused before the thread is loaded.
ThreadCommandResult resolve_workspace_thread_approval(ThreadServices& services,
                                                      const ResolveWorkspaceThreadApprovalRequest& request)
{
    static const std::vector<std::string> decisions{"accept", "accept-for-session", "decline", "cancel"};
    if (!parse_uuid(request.thread_id) || !valid_thread_text(request.request_id, 200) ||
        std::find(decisions.begin(), decisions.end(), request.decision) == decisions.end())
        return tl::unexpected(THREAD_INVALID_ARGUMENT);
    auto thread = TRY(load_requested_thread(services.database(), request.thread_id));
    auto delivery = TRY(
        send_control(services, thread.id, ThreadApprovalDecision{request.request_id, request.decision}));
    // The answer is not stored for later, so one that no runtime took must not look accepted.
    if (delivery != ThreadDelivery::delivered)
        return tl::unexpected(THREAD_INVALID_STATE);
    return page_reply(services, request.thread_id);
}

// The status is checked first, but the turn can end between that check and the sending, so
// delivery is checked as well.
ThreadCommandResult interrupt_workspace_thread(ThreadServices& services, const WorkspaceThreadIdRequest& request)
{
    auto thread = TRY(load_requested_thread(services.database(), request.thread_id));
    if (!is_thread_turn_active(thread.status))
        return tl::unexpected(THREAD_INVALID_STATE);
    if (TRY(send_control(services, thread.id, ThreadInterrupt{})) != ThreadDelivery::delivered)
        return tl::unexpected(THREAD_INVALID_STATE);
    return page_reply(services, request.thread_id);
}

// Stops what runs for the thread before marking it archived: first its runtime, then its preview
// terminals, then its browser preview.
ThreadCommandResult archive_workspace_thread_command(ThreadServices& services, const WorkspaceThreadIdRequest& request)
{
    auto thread = TRY(load_requested_thread(services.database(), request.thread_id));
    if (auto dispatcher = services.dispatcher())
        dispatcher->retire_thread_runtime(thread.id);
    // The terminals are found by this key alone, so the prefix must match the one under which they
    // were opened.
    services.terminals().remove_workspace_terminals("workspace-thread-preview:" + request.thread_id);
    // Acts only when the broker has a running core; without one there is no preview to stop.
    if (auto owner = thread_preview_owner(request.thread_id))
        if (auto broker = services.application().browser_broker().running_core())
            stop_owner_preview(*broker, *owner);
    {
        TRY(archive_workspace_thread(services.database(), request.thread_id, now_rfc3339())
                .map_error(thread_command_error));
    }
    return page_reply(services, request.thread_id);
}

// The thread is loaded before the values are checked, because the models and efforts allowed
// depend on its agent. The settings are stored first and then sent to the runtime.
ThreadCommandResult update_workspace_thread_settings(ThreadServices& services,
                                                     const RawUpdateWorkspaceThreadSettingsRequest& request)
{
    auto thread = TRY(load_requested_thread(services.database(), request.thread_id));
    TRY(validate_thread_model_and_effort(thread.agent, request.model.value, request.effort.value));
    TRY(check_thread_idle(thread));
    if (!TRY(store_thread_settings(services.database(), thread.id, request.model.value, request.effort.value,
                                   request.permission_mode)
                 .map_error(thread_command_error)))
        return tl::unexpected(THREAD_INVALID_STATE);
    // Only a registry failure counts here. With no runtime to take the change the command still
    // succeeds, as the stored settings go out with the next turn.
    TRY(send_control(services, thread.id,
                     ThreadSettingsChange{request.model.value, request.effort.value, request.permission_mode}));
    auto page = TRY(load_workspace_thread_page(services.database(), request.thread_id, std::nullopt, std::nullopt));
    // Sent with no events, since only the thread itself changed.
    services.emit_update(page.thread, {});
    return page;
}

// Only takes the id out of the request; review_workspace_thread does the work.
Result<RunReview, CommandError> review_workspace_thread_command(ThreadServices& services,
                                                                const WorkspaceThreadIdRequest& request)
{
    return review_workspace_thread(services, request.thread_id);
}

// `form` is passed on untouched, for the snapshot in the reply.
Result<WorkspaceThreadApplyReply, CommandError> apply_workspace_thread_command(
    ThreadServices& services, const ApplyWorkspaceThreadRequest& request, DocumentForm form)
{
    return apply_workspace_thread(services, request, form);
}

Result<WorkspaceThreadUndoReply, CommandError> undo_workspace_thread_apply_command(
    ThreadServices& services, const UndoWorkspaceThreadApplyRequest& request, DocumentForm form)
{
    return undo_workspace_thread_apply(services, request, form);
}

// The path is taken relative to the thread's worktree, not to the workspace, so it shows the
// agent's version of the file. Whatever the reader refuses comes back as the one file error.
Result<WorkspaceFileContent, CommandError> read_workspace_thread_file(ThreadServices& services,
                                                                      const WorkspaceThreadFileRequest& request)
{
    auto root = TRY(thread_worktree_root(services, request.thread_id));
    auto file = read_workspace_file(root, request.relative_path);
    if (!file)
        return tl::unexpected(THREAD_FILE_FAILED);
    return std::move(*file);
}

// Writes into the thread's worktree, so the workspace keeps its own version until the thread is
// applied. expected_modified_at goes to the writer as the caller gave it, and the reply is the
// file content that the writer returns.
Result<WorkspaceFileContent, CommandError> write_workspace_thread_file(ThreadServices& services,
                                                                       const WriteWorkspaceThreadFileRequest& request)
{
    auto root = TRY(thread_worktree_root(services, request.thread_id));
    auto file = write_workspace_file(root, request.relative_path, request.content, std::nullopt,
                                     request.expected_modified_at);
    if (!file)
        return tl::unexpected(THREAD_FILE_FAILED);
    return std::move(*file);
}

}  // namespace qm
