/*
 * Starts, stops, restarts, resizes, writes to and reads terminals, using the registry, locks and
 * stores that the application hands in through TerminalServices. Stopping and restarting go
 * through change_terminal, which holds the workspace's runtime lock across both the change and the
 * snapshot sent back; starting a global terminal takes that lock itself. Writes and resizes take
 * no runtime lock. An output poll runs from get_terminal_output through wait_for_output to
 * terminal_output_reply, which can in turn restart a terminal whose agent failed to resume.
 * restart_terminal does not lock, so whoever calls it must already hold the lock.
 */
#include "terminals/commands.h"

#include "agents/agent_facts.h"

#include "common/folders.h"
#include "common/text.h"

#include "common/command_error.h"
#include "common/log.h"
#include "common/uuid.h"
#include "terminals/deflated_output.h"
#include "terminals/terminal_errors.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <tuple>

namespace qm {

namespace {

// Both limits are inclusive and count bytes, not characters: a cwd of 4096 bytes passes and one of
// 4097 is refused.
constexpr std::size_t MAX_CWD_BYTES = 4'096;
constexpr std::size_t MAX_PROFILE_ID_BYTES = 120;

struct GlobalProfileRow {
    std::string_view profile_id;
    GlobalTerminalProfile profile;
};

// The shells; the agents come from the agent table, each also under its
// program's name where that differs ("cursor-agent", "agy").
constexpr std::array<GlobalProfileRow, 6> GLOBAL_SHELL_PROFILES = {{
    {"powershell", {"powershell", "PowerShell"}},
    {"cmd", {"cmd", "Command Prompt"}},
    {"git-bash", {"git-bash", "Git Bash"}},
    {"wsl", {"wsl", "WSL"}},
    {"zsh", {"zsh", "zsh"}},
    {"bash", {"bash", "Bash"}},
}};

// The returned function keeps a reference to `services`, so it must not outlive them; the callers
// here pass it straight into a registry call.
TranscriptWriter transcript_writer(TerminalServices& services)
{
    return [&services](const TerminalSnapshot& snapshot) { services.write_terminal_transcript(snapshot); };
}

Result<boost::json::value, CommandError> fresh_desktop_snapshot(TerminalServices& services, DocumentForm form)
{
    // Whatever error the load gives is replaced by TERMINAL_OPERATION_FAILED, so a caller cannot
    // tell from it that the change before the snapshot had already taken effect.
    auto snapshot = services.load_desktop_snapshot(form);
    if (!snapshot)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return std::move(*snapshot);
}

// Saves the transcript of the terminal with this id, when there is one.
void save_transcript_of(TerminalServices& services, std::string_view terminal_id)
{
    auto& registry = services.terminal_registry();
    for (const auto& snapshot : registry.snapshot_all_terminals())
        if (snapshot.id == terminal_id)
            registry.save_terminal_transcript(snapshot, transcript_writer(services));
}

// Terminals that no stored workspace owns cannot be started again from a
// profile, so a restart of them can only fail.
bool is_workspace_key(std::string_view key)
{
    // A key such as "agent-run:7" or the global terminals' key gives false; any other key counts
    // as a stored workspace, without a check that the workspace exists.
    return key != GLOBAL_TERMINAL_KEY && !key.starts_with("agent-run:") && !key.starts_with("agent-run-preview:");
}

// The runtime lock of the terminal's workspace; of the global terminals'
// key when the terminal is unknown, which its operation then reports.
std::shared_ptr<void> lock_runtime_of(TerminalServices& services, std::string_view terminal_id)
{
    auto found = services.terminal_registry().get_terminal_snapshot(terminal_id);
    return services.lock_workspace_runtime(found ? std::string_view(found->workspace_id) : GLOBAL_TERMINAL_KEY);
}

// Checks the id, runs `change` under the runtime lock of the terminal's
// workspace and answers with a fresh desktop snapshot, all while the lock
// is held.
template <class Change>
Result<boost::json::value, CommandError> change_terminal(TerminalServices& services, std::string_view terminal_id,
                                                         Change change, DocumentForm form)
{
    if (!parse_uuid(terminal_id))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    // The holder must stay a named local: it keeps the lock until the snapshot has been made, so
    // the reply shows the state this change left and not that of a later one.
    auto runtime = lock_runtime_of(services, terminal_id);
    // `change` returns a Result of any type; only its error is used, and an error skips the
    // snapshot.
    if (auto changed = change(); !changed)
        return tl::unexpected(changed.error());
    return fresh_desktop_snapshot(services, form);
}

// The quick commands answer null whatever their operation returned.
template <class T>
Result<std::nullptr_t, CommandError> null_reply(const Result<T, CommandError>& result)
{
    if (!result)
        return tl::unexpected(result.error());
    return nullptr;
}

}  // namespace

std::optional<GlobalTerminalProfile> global_terminal_profile(std::string_view profile_id)
{
    for (const auto& row : GLOBAL_SHELL_PROFILES)
        if (row.profile_id == profile_id)
            return row.profile;
    // Agents are matched after the shells, so a shell's id wins over an equal agent id. An agent
    // with an empty profile name is not offered at all, and an unsupported one can be found by its
    // id but not by its program's name.
    for (auto kind : ALL_AGENT_KINDS) {
        const auto& names = agent_terminal_names(kind);
        const auto& adapter = agent_cli_adapter(kind);
        auto id = agent_kind_id(kind);
        bool program_alias = !is_unsupported_agent(kind) && profile_id == adapter.executable;
        // The kind returned is the agent's id even when the program's name was asked for, so both
        // spellings give terminals of the same kind.
        if (!names.profile_name.empty() && (profile_id == id || program_alias))
            return GlobalTerminalProfile{id, names.profile_name};
    }
    return std::nullopt;
}

// Everything that must come from the old session, and each check that can be made early, precedes
// discard_terminal: an unknown id, a missing profile or a missing size leaves the old terminal in
// place. From the discard on, an error returns with the old terminal already gone.
Result<TerminalSnapshot, CommandError> restart_terminal(TerminalServices& services, std::string_view terminal_id)
{
    if (!parse_uuid(terminal_id))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    auto& registry = services.terminal_registry();
    std::optional<TerminalSnapshot> found;
    for (auto& snapshot : registry.snapshot_all_terminals())
        if (snapshot.id == terminal_id)
            found = std::move(snapshot);
    if (!found)
        return tl::unexpected(TERMINAL_NOT_FOUND);
    registry.save_terminal_transcript(*found, transcript_writer(services));
    // This only locates the profile and hands back a builder; the launch itself is built further
    // down, once the old session has been discarded.
    auto build = services.locate_workspace_terminal(*found);
    if (!build)
        return tl::unexpected(build.error());
    // The size has to be read before the discard, since the registry is asked for it by the id
    // being discarded.
    auto size = registry.terminal_size(terminal_id);
    if (!size)
        return tl::unexpected(TERMINAL_NOT_FOUND);
    services.close_browser_session(terminal_id);
    registry.discard_terminal(terminal_id);
    auto launch = (*build)();
    if (!launch)
        return tl::unexpected(launch.error());
    // The old size replaces whatever the builder chose, so a pane of 120 by 40 gets its new
    // program at 120 by 40.
    launch->request.cols = size->first;
    launch->request.rows = size->second;
    // Binding comes before the start, so a launch that needs the browser broker is not started
    // when the broker refuses it.
    if (launch->bind_to_browser_broker &&
        !services.bind_terminal_to_browser_broker(terminal_id, launch->request.working_directory))
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    return services.start_terminal_with_session_discovery(launch->request);
}

Result<bool, CommandError> recover_failed_resume(TerminalServices& services, std::string_view terminal_id)
{
    // Takes the lock itself, unlike restart_terminal, and only then looks at the terminal. When
    // two readers see the same failed exit, the second finds the state the first left behind: a
    // terminal that is running again no longer counts as failed and is not restarted twice.
    auto runtime = lock_runtime_of(services, terminal_id);
    std::optional<TerminalSnapshot> found;
    for (auto& snapshot : services.terminal_registry().snapshot_all_terminals())
        if (snapshot.id == terminal_id)
            found = std::move(snapshot);
    if (!found || !is_workspace_key(found->workspace_id))
        return false;
    const auto& kind = found->kind;
    auto agent = agent_kind_from_id(kind);
    // An agent that exits before the user typed anything is left alone, unless its facts say that
    // its resume can fail without input.
    bool asked = found->has_user_input || (agent && agent_facts(*agent).terminal.resume.fails_without_input);
    // Exit code 0 and a missing exit code both count as no failure; code 1 with the status exited
    // does count.
    bool failed = found->exit_code && *found->exit_code != 0 && found->status == TerminalStatus::exited;
    if (!asked || !failed || !resumable_agent_name(kind) || !is_resume_failure_output(found->output))
        return false;
    auto restarted = restart_terminal(services, terminal_id);
    if (!restarted)
        return tl::unexpected(restarted.error());
    return true;
}

Result<std::nullptr_t, CommandError> write_terminal_command(TerminalServices& services,
                                                            const TerminalWriteRequest& request)
{
    if (!parse_uuid(request.terminal_id))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    return null_reply(services.terminal_registry().write_terminal_input(request.terminal_id, request.data));
}

Result<std::nullptr_t, CommandError> resize_terminal_command(TerminalServices& services,
                                                             const TerminalResizeRequest& request)
{
    if (!parse_uuid(request.terminal_id))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    return null_reply(services.terminal_registry().resize_terminal(request.terminal_id, request.cols, request.rows));
}

namespace {

bool valid_output_request(const TerminalOutputRequest& request)
{
    // An absent wait_ms counts as 0 and passes; a wait of exactly MAX_OUTPUT_WAIT_MS is still
    // allowed.
    return parse_uuid(request.terminal_id) && request.wait_ms.value_or(0) <= MAX_OUTPUT_WAIT_MS;
}

// Waits until the terminal has something to answer (a change that left
// nothing new, such as typed input or a resize, waits on) or the deadline has
// passed, then answers with an immediate read.
void wait_for_output(std::shared_ptr<TerminalServices> services, TerminalOutputRequest request,
                     std::chrono::steady_clock::time_point deadline,
                     app::Waiting<TerminalOutputRead, CommandError> waiting)
{
    // Copies of the services' pointer and the request go into the function, so it stays usable
    // after this call has returned.
    auto read_now = [services, request] { return terminal_output_reply(*services, request); };
    // The watch and the wait each need the other: the watch wakes the wait,
    // and the wait keeps the watch until it ends.
    struct Link {
        std::mutex mutex;
        std::shared_ptr<app::PendingWait> wait;
        // Records a change that arrives before `wait` is set, when there is nothing to wake yet;
        // without it that wake-up would be lost and the reader would sit until the deadline.
        bool changed = false;
    };
    auto link = std::make_shared<Link>();
    auto watch = services->terminal_registry().watch_terminal_output(request.terminal_id, request.offset, [link] {
        std::lock_guard lock(link->mutex);
        link->changed = true;
        if (link->wait)
            link->wait->wake();
    });
    // No watch means there is nothing to wait for, so the read happens at once. A passed deadline
    // or a stopping application also ends in a read rather than an error.
    if (!watch || std::chrono::steady_clock::now() >= deadline || waiting.stopping())
        return waiting.finish(read_now);
    // Runs on a wake-up or at the deadline. It drops the old watch and starts the round again,
    // which either answers or waits on with a new watch and the same deadline.
    auto pending = waiting.wait_until(deadline, [services, request, deadline, waiting, watch]() mutable {
        watch.reset();
        wait_for_output(services, request, deadline, waiting);
    });
    // Setting `wait` and testing `changed` under the mutex the watch also takes leaves two cases:
    // the watch ran first and the flag wakes the wait here, or it runs later and finds the wait
    // itself.
    std::lock_guard lock(link->mutex);
    link->wait = pending;
    if (link->changed)
        pending->wake();
}

}  // namespace

void get_terminal_output(std::shared_ptr<TerminalServices> services, TerminalOutputRequest request,
                         app::Waiting<TerminalOutputRead, CommandError> waiting)
{
    if (!valid_output_request(request))
        return waiting.answer(tl::unexpected(INVALID_TERMINAL_REQUEST));
    // The deadline is fixed once for all rounds: with a wait_ms of 300, a resize that wakes the
    // wait after 100 leaves 200, not a new 300.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.wait_ms.value_or(0));
    // The waiting is done by the deadline from here on, so the final read must not wait a second
    // time on its thread.
    request.wait_ms = 0;
    wait_for_output(std::move(services), std::move(request), deadline, std::move(waiting));
}

namespace {

// The read with its output deflated when the reader asked for that.
Result<TerminalOutputRead, CommandError> in_asked_form(TerminalOutputRead read, const TerminalOutputRequest& request)
{
    if (!request.deflated.value_or(false))
        return read;
    // Only `data` changes form; the offset and status stay as the registry gave them.
    auto deflated = deflated_base64(read.data);
    if (!deflated) {
        log::error("terminal output", "could not deflate " + std::to_string(read.data.size()) + " bytes");
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    }
    read.data = std::move(*deflated);
    return read;
}

}  // namespace

Result<TerminalOutputRead, CommandError> terminal_output_reply(TerminalServices& services,
                                                               const TerminalOutputRequest& request)
{
    if (!valid_output_request(request))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    auto wait_ms = request.wait_ms.value_or(0);
    auto& registry = services.terminal_registry();
    auto read = registry.read_terminal_output(request.terminal_id, request.offset, wait_ms);
    // Relies on the order of TerminalStatus: values before `exited` are answered as they are, the
    // rest go through the clean-up below.
    if (read.status < TerminalStatus::exited) {
        // A read from a cursor is a window's view reading along.
        if (request.offset)
            registry.note_output_follower(request.terminal_id, read.offset);
        return in_asked_form(std::move(read), request);
    }
    services.close_browser_session(request.terminal_id);
    if (read.status == TerminalStatus::unavailable)
        return in_asked_form(std::move(read), request);
    auto restarted = recover_failed_resume(services, request.terminal_id);
    if (!restarted)
        return tl::unexpected(restarted.error());
    // The reader's offset belonged to the output of the discarded session, so the new one is read
    // without a cursor and without waiting.
    if (*restarted)
        read = registry.read_terminal_output(request.terminal_id, std::nullopt, 0);
    return in_asked_form(std::move(read), request);
}

Result<boost::json::value, CommandError> stop_terminal_command(TerminalServices& services,
                                                               const TerminalIdRequest& request, DocumentForm form)
{
    const auto& id = request.terminal_id;
    return change_terminal(
        services, id,
        [&] {
            // The transcript is saved before the stop, while the terminal is still listed; an id
            // that is not listed saves nothing and is left for stop_terminal to report.
            save_transcript_of(services, id);
            services.close_browser_session(id);
            return services.terminal_registry().stop_terminal(id);
        },
        form);
}

Result<boost::json::value, CommandError> restart_terminal_command(TerminalServices& services,
                                                                  const TerminalIdRequest& request, DocumentForm form)
{
    return change_terminal(
        services, request.terminal_id, [&] { return restart_terminal(services, request.terminal_id); }, form);
}

Result<boost::json::value, CommandError> start_global_terminal(TerminalServices& services,
                                                               const GlobalTerminalRequest& request, DocumentForm form)
{
    // Held to the end of the function, so two starts cannot both replace the global terminals at
    // once and the snapshot shows this start's result.
    auto runtime = services.lock_workspace_runtime(GLOBAL_TERMINAL_KEY);
    if (request.cwd.size() > MAX_CWD_BYTES || has_nul_or_line_break(request.cwd))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    auto canonical = canonical_directory(request.cwd);
    if (!canonical || request.profile_id.empty() || request.profile_id.size() > MAX_PROFILE_ID_BYTES)
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    auto profile = global_terminal_profile(request.profile_id);
    if (!profile)
        return tl::unexpected(INVALID_TERMINAL_REQUEST);

    auto& registry = services.terminal_registry();
    // The new terminal takes the pane of the one it replaces, at its size.
    // Plain numbers (0: none) rather than an optional pair, which g++ 12
    // wrongly warns may be read uninitialised.
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    // Sizes must be read before the removal below. If several global terminals have a size, the
    // last one listed wins.
    for (const auto& snapshot : registry.snapshot_all_terminals())
        if (snapshot.workspace_id == GLOBAL_TERMINAL_KEY)
            if (auto size = registry.terminal_size(snapshot.id))
                std::tie(cols, rows) = *size;
    // The folder and profile have been checked by now, so a bad request leaves the running global
    // terminals untouched.
    registry.remove_workspace_terminals(GLOBAL_TERMINAL_KEY);
    auto terminal_id = new_uuid_v4();
    auto tab_id = new_uuid_v4();
    if (!terminal_id || !tab_id)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    ProfileLaunchInput input;
    input.terminal_id = terminal_id->hyphenated();
    input.workspace_key = std::string(GLOBAL_TERMINAL_KEY);
    input.tab_id = tab_id->hyphenated();
    input.name = std::string(profile->name);
    input.kind = std::string(profile->kind);
    // The program is looked up by the id as requested, which may be an agent's program name, while
    // `kind` above holds the agent's own id.
    input.command_name = request.profile_id;
    input.working_directory = canonical->string();
    auto launch = build_profile_launch(input, [&services](const ProfileCommandRequest& r) {
        return services.resolve_profile_command(r);
    });
    if (!launch)
        return tl::unexpected(launch.error());
    // With no earlier size both are 0 and the size set by build_profile_launch stands.
    if (cols > 0 && rows > 0) {
        launch->cols = cols;
        launch->rows = rows;
    }
    auto started = registry.start_terminal(*launch);
    if (!started)
        return tl::unexpected(started.error());
    return fresh_desktop_snapshot(services, form);
}

}  // namespace qm
