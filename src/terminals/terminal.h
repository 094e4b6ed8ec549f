#pragma once
// The terminal registry: every terminal session of the application (shells
// and agent programs in pseudo-terminals), keyed by terminal id, with their
// retained output, input bookkeeping and the operations that start, read,
// write, resize, stop and remove them.
//
// Locks: the registry's terminal-state lock is held only for lookups and
// field updates, never while writing to a pseudo-terminal, joining a thread
// or waiting for a session discovery; sessions are always ended after their
// entry has left the map. Every change wakes the change signal on which
// output reads long-poll.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm {

class ProcessJob;
class TerminalOutputTap;

enum class TerminalStatus : std::uint8_t {
    starting = 0,
    waiting_input = 1,
    running = 2,
    exited = 3,
    unavailable = 4,
};
BOOST_DESCRIBE_ENUM(TerminalStatus, starting, waiting_input, running, exited, unavailable)

template <>
struct EnumTraits<TerminalStatus> {
    static constexpr NameStyle style = NameStyle::kebab;
};

// "starting", "waiting-input", "running", "exited", "unavailable": the
// described names above.
std::string terminal_status_text(TerminalStatus status);

inline constexpr std::string_view GLOBAL_TERMINAL_KEY = "global-terminal";

// The grid sizes a terminal may have, for a start and a resize alike.
constexpr bool valid_terminal_size(std::uint16_t cols, std::uint16_t rows)
{
    return cols >= 2 && cols <= 500 && rows >= 1 && rows <= 200;
}

// The grid the page measured for the pane a terminal will be drawn in, sent
// with a request that may start it: a shell draws its first prompt for the
// width it starts with.
struct TerminalPaneSize {
    std::string terminal_id;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
BOOST_DESCRIBE_STRUCT(TerminalPaneSize, (), (terminal_id, cols, rows))

// UUID ids, sizes a terminal may have, and no more than a workspace's tabs
// hold terminals.
bool valid_pane_sizes(const std::vector<TerminalPaneSize>& sizes);

inline constexpr std::size_t RETAINED_OUTPUT_BYTES = 80'000;
// How far a program may write ahead of the window reading along, and so the
// most one read of it answers. Each read of a window costs a round trip of
// tens of milliseconds whatever it carries: were a window's reads held to the
// retained output, a flood would reach it at about a megabyte a second. The
// terminal keeps what its window has not read yet up to this bound (and only
// then: everyone else still sees the retained output).
inline constexpr std::size_t MAX_OUTPUT_READ_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t DESKTOP_OUTPUT_BYTES = 16'000;
inline constexpr std::size_t MAX_INPUT_BYTES = 65'536;
inline constexpr std::uint64_t MAX_OUTPUT_WAIT_MS = 15'000;
// How long after a window's last read of a terminal the terminal's reader
// holds new output back for it (see `note_output_follower`): a window that
// closed or stalled holds a program up no longer than this. A window busy
// drawing a flood on a loaded machine reads again only seconds later, and
// a shorter wait would cut a gap into what it shows.
inline constexpr std::chrono::milliseconds OUTPUT_FOLLOWER_PATIENCE{5000};

// What start_terminal accepts of a command line: callers that build long
// command lines (agent runs) check against the same numbers up front. The
// total counts each argument with its terminating NUL.
inline constexpr std::size_t MAX_TERMINAL_ARGUMENTS = 128;
inline constexpr std::size_t MAX_TERMINAL_ARGUMENT_BYTES = 20'000;
inline constexpr std::size_t MAX_TERMINAL_ARGUMENTS_TOTAL = 30'720;
inline constexpr std::size_t MAX_TERMINAL_ENVIRONMENT = 256;
inline constexpr std::size_t MAX_TERMINAL_ENVIRONMENT_NAME = 256;
inline constexpr std::size_t MAX_TERMINAL_ENVIRONMENT_VALUE = 32'768;

// Everything a terminal is started from; copied whole into its entry.
struct TerminalLaunchRequest {
    std::string terminal_id;
    // A workspace id, "global-terminal", "agent-run:" + id or
    // "agent-run-preview:" + id.
    std::string workspace_key;
    std::string tab_id;
    std::string name;
    std::string kind;
    std::string profile_id;
    std::string program;
    std::vector<std::string> arguments;
    std::string working_directory;
    // Shown before the program's own output (a saved transcript).
    std::string initial_output;
    std::optional<std::string> effort;
    std::optional<std::string> model;
    std::optional<std::string> permission_mode;
    std::optional<std::string> agent_session_id;
    // Files that the launch prepared; kept alive until the entry is discarded.
    std::shared_ptr<void> file_guard;
    std::map<std::string, std::string> environment;
    std::uint16_t cols = 80;
    std::uint16_t rows = 30;
    bool has_user_input = false;
    // true: the user chose the name; false: automatic; none: decide from it.
    std::optional<bool> name_is_custom;
    // Receives every byte of the session's output from its start, for a
    // consumer that must not lose any; closed when the session ends.
    std::shared_ptr<TerminalOutputTap> output_tap;
};

// The reported state of one terminal.
struct TerminalSnapshot {
    std::string id;
    std::string workspace_id;
    std::string tab_id;
    std::string profile_id;
    std::string kind;
    std::string name;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> permission_mode;
    TerminalStatus status = TerminalStatus::starting;
    std::optional<std::uint32_t> pid;
    std::optional<std::int32_t> exit_code;
    std::string output;
    std::optional<std::string> agent_session_id;
    bool codex_update_available = false;
    bool has_user_input = false;
};

// One read of a terminal's output; `offset` is the next cursor.
struct TerminalOutputRead {
    std::string data;
    std::uint64_t offset = 0;
    // `data` is the whole retained buffer rather than a continuation.
    bool reset = false;
    std::optional<std::string> name;
    std::optional<std::uint16_t> cols;
    std::optional<std::uint16_t> rows;
    std::optional<std::int32_t> exit_code;
    std::optional<std::uint32_t> pid;
    TerminalStatus status = TerminalStatus::exited;
};
BOOST_DESCRIBE_STRUCT(TerminalOutputRead, (), (cols, data, exit_code, name, offset, pid, reset, rows, status))

// One agent-session discovery worker, shared between the worker and the
// operations that must wait for it before a terminal closes.
class PendingSessionDiscovery {
public:
    void mark_done();
    void wait_done();
    bool done() const;
    // The callers blocked in wait_done.
    std::size_t waiting() const;
    // The worker records itself so that it never waits for itself.
    void set_worker(std::thread::id worker);
    std::optional<std::thread::id> worker() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_ = false;
    std::size_t waiting_ = 0;
    mutable std::mutex worker_mutex_;
    std::optional<std::thread::id> worker_;
};

// Writes the transcript row of one terminal (the transcript store's part).
using TranscriptWriter = std::function<void(const TerminalSnapshot&)>;
// Closes the browser session bound to a terminal id; empty when the browser
// broker does not run.
using BrowserSessionCloser = std::function<void(std::string_view terminal_id)>;

// true when `name` is one of the kind's agent display names, alone or
// followed by one space and ASCII digits ("Claude Code 2").
bool is_default_agent_name(std::string_view kind, std::string_view name);

// 1 to 256 bytes, each an ASCII letter, digit, "-", "_", "." or ":".
bool is_valid_agent_session_id(std::string_view id);

namespace detail {
struct TerminalRegistryCore;
}

// A handle: copies share one registry. Releasing the last handle shuts every
// session down.
class TerminalRegistry {
public:
    // `follower_patience`: see note_output_follower.
    explicit TerminalRegistry(std::chrono::milliseconds follower_patience = OUTPUT_FOLLOWER_PATIENCE);

