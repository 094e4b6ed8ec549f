#pragma once
// The monitor of one agent run: the only back-end reader of the run's
// terminal. It stores the raw output and the canonical events made from it,
// answers the terminal's cursor-position query, keeps the run's needs-input
// flag, records attention changes and finished tool calls on the history
// timeline, and when the agent ends finishes the run, rolls its task up,
// records the outcome and removes the terminal.

#include "run_output/run_updates.h"
#include "run_records/lifecycle_batch.h"
#include "terminals/output_tap.h"
#include "terminals/terminal.h"
#include "timeline/timeline_recording.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class Database;

// What the monitor takes from the run life cycle, which owns the run rows
// and their waiters.
class RunMonitorHost {
public:
    virtual ~RunMonitorHost() = default;
    virtual Database& database() const = 0;
    virtual TerminalRegistry& terminals() const = 0;
    // The timeline references of the run; none when its task cannot be read.
    virtual std::optional<EventRefs> run_event_refs(const std::string& task_id, const std::string& run_id) const = 0;
    // The guarded end of a run; failures are the host's to log.
    virtual void finish_run(const std::string& run_id, AgentRunStatus status,
                            std::optional<std::int64_t> exit_code) const = 0;
    // Wakes whoever waits for a run to change.
    virtual void run_changed() const = 0;
    // Tells the windows what the monitor stored or changed; must not wait.
    virtual void publish_run_update(AgentRunUpdate /*update*/) const {}
};

struct RunMonitorInput {
    std::string run_id;
    std::string task_id;
    // The image the launch placed in the worktree; deleted at the end.
    std::optional<std::filesystem::path> design_context;
    // The tap of the run's terminal, attached when the terminal started, so
    // that the monitor sees every byte however far it falls behind.
    std::shared_ptr<TerminalOutputTap> output_tap;
    // The session the run's terminal started as. The monitor's thread may
    // start while a stop has the terminal out of the registry; without it the
    // monitor takes the session the terminal has when it starts.
    std::optional<std::string> instance_id;
};

// How long one read waits for new output.
inline constexpr std::uint64_t RUN_MONITOR_WAIT_MS = 1'000;
// When the monitor has fallen behind, the output waiting in the tap is taken
// in batches of up to this many bytes. Raw text is stored in chunks of up
// to this many bytes (so within RUN_OUTPUT_CHUNK_BYTES with the held line)
// unless a single read is larger.
inline constexpr std::size_t RUN_MONITOR_BATCH_BYTES = 192 * 1024;
// Reads are stored together (in transactions of a bounded size, see
// run_read_parts) at the latest this long after the first of them, or once
// they fill more than this many chunks: one commit per read costs more than
// storing its rows when an agent prints fast, and a watched run's newest
// events are shown only once stored.
inline constexpr std::chrono::milliseconds RUN_MONITOR_GROUP_COMMIT{25};
inline constexpr std::size_t RUN_MONITOR_CHUNKS_PER_COMMIT = 8;
// Hand-overs that may wait for the store thread while the monitor parses
// on; a further one waits for room.
inline constexpr std::size_t RUN_MONITOR_STORES_WAITING = 2;
// An unfinished last line of raw output waits this long in bytes for its
// rest, so that a credential split between two reads is still recognised.
inline constexpr std::size_t RUN_OUTPUT_HELD_LINE_BYTES = 4'096;
// Tool summaries longer than this stay off the timeline.
inline constexpr std::size_t TIMELINE_TOOL_SUMMARY_BYTES = 160;

// The work of a monitor on one run's output, apart from reading the
// terminal: the thread body drives it, and benchmarks feed it recorded
// output. Made at the start of monitoring (it resolves the run's timeline
// references and agent kind then).
class AgentRunMonitor {
public:
    AgentRunMonitor(const RunMonitorHost& host, RunMonitorInput input);
    ~AgentRunMonitor();
    AgentRunMonitor(const AgentRunMonitor&) = delete;
    AgentRunMonitor& operator=(const AgentRunMonitor&) = delete;

    // The output of one read: the cursor query is answered, the raw text, its
    // events and its finished tool calls join what waits to be stored, and a
    // change of attention is stored at once (after what waits).
    void process_output(std::string_view data);
    // A read that brought nothing new: what waits and the held unfinished
    // line are stored.
    void output_quiet();
    // Stores what waits (the raw text, the events and the tool calls of the
    // reads since the last flush), and returns once it and
    // everything handed over before is stored. The monitor's end and its
    // destruction flush too.
    void flush();
    // Hands what waits to the monitor's store thread and returns at once:
    // the next reads are parsed while it is stored, in order.
    void store_due();
    // When what waits is due to be stored; none when nothing waits.
    std::optional<std::chrono::steady_clock::time_point> flush_deadline() const;
    // Output the tap had to drop: logged, and noted on the run as a system
    // chunk of its raw output.
    void note_lost_output(std::uint64_t bytes);
    void apply_terminal_status(TerminalStatus status);
    // After the terminal ended: the last events, the run's end, its task's
    // roll-up, the outcome on the timeline and the terminal's removal.
    void finish(bool ended_by_exit, std::optional<std::int32_t> exit_code);

    bool needs_input() const;
    // A newer session of the run (a resumed run) has replaced the terminal
    // this monitor started on; that session has a monitor of its own.
    bool replaced() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The thread body. Returns early, leaving the run as it is, when `stop` is
// raised (the application is closing) or a newer session of the run has
// replaced its terminal (that session has a monitor of its own).
void monitor_agent_run(const RunMonitorHost& host, const RunMonitorInput& input, const std::atomic<bool>& stop);

// Deletes one file, ignoring every error.
void remove_file_quietly(const std::filesystem::path& path);

}  // namespace qm
