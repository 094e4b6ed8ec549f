/*
 * Opens and closes previews for three kinds of result: agent runs, team runs and workspace
 * threads. A start command checks the request, loads the record from the database, takes or
 * launches a terminal filed under a key made of a prefix and the record's id, and may then publish
 * a static page through the browser broker. The matching stop command rebuilds that key and the
 * page's owner id, so start and stop must derive both alike. Nothing is kept here between calls:
 * the terminal registry, the broker and the database hold the state. A start that fails at the
 * page step has already opened its terminal.
 */
#include "previews/run_previews.h"

#include "agents/agent_command.h"
#include "agents/agent_errors.h"
#include "app_state/application_state.h"
#include "browser/browser_broker.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "previews/run_preview_detection.h"
#include "run_review/run_context.h"
#include "storage/database.h"
#include "team_runs/team_run_record.h"
#include "threads/thread_errors.h"
#include "threads/thread_records.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace qm {

namespace {

namespace fs = std::filesystem;

// The limits are inclusive: 500 changed paths pass and 501 are refused. Lengths count bytes, not
// characters, so a prompt with multi-byte text reaches its limit sooner.
constexpr std::size_t MAX_PREVIEW_CHANGED_PATHS = 500;
constexpr std::size_t MAX_PREVIEW_PATH_BYTES = 4096;
constexpr std::size_t MAX_PREVIEW_PROMPT_BYTES = 20'000;
constexpr std::size_t MAX_PREVIEW_KEY_BYTES = 256;
constexpr std::uint16_t PREVIEW_COLUMNS = 120;
constexpr std::uint16_t PREVIEW_ROWS = 30;

// The set is given with its length of 3 because it begins with NUL. Built from the bare literal,
// the view would end at that NUL, be empty and match nothing.
bool has_line_break_or_nul(std::string_view text)
{
    return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

// Looks at the text only and never touches the file system, so a path of a deleted file passes as
// well.
bool is_valid_changed_path(std::string_view path)
{
    return !path.empty() && path.size() <= MAX_PREVIEW_PATH_BYTES && !has_line_break_or_nul(path);
}

// The request's own limits: the paths as texts and the prompt.
bool is_valid_preview_input(const std::vector<std::string>& changed_paths, std::string_view task_prompt)
{
    if (changed_paths.size() > MAX_PREVIEW_CHANGED_PATHS)
        return false;
    if (!std::all_of(changed_paths.begin(), changed_paths.end(),
                     [](const std::string& path) { return is_valid_changed_path(path); }))
        return false;
    // Unlike a path, the prompt may span several lines, so only NUL is refused here.
    return task_prompt.size() <= MAX_PREVIEW_PROMPT_BYTES && task_prompt.find('\0') == std::string_view::npos;
}

// Relative, without a ".." component ("/" or "\\" separated); "." is fine.
bool is_relative_inside(std::string_view path)
{
    // A leading separator of either kind means a root, which would leave the folder when joined to
    // it.
    if (path.starts_with('/') || path.starts_with('\\'))
        return false;
    std::size_t start = 0;
    // Compares whole components, so "a..b" passes while "a/../b" fails: the first round sees "a",
    // the next starts at index 2 and sees "..". A trailing separator leaves an empty last
    // component, which is accepted. An empty path would pass too, so callers refuse it beforehand
    // with is_valid_changed_path.
    while (true) {
        auto end = path.find_first_of("/\\", start);
        if (path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// The preview shell resolved with the application's environment: zsh when
// installed, else bash.
std::optional<std::pair<PreviewShellSpec, ProfileCommand>> resolve_preview_shell()
{
    // Captured once, so both shells are looked up in the same environment.
    auto environment = capture_agent_environment();
    auto spec = preview_shell_spec();
    // The order is the preference: bash is tried only when zsh does not resolve. Kind and name are
    // replaced in each round while the arguments stay, and the spec is returned with the command
    // so that the caller knows which shell won.
    for (const char* kind : {"zsh", "bash"}) {
        spec.kind = kind;
        spec.name = kind;
        ProfileCommandRequest request{.command = spec.kind, .kind = spec.kind, .arguments = spec.arguments};
        if (auto command = resolve_profile_command(request, {}, {}, environment))
            return std::pair{spec, std::move(*command)};
    }
    return std::nullopt;
}

// Steps shared by every preview once its folder is known: detect the
// command, return the terminal already filed under the key, or start one.
Result<RunPreviewReply, CommandError> open_preview_terminal(TerminalRegistry& terminals, std::string_view key,
                                                            const std::string& directory,
                                                            const std::vector<std::string>& changed_paths,
                                                            std::string_view task_prompt, std::string_view name)
{
    RunPreviewReply reply;
    // Detection runs before the lookup, so the reply for a reused terminal also carries a command
    // detected from the present request.
    reply.command = detect_preview_command(directory, changed_paths, task_prompt);
    // Only the key decides about reuse. The folder of the existing terminal is not compared with
    // `directory`, and no second shell is launched for the same key.
    if (auto existing = take_terminal_by_workspace_key(terminals.snapshot_all_terminals(), key)) {
        reply.terminal = std::move(*existing);
        return reply;
    }
    auto shell = resolve_preview_shell();
    if (!shell) {
        log::warn("previews", "no preview shell (zsh or bash) could be resolved");
        return tl::unexpected(AGENT_UNAVAILABLE);
    }
    // Both ids are made before the launch request is filled, so a failure to create either one
    // leaves nothing to undo.
    auto terminal_id = new_uuid_v4();
    auto tab_id = new_uuid_v4();
    if (!terminal_id || !tab_id)
        return tl::unexpected(AGENT_OPERATION_FAILED);
    TerminalLaunchRequest launch;
    launch.terminal_id = terminal_id->hyphenated();
    // Later starts look the terminal up by this key and the stop commands remove it by the same
    // key, so it must be passed on unchanged.
    launch.workspace_key = std::string(key);
    launch.tab_id = tab_id->hyphenated();
    launch.name = std::string(name);
    // The kind and the profile id both name the shell that was resolved, which is "bash" after the
    // fallback.
    launch.kind = shell->first.kind;
    launch.profile_id = shell->first.kind;
    launch.program = std::move(shell->second.program);
    launch.arguments = std::move(shell->second.arguments);
    launch.environment = std::move(shell->second.environment);
    launch.working_directory = directory;
    launch.cols = PREVIEW_COLUMNS;
    launch.rows = PREVIEW_ROWS;
    auto started = terminals.start_terminal(launch);
    if (!started) {
        // The detailed reason goes to the log only; the caller receives the general error.
        log::warn("previews", std::string("the preview terminal did not start: ") + started.error().message);
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    reply.terminal = std::move(*started);
    return reply;
}

// Null when no broker runs, which both callers test. The shared pointer keeps the core alive for
// as long as the caller holds it, even if the broker is stopped meanwhile.
std::shared_ptr<BrokerCore> running_broker(const ApplicationState& state)
{
    return state.browser_broker().running_core();
}

// The page served through the broker under `owner`, or OPERATION_FAILED.
Result<std::string, CommandError> open_static_preview(const ApplicationState& state, const Uuid& owner,
                                                      const std::string& worktree, const std::string& page,
                                                      const CommandError& failure)
{
    auto broker = running_broker(state);
    if (!broker) {
        log::warn("previews", "a static preview needs the browser broker, which does not run");
        // The caller chooses the error, so agent and team runs report an agent error and threads
        // report a thread error for the same cause.
        return tl::unexpected(failure);
    }
    auto url = open_worktree_preview(*broker, owner, worktree, page);
    if (!url) {
        log::warn("previews", "the static preview was refused: " + std::string(broker_error_name(url.error())));
        return tl::unexpected(failure);
    }
    return std::move(*url);
}

// Without a running broker there is no page to withdraw, so this does nothing and reports no
// error.
void withdraw_static_preview(const ApplicationState& state, const Uuid& owner)
{
    if (auto broker = running_broker(state))
        stop_owner_preview(*broker, owner);
}

// A run in another status makes start_agent_run_preview reply with AGENT_INVALID_STATE before a
// terminal is opened.
bool is_previewable_run_status(AgentRunStatus status)
{
    return status == AgentRunStatus::hibernated || status == AgentRunStatus::completed ||
           status == AgentRunStatus::failed || status == AgentRunStatus::cancelled;
}

// Two kinds of failure are told apart: the outer result holds a storage error, while an empty
// optional inside it means that no such run exists and becomes AGENT_NOT_FOUND.
Result<TeamRun, CommandError> load_team_run_for_preview(Database& database, const std::string& run_id)
{
    auto run = lock_and_load_team_run(database, run_id);
    if (!run)
        return err_from_storage_error(run.error());
    if (!*run)
        return tl::unexpected(AGENT_NOT_FOUND);
    return std::move(**run);
}

// The reply with the run's static page when its worktree has one. A failure
// leaves the terminal running; the stop command removes it.
Result<PreviewTerminalReply, CommandError> reply_with_run_page(const ApplicationState& state, RunPreviewReply reply,
                                                               const std::string& worktree,
                                                               const StartAgentRunPreviewRequest& request)
{
    // A worktree without a static page is no failure: the reply then has the terminal and no URL.
    auto page = find_static_preview_root(worktree, request.changed_paths, request.task_prompt);
    if (!page)
        return preview_terminal_reply(reply);
    // The run's own id serves as the page's owner. The stop commands parse the same text, which is
    // how they withdraw this page.
    auto owner = parse_uuid(request.run_id);
    if (!owner)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    reply.url = TRY(open_static_preview(state, *owner, worktree, *page, AGENT_OPERATION_FAILED));
    return preview_terminal_reply(reply);
}

// Closes the run's preview terminals and withdraws its page.
void stop_run_preview(const ApplicationState& state, std::string_view key, const std::string& run_id, const Uuid& owner)
{
    // Prefix and id are joined exactly as in the start commands. The prefix keeps an agent run and
    // a team run apart even if their ids were equal.
    state.terminal_registry().remove_workspace_terminals(std::string(key) + run_id);
    withdraw_static_preview(state, owner);
}

// Treats a missing path and a blank one alike. Trimming serves the test only: the path is returned
// as stored, since spaces at its ends may belong to the folder's name.
std::optional<std::string> integration_worktree(const TeamRun& run)
{
    if (!run.integration_worktree_path || trim(*run.integration_worktree_path).empty())
        return std::nullopt;
    return *run.integration_worktree_path;
}

}  // namespace

// The kind and the name are starting values which resolve_preview_shell overwrites for each shell
// it tries; only the arguments carry through.
PreviewShellSpec preview_shell_spec() { return {"zsh", "zsh", {"-l", "-i"}}; }

PreviewTerminalReply preview_terminal_reply(const RunPreviewReply& reply)
{
    return {reply.command, terminal_reply(reply.terminal), reply.url};
}

Result<std::string, CommandError> parse_absolute_request_path(std::string_view text)
{
    // The text is checked before the file system is asked. A NUL would otherwise end the path
    // early in the system call, and a different folder would be looked up.
    if (text.empty() || text.size() > MAX_PREVIEW_PATH_BYTES || has_line_break_or_nul(text))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    std::error_code error;
    // Canonical form resolves links and "..", and fails when the path does not exist. The overload
    // with an error code is used so that this failure becomes a reply instead of an exception.
    auto resolved = fs::canonical(fs::path(std::string(text)), error);
    if (error || !fs::is_directory(resolved, error) || error)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    return resolved.string();
}

// Takes the list by value because the match is moved out of it; a caller passes a fresh snapshot
// or a copy. With several matches the first one wins.
std::optional<TerminalSnapshot> take_terminal_by_workspace_key(std::vector<TerminalSnapshot> snapshots,
                                                               std::string_view key)
{
    for (auto& snapshot : snapshots)
        if (snapshot.workspace_id == key)
            return std::move(snapshot);
    return std::nullopt;
}

Result<RunPreviewReply, CommandError> start_preview_terminal(TerminalRegistry& terminals, std::string_view key,
                                                             std::string_view directory,
                                                             const std::vector<std::string>& changed_paths,
                                                             std::string_view task_prompt, std::string_view name)
{
    // The keys built here fit easily: "agent-run-preview:" has 18 bytes and a hyphenated UUID 36,
    // which makes 54 of the 256 allowed.
    if (key.empty() || key.size() > MAX_PREVIEW_KEY_BYTES || has_line_break_or_nul(key))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // Adds to the general limits that each path stays below the folder. The limits come first, so
    // an empty path is refused before is_relative_inside could accept it.
    if (!is_valid_preview_input(changed_paths, task_prompt) ||
        !std::all_of(changed_paths.begin(), changed_paths.end(),
                     [](const std::string& path) { return is_relative_inside(path); }))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    if (has_line_break_or_nul(name))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto resolved = TRY(parse_absolute_request_path(directory));
    return open_preview_terminal(terminals, key, resolved, changed_paths, task_prompt, name);
}

// ---- agent runs ----

Result<PreviewTerminalReply, CommandError> start_agent_run_preview(ApplicationState& state,
                                                                   const StartAgentRunPreviewRequest& request)
{
    // The id is checked as a UUID before it reaches the database or becomes part of a terminal
    // key. The parsed value is not needed yet; reply_with_run_page parses it again for the owner.
    if (!parse_uuid(request.run_id) || !is_valid_preview_input(request.changed_paths, request.task_prompt))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto context = TRY(run_records::load_agent_run_context(state.database(), request.run_id));
    const auto& run = context.run;
    // All three conditions are needed: a cleaned run may still have its path on record, and a run
    // in an unsuitable status may already have a folder.
    if (run.cleaned_at || run.worktree_path.empty() || !is_previewable_run_status(run.status))
        return tl::unexpected(AGENT_INVALID_STATE);
    auto reply = TRY(start_preview_terminal(state.terminal_registry(),
                                            std::string(AGENT_RUN_PREVIEW_KEY) + request.run_id, run.worktree_path,
                                            request.changed_paths, request.task_prompt, "Preview terminal"));

    // The run as it is now: its worktree may have been cleaned meanwhile.
    auto reloaded = TRY(run_records::load_agent_run_context(state.database(), request.run_id));
    return reply_with_run_page(state, std::move(reply), reloaded.run.worktree_path, request);
}

Result<std::nullptr_t, CommandError> stop_agent_run_preview(ApplicationState& state, const PreviewRunIdRequest& request)
{
    auto owner = parse_uuid(request.run_id);
    if (!owner)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // Loaded only for its error: an unknown run is reported before a terminal is closed or a page
    // withdrawn.
    TRY(run_records::load_agent_run_context(state.database(), request.run_id));
    stop_run_preview(state, AGENT_RUN_PREVIEW_KEY, request.run_id, *owner);
    return nullptr;
}

// ---- team runs ----

Result<PreviewTerminalReply, CommandError> start_team_run_preview(ApplicationState& state,
                                                                  const StartAgentRunPreviewRequest& request)
{
    if (!parse_uuid(request.run_id) || !is_valid_preview_input(request.changed_paths, request.task_prompt))
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    auto run = TRY(load_team_run_for_preview(state.database(), request.run_id));
    auto worktree = integration_worktree(run);
    // The worktree is tested together with the status, which also makes the dereference below
    // valid.
    if ((run.status != TeamRunStatus::awaiting_review && run.status != TeamRunStatus::ready_to_apply) || !worktree)
        return tl::unexpected(AGENT_INVALID_STATE);
    // open_preview_terminal takes its folder as already resolved, so the check that
    // start_preview_terminal makes for agent runs is made here.
    auto resolved = TRY(parse_absolute_request_path(*worktree));
    // Team-run paths come from the integration's own diff: they only steer
    // detection, which never leaves the worktree.
    auto reply = TRY(open_preview_terminal(state.terminal_registry(),
                                           std::string(TEAM_RUN_PREVIEW_KEY) + request.run_id, resolved,
                                           request.changed_paths, request.task_prompt, "Team preview terminal"));

    // Read again because the record may have changed while the terminal was being opened. If the
    // worktree is gone from it, the reply is an error although the terminal is already there;
    // stop_team_run_preview closes it.
    auto reloaded = TRY(load_team_run_for_preview(state.database(), request.run_id));
    auto current = integration_worktree(reloaded);
    if (!current)
        return tl::unexpected(AGENT_INVALID_STATE);
    return reply_with_run_page(state, std::move(reply), *current, request);
}

Result<std::nullptr_t, CommandError> stop_team_run_preview(ApplicationState& state, const PreviewRunIdRequest& request)
{
    auto owner = parse_uuid(request.run_id);
    if (!owner)
        return tl::unexpected(AGENT_INVALID_ARGUMENT);
    // As for agent runs, the record is read only to refuse an unknown id; its status does not
    // matter, so a preview can be stopped in any state.
    TRY(load_team_run_for_preview(state.database(), request.run_id));
    stop_run_preview(state, TEAM_RUN_PREVIEW_KEY, request.run_id, *owner);
    return nullptr;
}

// ---- workspace threads ----

Result<PreviewTerminalReply, CommandError> start_workspace_thread_preview(
    ApplicationState& state, const StartWorkspaceThreadPreviewRequest& request)
{
    auto thread = TRY(load_requested_thread(state.database(), request.thread_id));
    auto worktree = std::string(trim(thread.worktree_path));
    if (worktree.empty())
        return tl::unexpected(THREAD_INVALID_STATE);
    const auto key = std::string(THREAD_PREVIEW_KEY) + thread.id;
    auto& terminals = state.terminal_registry();
    // Must be read before the start below, after which a terminal exists under the key in either
    // case.
    const bool existed = take_terminal_by_workspace_key(terminals.snapshot_all_terminals(), key).has_value();
    auto started = start_preview_terminal(terminals, key, thread.worktree_path, request.changed_paths,
                                          request.task_prompt, "Thread preview terminal");
    // Every failure of the start, including a refused path or prompt, reaches the caller as this
    // one error.
    if (!started)
        return tl::unexpected(THREAD_PREVIEW_FAILED);
    auto reply = std::move(*started);
    // Noted before the command may be cleared below. Otherwise a reused terminal in a worktree
    // with a development server would look as if no command had been found, and a static page
    // would be served.
    const bool found_command = reply.command.has_value();
    // A reused terminal is returned without a command suggestion; only a newly started one carries
    // it.
    if (existed)
        reply.command.reset();
    // A development server is the better preview; the static page is the
    // fallback for a worktree that has none.
    if (!found_command)
        if (auto page = find_static_preview_root(thread.worktree_path, request.changed_paths, request.task_prompt)) {
            // A thread's page is filed under an id that thread_preview_owner derives from the
            // thread id. The stop command calls the same function to find it again.
            auto owner = TRY(thread_preview_owner(thread.id));
            reply.url = TRY(open_static_preview(state, owner, thread.worktree_path, *page, THREAD_PREVIEW_FAILED));
        }
    return preview_terminal_reply(reply);
}

Result<std::nullptr_t, CommandError> stop_workspace_thread_preview(ApplicationState& state,
                                                                   const StopWorkspaceThreadPreviewRequest& request)
{
    TRY(load_requested_thread(state.database(), request.thread_id));
    // The terminals are removed before the owner is derived, so an error in that step leaves the
    // page but not the terminals.
    state.terminal_registry().remove_workspace_terminals(std::string(THREAD_PREVIEW_KEY) + request.thread_id);
    auto owner = TRY(thread_preview_owner(request.thread_id));
    withdraw_static_preview(state, owner);
    return nullptr;
}

}  // namespace qm
