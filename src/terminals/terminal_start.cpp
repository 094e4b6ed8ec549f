// Starting a terminal: the launch request's checks, the child's environment,
// the pseudo-terminal session with its reader and waiter threads.

#include "agents/agent_kind.h"
#include "common/text.h"

#include "common/command_error.h"
#include "common/log.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "terminals/output_tap.h"
#include "terminals/terminal_entry.h"
#include "terminals/terminal_errors.h"
#include "terminals/unicode_text.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>

namespace qm {

namespace {

using detail::TerminalEntry;

// Checks a launch request, starts its program on a pseudo-terminal and registers the running
// session, which two threads then follow. The reader thread moves output into the entry's buffer
// and works out the shown status, while the waiter thread collects the exit code and ends leftover
// processes. Both find the entry under the registry lock by terminal id plus instance id, so a
// thread whose session was replaced finds nothing and leaves. In these two threads a session
// becomes exited only when the output has ended and the child has ended, and whichever thread
// comes second sets it. The entry must be in the registry before either thread starts.
constexpr std::size_t MAX_WORKSPACE_KEY = 160;
constexpr std::size_t MAX_NAME = 120;
constexpr std::size_t MAX_KIND = 32;
constexpr std::size_t MAX_PROFILE_ID = 120;
constexpr std::size_t MAX_ARGUMENTS = MAX_TERMINAL_ARGUMENTS;
constexpr std::size_t MAX_ARGUMENT = MAX_TERMINAL_ARGUMENT_BYTES;
constexpr std::size_t MAX_ARGUMENTS_TOTAL = MAX_TERMINAL_ARGUMENTS_TOTAL;
constexpr std::size_t MAX_ENVIRONMENT = MAX_TERMINAL_ENVIRONMENT;
constexpr std::size_t MAX_ENVIRONMENT_NAME = MAX_TERMINAL_ENVIRONMENT_NAME;
constexpr std::size_t MAX_ENVIRONMENT_VALUE = MAX_TERMINAL_ENVIRONMENT_VALUE;
constexpr std::size_t MAX_EFFORT = 32;
constexpr std::size_t MAX_MODEL = 400;
// Distance between the first output offsets of two sessions started in turn: 4294967296 bytes.
// Offsets of one session stay apart from those of the next until it has written 4 GiB.
constexpr std::uint64_t SESSION_OFFSET_RANGE = std::uint64_t{1} << 32;

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// `name` is `base`, or `base` followed by one space and ASCII digits.
bool is_numbered_name(std::string_view name, std::string_view base)
{
    if (!name.starts_with(base))
        return false;
    auto rest = name.substr(base.size());
    if (rest.empty())
        return true;
    // With the base "PowerShell", the name "PowerShell 2" leaves " 2" and goes on to the digit
    // check. "PowerShell " leaves a single character and "PowerShell2" has no space, so both are
    // refused.
    if (rest.size() < 2 || rest.front() != ' ')
        return false;
    for (char c : rest.substr(1))
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Empty text passes here, so a caller that needs a value has to test for emptiness itself.
bool is_identifier_text(std::string_view text)
{
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

bool is_valid_model(std::string_view model)
{
    // The length counts bytes. Characters such as slashes, colons and dots pass, since model names
    // may hold them.
    return !model.empty() && model.size() <= MAX_MODEL && !has_nul(model) && !contains_white_space(model);
}

bool is_existing_directory(const std::string& path)
{
    // The overload with an error code returns false for a missing or unreadable path, where the
    // other one would throw.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool is_valid_launch(const TerminalLaunchRequest& r)
{
    // All size limits below count bytes, not characters, and the first failed check ends the
    // validation without telling which one it was.
    if (!parse_uuid(r.terminal_id) || !parse_uuid(r.tab_id))
        return false;
    if (is_blank(r.workspace_key) || r.workspace_key.size() > MAX_WORKSPACE_KEY)
        return false;
    if (is_blank(r.name) || r.name.size() > MAX_NAME)
        return false;
    if (is_blank(r.kind) || r.kind.size() > MAX_KIND)
        return false;
    if (is_blank(r.profile_id) || r.profile_id.size() > MAX_PROFILE_ID)
        return false;
    if (is_blank(r.program) || has_nul_or_line_break(r.program))
        return false;
    if (r.arguments.size() > MAX_ARGUMENTS)
        return false;
    std::size_t total = 0;
    for (const auto& argument : r.arguments) {
        if (argument.size() > MAX_ARGUMENT || has_nul(argument))
            return false;
        // The extra byte stands for the NUL that ends each argument when it is handed to the
        // program, so empty arguments use up the total too: three of them count as 3.
        total += argument.size() + 1;
    }
    if (total > MAX_ARGUMENTS_TOTAL)
        return false;
    if (r.environment.size() > MAX_ENVIRONMENT)
        return false;
    for (const auto& [name, value] : r.environment) {
        // The environment is passed on as NAME=value strings, so an equals sign inside a name
        // would move the split to the wrong place. Values may contain equals signs and line
        // breaks; only a NUL, which would cut them short, is refused.
        if (name.empty() || name.size() > MAX_ENVIRONMENT_NAME || name.find('=') != std::string::npos ||
            has_nul_or_line_break(name))
            return false;
        if (value.size() > MAX_ENVIRONMENT_VALUE || has_nul(value))
            return false;
    }
    // A relative path would depend on the application's own current directory, so only absolute
    // ones are accepted.
    if (r.working_directory.empty() || r.working_directory.front() != '/' ||
        !is_existing_directory(r.working_directory))
        return false;
    // For this and the next three optional fields, absence is fine, but a value that is present
    // must pass its check. An empty effort is therefore refused, not read as absent.
    if (r.effort && (r.effort->empty() || r.effort->size() > MAX_EFFORT || !is_identifier_text(*r.effort)))
        return false;
    if (r.model && !is_valid_model(*r.model))
        return false;
    if (r.permission_mode && *r.permission_mode != "standard" && *r.permission_mode != "yolo")
        return false;
    if (r.agent_session_id && !is_valid_agent_session_id(*r.agent_session_id))
        return false;
    return valid_terminal_size(r.cols, r.rows);
}

std::string login_shell()
{
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::array<char, 4096> buffer{};
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. An
    // entry that does not fit the 4096 bytes gives an error and leads to /bin/sh. The returned
    // string is a copy, which is needed because pw_shell points into the local buffer.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_shell &&
        found->pw_shell[0] == '/' && ::access(found->pw_shell, X_OK) == 0)
        return found->pw_shell;
    return "/bin/sh";
}

// The application's environment, SHELL added when missing, NO_COLOR gone for
// true-colour terminals, then the request's variables.
std::map<std::string, std::string> child_environment(const TerminalLaunchRequest& request)
{
    auto environment = pty::process_environment();
    if (!environment.contains("SHELL"))
        environment["SHELL"] = login_shell();
    // Only the request's own COLORTERM counts, not an inherited one. The removal comes before the
    // request's variables are applied, so a request that sets NO_COLOR itself still gets it.
    auto colour = request.environment.find("COLORTERM");
    if (colour != request.environment.end() && colour->second == "truecolor")
        environment.erase("NO_COLOR");
    for (const auto& [name, value] : request.environment)
        environment[name] = value;
    return environment;
}

// An explicit flag decides by itself. Without one the name is judged by its form: for the kind
// "powershell", "PowerShell 3" is automatic and "Build" is not.
bool is_automatic_name(const TerminalLaunchRequest& request)
{
    if (request.name_is_custom)
        return !*request.name_is_custom;
    return is_default_agent_name(request.kind, request.name) ||
           (request.kind == "powershell" && is_numbered_name(request.name, "PowerShell"));
}

void decide_tracking(TerminalEntry& entry)
{
    // Reads entry.launch, which must be filled in before this call. A custom name locks the name
    // and leaves the tracker unset; an automatic one always gets titles and may get the tracker as
    // well.
    const auto& launch = entry.launch;
    if (!is_automatic_name(launch)) {
        entry.name_locked = true;
        if (launch.kind == "codex" || launch.kind == "powershell")
            entry.titles.emplace();
        return;
    }
    entry.titles.emplace();
    // A name flagged as automatic need not be a default one. If such a launch already has user
    // input and is called, say, "Fix login", the tracker stays off; with a default agent name it
    // is set up in spite of the input.
    bool tracking_off = launch.kind == "powershell" ||
                        (launch.has_user_input && !is_default_agent_name(launch.kind, launch.name));
    if (!tracking_off)
        entry.tracker.emplace();
}

detail::TerminalEntry* find_session(detail::TerminalState& state, std::string_view id, std::string_view instance)
{
    // The returned pointer may be used only while the caller holds the state lock, as another
    // thread can erase or replace the entry once it is released. Comparing the instance id tells a
    // restarted terminal from the earlier one with the same terminal id.
    auto found = state.terminals.find(id);
    if (found == state.terminals.end() || found->second->instance_id != instance)
        return nullptr;
    return found->second.get();
}

}  // namespace

bool is_valid_agent_session_id(std::string_view id)
{
    if (id.empty() || id.size() > 256)
        return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':'))
            return false;
    return true;
}

bool is_default_agent_name(std::string_view kind, std::string_view name)
{
    auto agent = agent_kind_from_id(kind);
    if (!agent)
        return false;
    const auto& names = agent_terminal_names(*agent);
    // Empty names are skipped here and below because an empty base would make is_numbered_name
    // accept "" and " 2" as default names.
    if (!names.profile_name.empty() && is_numbered_name(name, names.profile_name))
        return true;
    for (auto other : names.other_names)
        if (!other.empty() && is_numbered_name(name, other))
            return true;
    return false;
}

namespace detail {

void wait_for_terminal_exit(std::weak_ptr<TerminalRegistryCore> core, std::string terminal_id, std::string instance_id,
                            std::shared_ptr<pty::PtyChild> child)
{
    std::optional<std::int32_t> code;
    // The child's process descriptor becomes readable when it ends; without
    // one (an old kernel) the blocking wait does the same.
    std::optional<pty::ExitStatus> status;
    // The thread holds only a weak reference to the registry while it waits, so a program that
    // runs for days does not keep the registry alive.
    if (auto ended = open_pidfd(static_cast<pid_t>(child->pid()))) {
        (void)wait_until_readable(ended.get(), -1);
        // Once the descriptor is readable the child has ended, so this collects it without
        // blocking. If nothing can be collected, status stays empty and the entry is marked as
        // exited without a code.
        if (auto exited = child->try_wait())
            status = *exited;
    } else if (auto waited = child->wait()) {
        status = *waited;
    }
    // The status code is unsigned and the stored one signed. A value above 2147483647 is stored as
    // 2147483647 instead of turning negative.
    if (status)
        code = static_cast<std::int32_t>(
            std::min<std::uint32_t>(status->code, std::numeric_limits<std::int32_t>::max()));
    auto shared = core.lock();
    if (!shared)
        return;
    // Files written into the working directory for this program are put
    // back before the session reads as exited: whoever waits for that (a
    // run's monitor, then a reply that starts the agent again in the same
    // folder) finds them settled.
    std::shared_ptr<void> file_guard;
    {
        auto state = shared->lock_state();
        if (auto* entry = find_session(*state, terminal_id, instance_id))
            file_guard = std::move(entry->launch.file_guard);
    }
    // Released after the lock is gone, so that file work does not hold up other users of the
    // registry. The guard acts here if this was its last owner.
    file_guard.reset();
    // These outlive the locked block on purpose: the writer and the master are destroyed when the
    // function returns, with the lock released and the job already swept.
    std::shared_ptr<pty::PtyWriter> writer;
    std::unique_ptr<pty::PtyMaster> master;
    std::shared_ptr<ProcessJob> job;
    {
        auto state = shared->lock_state();
        // Looked up again because the lock was free while the guard was released, and the session
        // may have been replaced in that time.
        if (auto* entry = find_session(*state, terminal_id, instance_id)) {
            entry->child_exited = true;
            entry->exit_code = code;
            entry->pid.reset();
            writer = std::move(entry->writer);
            entry->killer.reset();
            job = entry->job;
            master = std::move(entry->master);
            // If the reader is still draining output, the status is left alone and the reader sets
            // it when it finishes. Nobody then sees an exited session whose last output is yet to
            // come.
            if (entry->reader_finished)
                entry->status = TerminalStatus::exited;
        }
    }
    // Whatever the program left in its group ends with it; the sweep reads
    // /proc, so the registry is not held meanwhile.
    if (job)
        (void)terminate_process_job(*job);
    shared->notify_shown_change();
}

namespace {

// Waits while appending `incoming` bytes would take the output that the
// window reading along has not read yet past MAX_OUTPUT_READ_BYTES, for at
// most the registry's follower patience after its last read. The program
// meanwhile finds the terminal full and waits. Sets how much the entry keeps
// (what that window has not read yet, while it reads along); false when the
// session is gone.
bool wait_for_follower(TerminalRegistryCore& core, std::string_view terminal_id, std::string_view instance_id,
                       std::size_t incoming)
{
    for (;;) {
        // Taken before the state is examined, so that a change arriving between the check and the
        // wait still ends the wait and is not missed.
        auto seen = core.change.generation();
        std::chrono::steady_clock::time_point until;
        {
            auto state = core.lock_state();
            auto* entry = find_session(*state, terminal_id, instance_id);
            if (!entry)
                return false;
            const auto& follower = entry->follower;
            auto end = entry->output.end_offset() + incoming;
            bool room = !follower || end <= follower->offset + MAX_OUTPUT_READ_BYTES;
            // Without a follower, until stays at the clock's zero point, so patient is false, and
            // room is true. A follower that stops reading delays the program only until its last
            // read plus the patience.
            until = follower ? follower->read_at + core.follower_patience : until;
            bool patient = std::chrono::steady_clock::now() < until;
            if (room || !patient) {
                entry->output_held = false;
                // The follower is read only when patient is true, which implies that there is one.
                // With its offset at 1000 and the new end at 5000, 4000 bytes are unread; the
                // clamp raises that to RETAINED_OUTPUT_BYTES if it is less and caps it at
                // MAX_OUTPUT_READ_BYTES.
                auto unread = patient && end > follower->offset ? end - follower->offset : 0;
                entry->retained_bytes = std::clamp<std::uint64_t>(unread, RETAINED_OUTPUT_BYTES, MAX_OUTPUT_READ_BYTES);
                return true;
            }
            entry->output_held = true;
        }
        // Ends on a change or at the deadline. The loop then looks everything up afresh, including
        // whether the session still exists.
        core.change.wait_until(seen, until);
    }
}

}  // namespace

void pump_terminal_output(std::weak_ptr<TerminalRegistryCore> core, std::string terminal_id, std::string instance_id,
                          std::unique_ptr<pty::PtyReader> reader)
{
    std::array<char, 8192> buffer;
    Utf8ChunkDecoder decoder;
    std::string text;
    for (;;) {
        // Blocks without holding the lock or a strong reference to the registry. A size of 0 is
        // taken as the end of the output.
        auto size = reader->read(buffer);
        if (size == 0)
            break;
        text.clear();
        // The decoder keeps an incomplete character at the end of a read for the next one, so text
        // can be empty even though bytes arrived.
        decoder.decode(std::string_view(buffer.data(), size), text);
        auto shared = core.lock();
        if (!shared)
            return;
        // Must run before the lock below is taken, since it takes and releases that lock itself.
        // The decoded size is what counts, as it is what gets appended: one invalid byte becomes
        // three bytes of U+FFFD.
        if (!wait_for_follower(*shared, terminal_id, instance_id, text.size()))
            return;
        // The status is shown beside the terminal (starting, running, waiting
        // for input), and so is the name a program's title gives it, so a
        // change of either raises the revision; output alone does not.
        bool shown_changed = false;
        {
            auto state = shared->lock_state();
            auto* entry = find_session(*state, terminal_id, instance_id);
            if (!entry)
                return;
            shown_changed = append_terminal_output(*entry, text);
            // Relies on exited coming after the live states in the enum, so that late output does
            // not bring an exited session back.
            if (entry->status < TerminalStatus::exited) {
                // The mark is an offset in the whole stream and is turned into an index into the
                // kept text. With a base of 5000 and a mark of 5200 the scan starts at 200; once
                // the base has moved to 6000 it starts at 0.
                auto mark = entry->input_mark > entry->output.base_offset()
                                ? entry->input_mark - entry->output.base_offset()
                                : 0;
                auto output = entry->output.text();
                // The min matters because substr throws when its start lies beyond the end of the
                // text.
                auto status = scan_prompt(output.substr(std::min<std::uint64_t>(mark, output.size())));
                // Compared before the assignment below, which would otherwise hide the difference.
                shown_changed = shown_changed || status != entry->status;
                entry->status = status;
            }
        }
        if (shown_changed)
            shared->notify_shown_change();
        else
            shared->change.notify();
    }
    auto shared = core.lock();
    if (!shared)
        return;
    std::shared_ptr<pty::PtyWriter> writer;
    {
        auto state = shared->lock_state();
        auto* entry = find_session(*state, terminal_id, instance_id);
        if (!entry)
            return;
        text.clear();
        // A character cut off by the end of the stream comes out as one U+FFFD, and must be
        // appended before the reader counts as finished.
        decoder.flush(text);
        if (!text.empty())
            append_terminal_output(*entry, text);
        entry->reader_finished = true;
        if (entry->launch.output_tap)
            entry->launch.output_tap->close();
        // The counterpart of the waiter's check: if the child has not ended yet, the waiter finds
        // reader_finished set and finishes the session. The writer is moved out so that it is
        // destroyed after the lock is released.
        if (entry->child_exited) {
            entry->status = TerminalStatus::exited;
            entry->pid.reset();
            writer = std::move(entry->writer);
            entry->killer.reset();
        }
    }
    shared->notify_shown_change();
}

}  // namespace detail

namespace {

// Starts a session thread and stores its handle in the entry, or undoes the
// session when the thread cannot start.
template <class Body>
Result<void, CommandError> start_session_thread(const std::shared_ptr<detail::TerminalRegistryCore>& core,
                                                const std::string& id, const std::string& instance, const char* name,
                                                std::optional<NamedThread> TerminalEntry::*slot, Body body)
{
    auto thread = NamedThread::start(name, std::move(body));
    if (!thread) {
        detail::EntryPtr removed;
        {
            auto state = core->lock_state();
            auto found = state->terminals.find(id);
            // The instance check keeps a failed start from removing a newer session under the same
            // id. The entry is only taken out under the lock; ending it happens afterwards.
            if (found != state->terminals.end() && found->second->instance_id == instance) {
                removed = std::move(found->second);
                state->terminals.erase(found);
            }
        }
        if (removed)
            detail::terminate_terminal_session(*removed);
        core->notify_shown_change();
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    }
    // The thread is already running and its session may be gone, in which case the handle is not
    // stored. As thread is declared before state, the lock is released before such a handle is
    // destroyed.
    auto state = core->lock_state();
    if (auto* entry = find_session(*state, id, instance))
        entry->*slot = std::move(*thread);
    return {};
}

Result<void, CommandError> spawn_pty_session(const std::shared_ptr<detail::TerminalRegistryCore>& core,
                                             const TerminalLaunchRequest& request)
{
    // PtySize takes the rows first, the reverse of the order used in valid_terminal_size.
    auto pair = pty::open_pty(pty::PtySize{request.rows, request.cols});
    if (!pair) {
        log::error("terminal start", "no pseudo-terminal: " + pair.error().message);
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    }
    // Every process the terminal starts inherits the job's mark, so that
    // stopping it also ends what left its process group.
    auto mark = new_process_job_mark();
    if (!mark)
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    auto environment = child_environment(request);
    // Set after the request's variables were merged in, so that a variable of the same name cannot
    // replace the mark.
    environment[std::string(PROCESS_JOB_MARK)] = *mark;
    pty::CommandSpec spec{request.program, request.arguments, std::move(environment), request.working_directory};
    auto spawned = pty::spawn_command(*pair, spec);
    if (!spawned) {
        // The program and folder, never the environment or the arguments.
        log::error("terminal start", "cannot start " + request.program + " in " + request.working_directory + ": " +
                                         spawned.error().message);
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    }
    auto child = std::make_shared<pty::PtyChild>(std::move(*spawned));
    // For failures between the spawn and the registration, when no entry or thread looks after the
    // child yet. Waiting after the kill reaps it, so no zombie stays behind.
    auto abandon = [&child]() -> Result<void, CommandError> {
        (void)child->kill();
        (void)child->wait();
        return tl::unexpected(TERMINAL_OPERATION_FAILED);
    };
    auto job = std::make_shared<ProcessJob>();
    auto instance_id = new_uuid_v4();
    if (!attach_process_job(*job, child->pid(), std::move(*mark)) || !instance_id)
        return abandon();
    // Both ends are taken from the master before it moves into the entry below.
    auto reader = pair->master->try_clone_reader();
    auto writer = pair->master->take_writer();
    if (!reader || !writer)
        return abandon();

    auto entry = std::make_unique<TerminalEntry>();
    entry->launch = request;
    // The initial output goes into the output buffer further down, so the entry does not keep a
    // second copy.
    entry->launch.initial_output.clear();
    decide_tracking(*entry);
    entry->pid = child->pid();
    entry->instance_id = instance_id->hyphenated();
    entry->has_user_input = request.has_user_input;
    entry->cols = request.cols;
    entry->rows = request.rows;
    entry->writer = std::move(*writer);
    entry->master = std::move(pair->master);
    entry->killer = child->clone_killer();
    entry->job = job;
    // Fetched now because the reader itself moves into its thread, and the entry needs a way to
    // cancel a blocked read.
    entry->reader_cancel = (*reader)->cancel_handle();
    const std::string id = request.terminal_id;
    const std::string instance = entry->instance_id;

    detail::EntryPtr replaced;
    {
        auto state = core->lock_state();
        // This session takes the current epoch as its base and the next gets one range more: a
        // base of 0 is followed by 4294967296. When the addition would pass the largest 64-bit
        // value, the epoch starts again at 0.
        auto base = state->epoch;
        state->epoch = state->epoch >= std::numeric_limits<std::uint64_t>::max() - SESSION_OFFSET_RANGE + 1
                           ? 0
                           : state->epoch + SESSION_OFFSET_RANGE;
        entry->output = OutputBuffer(base, request.initial_output);
        // Placed behind the initial output, so that old text is not scanned for a prompt.
        entry->input_mark = entry->output.end_offset();
        auto& slot = state->terminals[id];
        // For a new id the slot has just been created empty and replaced stays null. An old
        // session is ended after the lock is released.
        replaced = std::move(slot);
        slot = std::move(entry);
    }
    if (replaced)
        detail::terminate_terminal_session(*replaced);

    std::weak_ptr<detail::TerminalRegistryCore> weak = core;
    auto started = start_session_thread(core, id, instance, "qm-term-reader", &TerminalEntry::reader_thread,
                                        [weak, id, instance, reader = std::move(*reader)]() mutable {
                                            detail::pump_terminal_output(weak, id, instance, std::move(reader));
                                        });
    if (!started) {
        (void)child->wait();
        return started;
    }
    auto waiter = start_session_thread(core, id, instance, "qm-term-waiter", &TerminalEntry::waiter_thread,
                                       [weak, id, instance, child] {
                                           detail::wait_for_terminal_exit(weak, id, instance, child);
                                       });
    if (!waiter) {
        // The session is gone and its group killed; reap the child here as
        // no waiter will.
        (void)child->wait();
        return waiter;
    }
    core->notify_shown_change();
    return {};
}

}  // namespace

Result<TerminalSnapshot, CommandError> TerminalRegistry::start_terminal(const TerminalLaunchRequest& request)
{
    if (!is_valid_launch(request))
        return tl::unexpected(INVALID_TERMINAL_REQUEST);
    // Comes after the validation, so an invalid request leaves a running terminal with this id
    // alone. A later spawn failure does not bring the discarded one back.
    discard_terminal(request.terminal_id);
    if (auto spawned = spawn_pty_session(core_, request); !spawned)
        return tl::unexpected(spawned.error());
    return get_terminal_snapshot(request.terminal_id);
}

}  // namespace qm