    // ---- reading the registry ----
    // Every entry in id order with its whole output.
    std::vector<TerminalSnapshot> snapshot_all_terminals() const;
    // Every entry in id order; the last 16,000 bytes of output for agent-run
    // terminals, none for the others.
    std::vector<TerminalSnapshot> snapshot_terminals_for_desktop() const;
    // Sorted, distinct workspace keys of live terminals, without the global
    // terminal and agent runs.
    std::vector<std::string> running_terminal_workspace_ids() const;
    // Sorted workspace keys that the user paused and has not started since.
    std::vector<std::string> paused_workspace_ids() const;
    // Marks a workspace as paused by the user, or no longer so.
    void mark_workspace_paused(std::string_view workspace_key, bool paused);
    Result<TerminalSnapshot, CommandError> get_terminal_snapshot(std::string_view terminal_id) const;
    // The current size, or none when the terminal is not there.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> terminal_size(std::string_view terminal_id) const;
    // The size last set by `resize_terminal` or `remember_pane_sizes` for this
    // id, also after its session was discarded; none when it was never given.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> shown_size(std::string_view terminal_id) const;
    // The process jobs of at most `limit` sessions, in id order (resource
    // sampling lists their members without holding the registry).
    std::vector<std::shared_ptr<ProcessJob>> terminal_jobs(std::size_t limit) const;

    // ---- starting ----
    // Validates, replaces a terminal of the same id, spawns the session with
    // its reader and waiter threads; the new terminal's snapshot.
    Result<TerminalSnapshot, CommandError> start_terminal(const TerminalLaunchRequest& request);

    // ---- input and output ----
    // true when the data went to a live session; false when there is no such
    // terminal, it has ended, or it has no writer.
    Result<bool, CommandError> write_terminal_input(std::string_view terminal_id, std::string_view data);
    Result<void, CommandError> resize_terminal(std::string_view terminal_id, std::uint16_t cols, std::uint16_t rows);
    // The page's measure of the panes of terminals it is about to start
    // (checked by `valid_pane_sizes`): each that has no live session starts
    // at its pane's size. A live one keeps its own until the page resizes it.
    void remember_pane_sizes(const std::vector<TerminalPaneSize>& sizes);
    // The user named the terminal: it keeps `name` from now on, whatever is
    // typed or whatever title the program sets. Nothing when there is none.
    void rename_terminal(std::string_view terminal_id, const std::string& name);
    // Output from `cursor` on, waiting up to `wait_ms` (at most 15,000) for
    // something new. Never fails; an unknown id reads as exited.
    // The state of a terminal's output without its text: `offset` is the end
    // of what it has written. An unknown id reads as exited.
    TerminalOutputRead peek_terminal_output(std::string_view terminal_id) const;
    TerminalOutputRead read_terminal_output(std::string_view terminal_id, std::optional<std::uint64_t> cursor,
                                            std::uint64_t wait_ms) const;
    // A window reads along and has read the output up to `offset`. Until
    // OUTPUT_FOLLOWER_PATIENCE after this, the terminal's reader takes no
    // more from the program than it can keep without trimming what that
    // window has not read yet: a flood of output waits for the window, as a
    // program waits for any terminal that has not drawn its output yet,
    // instead of being cut to the retained tail between two reads.
    void note_output_follower(std::string_view terminal_id, std::uint64_t offset);
    // For a long poll that holds no thread: none when a read from `cursor`
    // would answer now (there is output, the cursor is stale, the terminal
    // has ended or is gone); otherwise a watch that calls `changed` once, on
    // the thread that makes the next change to the registry. The watch ends
    // when the handle is released.
    std::shared_ptr<void> watch_terminal_output(std::string_view terminal_id, std::optional<std::uint64_t> cursor,
                                                std::function<void()> changed) const;

    // `listener` is called on the changing thread, with no lock of the
    // registry held, after every change of what the desktop snapshot shows
    // of the terminals: one started, ended, left or was renamed (output is
    // not such a change). Replaces the listener set before.
    void on_shown_change(std::function<void()> listener);

    // ---- ending ----
    // Removes and ends one terminal; nothing when there is none.
    void discard_terminal(std::string_view terminal_id);
    // Ends one terminal. The global terminal is removed; any other stays as
    // exited so that its output remains readable.
    Result<void, CommandError> stop_terminal(std::string_view terminal_id);
    void remove_workspace_terminals(std::string_view workspace_key);
    // Hands the freshest snapshot of the terminal (after its discovery) to
    // `writer`; the outcome is not reported.
    void save_terminal_transcript(const TerminalSnapshot& snapshot, const TranscriptWriter& writer);
    void save_workspace_transcripts(std::string_view workspace_key, const TranscriptWriter& writer);
    // Saves transcripts, closes browser sessions (when `close_browser` is
    // set), removes the terminals.
    void close_workspace_terminals(std::string_view workspace_key, const TranscriptWriter& writer,
                                   const BrowserSessionCloser& close_browser);
    // At exit: waits for discoveries, then ends every session.
    void shutdown_all_terminals();

    // ---- agent-session discovery ----
    // Adds (or replaces) the pending discovery of a terminal.
    std::shared_ptr<PendingSessionDiscovery> register_session_discovery(std::string_view terminal_id,
                                                                        std::string agent_kind,
                                                                        std::string working_directory);
    // Waits until the terminal's pending discovery is done (at once when the
    // caller is that discovery's worker).
    void wait_for_session_discovery(std::string_view terminal_id) const;
    // Sets the agent session id found by a discovery when the entry is still
    // the session `instance_id` and has none yet; hands the snapshot that
    // includes it to `writer` under the registry lock (so the writer must
    // neither throw nor use the registry).
    bool record_discovered_session(std::string_view terminal_id, std::string_view instance_id,
                                   std::string_view agent_session_id, const TranscriptWriter& writer);
    // The instance id of the terminal's current session.
    std::optional<std::string> terminal_instance_id(std::string_view terminal_id) const;

    // The shared core, for the terminal modules and their tests.
    detail::TerminalRegistryCore& core() const { return *core_; }

private:
    friend struct detail::TerminalRegistryCore;
    static void shutdown_core(detail::TerminalRegistryCore& core);

    std::shared_ptr<detail::TerminalRegistryCore> core_;
};

}  // namespace qm
