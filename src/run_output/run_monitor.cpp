#include "run_output/run_monitor.h"

#include "common/file_stream.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/serial_worker.h"
#include "common/text_characters.h"
#include "common/time.h"
#include "run_events/change_paths.h"
#include "run_events/claude_parser.h"
#include "run_events/claude_stream_secrets.h"
#include "run_events/output_framing.h"
#include "run_events/tool_activity.h"
#include "run_output/run_output_store.h"
#include "run_review/run_context.h"
#include "run_review/run_review.h"
#include "storage/database.h"

#include <boost/json/array.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <system_error>
#include <vector>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CURSOR_QUERY = "\x1b[6n";
constexpr std::string_view CURSOR_ANSWER = "\x1b[1;1R";
// Programs that ask for the cursor position often first ask what the
// terminal is (the primary device attributes, with or without its 0) and
// give up without an answer; the answer is a VT100 with advanced video.
constexpr std::string_view DEVICE_QUERY = "\x1b[c";
constexpr std::string_view DEVICE_QUERY_ZERO = "\x1b[0c";
constexpr std::string_view DEVICE_ANSWER = "\x1b[?1;2c";
constexpr const char* SOURCE = "orchestrator";

// What an event says about the run's attention: true needs input, false
// input resolved, none no effect.
std::optional<bool> attention_of(CanonicalEventKind kind)
{
    switch (kind) {
    case CanonicalEventKind::approval_requested:
    case CanonicalEventKind::question_requested: return true;
    case CanonicalEventKind::assistant_message:
    case CanonicalEventKind::assistant_delta:
    case CanonicalEventKind::tool_started:
    case CanonicalEventKind::tool_progress:
    case CanonicalEventKind::tool_result:
    case CanonicalEventKind::file_change:
    case CanonicalEventKind::approval_resolved:
    case CanonicalEventKind::question_resolved:
    case CanonicalEventKind::turn_completed:
    case CanonicalEventKind::turn_failed: return false;
    default: return std::nullopt;
    }
}

// The bytes at the end of `text` that begin a UTF-8 character whose rest is
// missing.
std::size_t unfinished_char_bytes(std::string_view text)
{
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        if (is_utf8_continuation(text[text.size() - back]))
            continue;
        auto byte = static_cast<unsigned char>(text[text.size() - back]);
        std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? back : 0;
    }
    return 0;
}

std::optional<AgentRun> load_run(Database& database, const std::string& run_id)
{
    auto guard = lock_storage(database);
    if (!guard)
        return std::nullopt;
    auto run = load_agent_run(**guard, run_id);
    if (!run) {
        qm::log::warnf("agent run {} not readable: {}", run_id, run.error().debug_string());
        return std::nullopt;
    }
    return std::move(*run);
}

// Files larger than this keep the counts their event gave.
constexpr std::uintmax_t MAX_COUNTED_FILE_BYTES = 8 * 1024 * 1024;

// The lines of a file the agent created, read from the worktree; none for a
// path outside it or a file that cannot be read.
std::optional<std::int64_t> worktree_file_lines(const fs::path& worktree, std::string_view path)
{
    std::error_code error;
    auto root = fs::weakly_canonical(worktree, error);
    if (error)
        return std::nullopt;
    auto file = fs::weakly_canonical(fs::path(path).is_absolute() ? fs::path(path) : root / path, error);
    if (error)
        return std::nullopt;
    auto relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || !fs::is_regular_file(file, error))
        return std::nullopt;
    auto size = fs::file_size(file, error);
    if (error || size > MAX_COUNTED_FILE_BYTES)
        return std::nullopt;
    InputFileStream in(file);
    std::string text(size, '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size)))
        return std::nullopt;
    return count_text_lines(text);
}

// Codex names the files it created without a diff, so their lines are
// counted from the worktree, as a Write's content is counted.
void count_created_file_lines(std::vector<CanonicalEvent>& events, const fs::path& worktree)
{
    for (auto& event : events) {
        if (event.kind != CanonicalEventKind::file_change)
            continue;
        auto* item = event.payload.if_contains("item");
        auto* changes = item && item->is_object() ? item->get_object().if_contains("changes") : nullptr;
        if (!changes || !changes->is_array())
            continue;
        for (auto& change : changes->get_array()) {
            auto* entry = change.if_object();
            if (!entry || entry->contains("diff"))
                continue;
            auto* kind = entry->if_contains("kind");
            auto* path = entry->if_contains("path");
            if (!kind || *kind != "add" || !path || !path->is_string())
                continue;
            if (auto lines = worktree_file_lines(worktree, path->get_string())) {
                (*entry)["additions"] = *lines;
                (*entry)["deletions"] = 0;
            }
        }
    }
}

// The worktree as the run stored it and as it resolves: an agent may write
// to either.
std::vector<std::string> worktree_roots(const fs::path& worktree)
{
    std::vector<std::string> roots{worktree.string()};
    std::error_code error;
    auto resolved = fs::weakly_canonical(worktree, error);
    if (!error && resolved != worktree)
        roots.push_back(resolved.string());
    return roots;
}

// Counts created files' lines and names changed files inside the worktree.
void complete_file_changes(std::vector<CanonicalEvent>& events, const fs::path& worktree,
                           const std::vector<std::string>& roots)
{
    count_created_file_lines(events, worktree);
    for (auto& event : events)
        if (event.kind == CanonicalEventKind::file_change)
            make_change_paths_worktree_relative(event.payload, roots);
}

}  // namespace

void remove_file_quietly(const fs::path& path)
{
    std::error_code error;
    fs::remove(path, error);
}

class AgentRunMonitor::Impl {
public:
    Impl(const RunMonitorHost& host, RunMonitorInput input)
        : host_(host), database_(host.database()), input_(std::move(input)),
          refs_(host.run_event_refs(input_.task_id, input_.run_id)), stream_(AgentKind::opencode),
          instance_(input_.instance_id ? input_.instance_id : host.terminals().terminal_instance_id(input_.run_id))
    {
        if (auto run = load_run(database_, input_.run_id)) {
            stream_ = ProviderStreamState(run->agent);
            if (!run->worktree_path.empty()) {
                worktree_ = run->worktree_path;
                worktree_roots_ = worktree_roots(*worktree_);
            }
            // A window showing the run learns that it is being followed.
            host.publish_run_update(
                AgentRunUpdate{input_.run_id, input_.task_id, run->status, run->needs_input, StoredRunRead{}});
        }
    }

    bool needs_input() const { return needs_input_; }

    // A newer session under the same id (a resumed run) belongs to its own
    // monitor.
    bool replaced() const
    {
        auto current = host_.terminals().terminal_instance_id(input_.run_id);
        return current && current != instance_;
    }

    const RunMonitorHost& host_;
    Database& database_;
    const RunMonitorInput input_;
    std::optional<EventRefs> refs_;
    ProviderStreamState stream_;
    std::optional<std::string> instance_;
    ToolActivityTracker tools_;
    std::optional<fs::path> worktree_;
    std::vector<std::string> worktree_roots_;
    bool needs_input_ = false;
    std::optional<bool> decision_;
    // The last bytes of the previous read, so that a query split between two
    // reads is still answered.
    std::string query_tail_;
    // The unfinished last line of raw output, not stored yet.
    std::string held_raw_;
    // Raw output is redacted as one text, not read by read: a private key's
    // lines may come in two reads, and a model's streamed pieces in two
    // lines.
    SecretStream raw_secrets_;
    ClaudeStreamSecrets raw_claude_secrets_;
    // What the reads since the last flush brought, stored together.
    struct Pending {
        // Each within RUN_MONITOR_BATCH_BYTES unless a single read is larger.
        std::vector<RunOutputText> raw;
        std::vector<CanonicalEvent> events;
        std::vector<TimelineEventDraft> tools;
        std::optional<std::chrono::steady_clock::time_point> since;
        bool empty() const { return raw.empty() && events.empty() && tools.empty(); }
    };
    Pending pending_;
    // Raw output whose store failed, not yet noted on the run; touched by
    // the store thread, and by others only after it has drained.
    std::uint64_t unstored_bytes_ = 0;
    bool unstored_for_want_of_space_ = false;
    // Stores what the reads brought, in order, while the next reads are
    // parsed; last, so that it ends before the members its stores use.
    SerialWorker store_thread_{"qm-run-store", RUN_MONITOR_STORES_WAITING};

    ~Impl() { flush(); }

    void answer_cursor_query(std::string_view data)
    {
        if (data.empty())
            return;
        std::string scanned = query_tail_;
        scanned.append(data);
        // Each answered once per read.
        std::string answer;
        if (scanned.find(DEVICE_QUERY) != std::string::npos || scanned.find(DEVICE_QUERY_ZERO) != std::string::npos)
            answer.append(DEVICE_ANSWER);
        if (scanned.find(CURSOR_QUERY) != std::string::npos)
            answer.append(CURSOR_ANSWER);
        if (!answer.empty())
            (void)host_.terminals().write_terminal_input(input_.run_id, answer);
        auto keep = std::min<std::size_t>(scanned.size(), CURSOR_QUERY.size() - 1);
        query_tail_ = scanned.substr(scanned.size() - keep);
        // A device query that fits in the tail has been answered already.
        if (query_tail_.find(DEVICE_QUERY) != std::string::npos)
            query_tail_.clear();
    }

    std::string take_held_raw() { return std::exchange(held_raw_, {}); }

    // The raw text to store now: complete lines, and an unfinished line only
    // once it has grown past the bound (never splitting a character).
    std::string raw_to_store(std::string_view data)
    {
        std::string text = take_held_raw();
        text.append(data);
        auto newline = text.rfind('\n');
        std::size_t cut = newline == std::string::npos ? 0 : newline + 1;
        if (text.size() - cut > RUN_OUTPUT_HELD_LINE_BYTES)
            cut = text.size() - unfinished_char_bytes(text);
        held_raw_ = text.substr(cut);
        text.resize(cut);
        return text;
    }

    std::string redacted_raw(std::string raw)
    {
        if (provider_parser_for(stream_.agent) == AgentOutputParser::claude)
            raw = redact_claude_stream_lines(raw, raw_claude_secrets_);
        return raw_secrets_.redact(raw);
    }

    // Adds a read's raw text and events to what waits to be stored. Raw text
    // that would not fit the last chunk begins the next; a full set of
    // chunks is stored at once.
    void add_read(std::string raw, std::vector<CanonicalEvent> events)
    {
        if (!raw.empty())
            raw = redacted_raw(std::move(raw));
        if (!raw.empty()) {
            auto& chunks = pending_.raw;
            if (chunks.empty() || chunks.back().text.size() + raw.size() > RUN_MONITOR_BATCH_BYTES)
                chunks.push_back({RunOutputStream::stdout, std::move(raw), now_rfc3339()});
            else
                chunks.back().text += raw;
        }
        std::move(events.begin(), events.end(), std::back_inserter(pending_.events));
        if (!pending_.empty() && !pending_.since)
            pending_.since = std::chrono::steady_clock::now();
        if (pending_.raw.size() > RUN_MONITOR_CHUNKS_PER_COMMIT)
            store_pending();
    }

    // Hands what waits to the store thread, behind what it stores already,
    // and returns at once.
    void store_pending()
    {
        if (pending_.empty()) {
            pending_.since.reset();
            return;
        }
        store_thread_.post([this, pending = std::exchange(pending_, {})]() mutable { store(std::move(pending)); });
    }

    // Stores what waits and returns once everything handed over is stored:
    // what the caller writes next comes after it.
    void flush()
    {
        store_pending();
        store_thread_.drain();
    }

    // Stores one hand-over: the raw chunks, the events and the finished tool
    // calls on the timeline (best effort: their failure keeps the rest), in
    // parts of one transaction each (see run_read_parts), the store lock let
    // go between them so that a page's reading takes its turn in between.
    void store(Pending pending)
    {
        // Output that found no room is noted where it went missing, as soon
        // as the store takes writes again.
        note_unstored_output();
        std::uint64_t bytes = 0;
        for (const auto& text : pending.raw)
            bytes += text.text.size();
        auto read = prepare_run_read(input_.run_id, std::move(pending.raw), std::move(pending.events));
        if (!read) {
            qm::log::warnf("output of agent run {} not stored: {}", input_.run_id, read.error().debug_string());
            return;
        }
        std::vector<TimelineRow> tools;
        if (refs_)
            tools = prepare_timeline_events(database_, *refs_, SOURCE, std::move(pending.tools));
        auto parts = run_read_parts(std::move(*read));
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!store_part(std::move(parts[i]), i + 1 == parts.size() ? std::move(tools) : std::vector<TimelineRow>{},
                            bytes)) {
                unstored_bytes_ += bytes;
                return;
            }
        }
    }

    // One part in one transaction, then shown; false when it was not stored.
    // `bytes` counts the raw output not stored yet: this part's goes once it is.
    bool store_part(PreparedRunRead part, std::vector<TimelineRow> tools, std::uint64_t& bytes)
    {
        std::uint64_t part_bytes = 0;
        for (const auto& chunk : part.chunks)
            part_bytes += chunk.text.size();
        std::optional<AgentRunUpdate> update;
        {
            auto guard = lock_storage(database_);
            if (!guard) {
                qm::log::warnf("output of agent run {} not stored: {}", input_.run_id, guard.error().debug_string());
                return false;
            }
            auto stored = with_transaction(**guard, [&](Connection& connection) -> Result<void, StorageError> {
                auto rows = TRY(store_run_read(connection, std::move(part)));
                // The state the rows were stored in, read in the same transaction;
                // a run that cannot be read is not announced, and its rows stay.
                if (auto run = load_agent_run(connection, input_.run_id); run && *run)
                    update = AgentRunUpdate{input_.run_id, input_.task_id, (*run)->status, (*run)->needs_input,
                                            std::move(rows)};
                if (tools.empty())
                    return {};
                TRY(connection.execute("SAVEPOINT monitor_timeline"));
                if (auto rows = store_timeline_rows(connection, std::move(tools)); !rows) {
                    qm::log::warnf("timeline events of agent run {} not recorded: {}", input_.run_id,
                                   rows.error().debug_string());
                    TRY(connection.execute("ROLLBACK TO monitor_timeline"));
                }
                return connection.execute("RELEASE monitor_timeline");
            });
            if (!stored) {
                qm::log::warnf("output of agent run {} not stored: {}", input_.run_id, stored.error().debug_string());
                unstored_for_want_of_space_ = unstored_for_want_of_space_ || stored.error().disk_full();
                return false;
            }
        }
        bytes -= std::min(bytes, part_bytes);
        if (update)
            host_.publish_run_update(std::move(*update));
        return true;
    }

    // Runs on the store thread, or once it has drained.
    void note_unstored_output()
    {
        if (unstored_bytes_ == 0)
            return;
        auto why = unstored_for_want_of_space_ ? "no space was left on the disk that holds Quillmarrow's data"
                                               : "the store refused them";
        if (record_loss(fmt::format("[{} bytes of this run's output were lost: they could not be stored, {}]\n",
                                    unstored_bytes_, why))) {
            unstored_bytes_ = 0;
            unstored_for_want_of_space_ = false;
        }
    }

    // Stores a system chunk that says what output the run lost, and shows it;
    // false when it could not be stored (the log keeps why).
    bool record_loss(const std::string& note)
    {
        auto stored = append_run_output(database_, input_.run_id, RunOutputStream::system, note);
        if (!stored) {
            qm::log::warnf("loss note of agent run {} not stored: {}", input_.run_id, stored.error().debug_string());
            return false;
        }
        if (auto run = load_run(database_, input_.run_id))
            host_.publish_run_update(AgentRunUpdate{input_.run_id, input_.task_id, run->status, run->needs_input,
                                                    StoredRunRead{{std::move(*stored)}, {}}});
        return true;
    }

    // Tells the windows of the run's state as stored now, without rows.
    void publish_state()
    {
        if (auto run = load_run(database_, input_.run_id))
            host_.publish_run_update(
                AgentRunUpdate{input_.run_id, input_.task_id, run->status, run->needs_input, StoredRunRead{}});
    }

    void record(const std::string& type, const std::string& summary, TimelinePayloadEntries entries)
    {
        if (refs_)
            record_timeline_event_entries(database_, *refs_, type, SOURCE, summary, std::move(entries));
    }

    void write_needs_input(bool value, bool with_event)
    {
        // The events that changed the flag are stored first.
        flush();
        if (auto written = set_run_needs_input(database_, input_.run_id, value); !written)
            qm::log::warnf("attention of agent run {} not stored: {}", input_.run_id, written.error().debug_string());
        if (with_event) {
            if (value)
                record("agent.run.needs-input", "Agent needs input", {{"status", "needs-input"}});
            else
                record("agent.run.input-resolved", "Agent input resolved", {{"status", "running"}});
        }
        needs_input_ = value;
        publish_state();
    }

    void process(std::string_view data)
    {
        answer_cursor_query(data);
        auto occurred_at = now_rfc3339();
        auto events = feed_provider_output(stream_, data, input_.run_id, occurred_at);
        if (worktree_)
            complete_file_changes(events, *worktree_, worktree_roots_);
        std::optional<bool> decision;
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if ((decision = attention_of(it->kind)))
                break;
        add_read(raw_to_store(data), std::move(events));
        if (refs_)
            note_tool_activity(data);
        if (decision)
            decision_ = decision;
        if (decision_ && *decision_ != needs_input_)
            write_needs_input(*decision_, true);
    }

    // The finished tool calls of one read, for the timeline.
    void note_tool_activity(std::string_view data)
    {
        auto& drafts = pending_.tools;
        for (auto& activity : summarize_tool_activity_chunk(tools_, data)) {
            if (activity.summary.size() > TIMELINE_TOOL_SUMMARY_BYTES)
                continue;
            TimelinePayloadEntries entries;
            entries.emplace_back("status", activity.failed ? "failed" : "completed");
            entries.emplace_back("tool", activity.tool);
            if (activity.file_path)
                entries.emplace_back("filePath", *activity.file_path);
            if (activity.command)
                entries.emplace_back("command", *activity.command);
            drafts.push_back(
                {std::string(tool_activity_timeline_type(activity)), std::move(activity.summary), std::move(entries)});
        }
        if (!pending_.empty() && !pending_.since)
            pending_.since = std::chrono::steady_clock::now();
    }

    void apply_status(TerminalStatus status)
    {
        if (status == TerminalStatus::waiting_input && !needs_input_ && decision_ != false)
            write_needs_input(true, true);
        else if (status == TerminalStatus::running && needs_input_ && !decision_)
            write_needs_input(false, false);
    }

    void finish(bool ended_by_exit, std::optional<std::int32_t> exit_code)
    {
        auto& terminals = host_.terminals();
        const auto& run_id = input_.run_id;
        if (input_.design_context)
            remove_file_quietly(*input_.design_context);
        auto events = finish_provider_output(stream_, run_id, now_rfc3339());
        if (worktree_)
            complete_file_changes(events, *worktree_, worktree_roots_);
        add_read(take_held_raw(), std::move(events));
        flush();
        // The last chance to say what the store could not take.
        note_unstored_output();
        if (needs_input_)
            write_needs_input(false, false);

        auto before = load_run(database_, run_id);
        bool ended_elsewhere = before && (before->status == AgentRunStatus::hibernated ||
                                          before->status == AgentRunStatus::cancelled);
        if (!ended_elsewhere) {
            bool completed = ended_by_exit && exit_code == 0 && !tools_.failed && !stream_.failed;
            std::optional<std::int64_t> code;
            if (exit_code)
                code = *exit_code;
            host_.finish_run(run_id, completed ? AgentRunStatus::completed : AgentRunStatus::failed, code);
        }
        if (auto rolled = refresh_task_status(database_, input_.task_id); !rolled)
            qm::log::warnf("task {} not rolled up: {}", input_.task_id, rolled.error().debug_string());

        auto after = load_run(database_, run_id);
        if (refs_ && after)
            record_outcome(*after);
        if (after && after->status == AgentRunStatus::completed && refs_)
            record_file_changes(*after);
        if (terminals.terminal_instance_id(run_id) == instance_)
            terminals.discard_terminal(run_id);
        if (after)
            host_.publish_run_update(
                AgentRunUpdate{run_id, input_.task_id, after->status, after->needs_input, StoredRunRead{}});
        host_.run_changed();
    }

    void record_outcome(const AgentRun& run)
    {
        std::string type = "agent.run.finished";
        std::string summary = "Agent run finished";
        switch (run.status) {
        case AgentRunStatus::hibernated: type = "agent.run.hibernated", summary = "Agent run hibernated"; break;
        case AgentRunStatus::completed: type = "agent.run.completed", summary = "Agent run completed"; break;
        case AgentRunStatus::failed: type = "agent.run.failed", summary = "Agent run failed"; break;
        case AgentRunStatus::cancelled: type = "agent.run.cancelled", summary = "Agent run cancelled"; break;
        default: break;
        }
        TimelinePayloadEntries entries;
        entries.emplace_back("status", record::enum_name(run.status));
        entries.emplace_back("exitCode", run.exit_code ? boost::json::value(*run.exit_code) : boost::json::value());
        record(type, summary, std::move(entries));
    }

    void record_file_changes(const AgentRun& run)
    {
        auto review = build_run_review(run);
        if (!review || review->files.empty())
            return;
        boost::json::array files;
        for (const auto& file : review->files) {
            boost::json::object entry;
            entry["path"] = file.path;
            entry["status"] = file.status;
            entry["additions"] = file.additions ? boost::json::value(*file.additions) : boost::json::value();
            entry["deletions"] = file.deletions ? boost::json::value(*file.deletions) : boost::json::value();
            entry["binary"] = file.binary;
            files.push_back(std::move(entry));
        }
        TimelinePayloadEntries entries;
        entries.emplace_back("files", std::move(files));
        entries.emplace_back("fileCount", static_cast<std::int64_t>(review->files.size()));
        entries.emplace_back("totalAdditions", review->total_additions);
        entries.emplace_back("totalDeletions", review->total_deletions);
        record("filesystem.changed", "Agent produced file changes", std::move(entries));
    }
};

AgentRunMonitor::AgentRunMonitor(const RunMonitorHost& host, RunMonitorInput input)
    : impl_(std::make_unique<Impl>(host, std::move(input)))
{
}

AgentRunMonitor::~AgentRunMonitor() = default;

void AgentRunMonitor::process_output(std::string_view data) { impl_->process(data); }

void AgentRunMonitor::output_quiet()
{
    impl_->add_read(impl_->take_held_raw(), {});
    impl_->flush();
}

void AgentRunMonitor::flush() { impl_->flush(); }

void AgentRunMonitor::store_due() { impl_->store_pending(); }

std::optional<std::chrono::steady_clock::time_point> AgentRunMonitor::flush_deadline() const
{
    if (!impl_->pending_.since)
        return std::nullopt;
    return *impl_->pending_.since + RUN_MONITOR_GROUP_COMMIT;
}

void AgentRunMonitor::note_lost_output(std::uint64_t bytes)
{
    // What came before the loss is stored before the note.
    impl_->flush();
    qm::log::warnf("agent run {} lost {} bytes of output that came faster than they could be stored",
                   impl_->input_.run_id, bytes);
    impl_->record_loss(
        fmt::format("[{} bytes of this run's output were lost: the agent wrote faster than they could be stored]\n",
                    bytes));
}

void AgentRunMonitor::apply_terminal_status(TerminalStatus status) { impl_->apply_status(status); }

void AgentRunMonitor::finish(bool ended_by_exit, std::optional<std::int32_t> exit_code)
{
    impl_->finish(ended_by_exit, exit_code);
}

bool AgentRunMonitor::needs_input() const { return impl_->needs_input(); }

bool AgentRunMonitor::replaced() const { return impl_->replaced(); }

void monitor_agent_run(const RunMonitorHost& host, const RunMonitorInput& input, const std::atomic<bool>& stop)
{
    if (!input.output_tap) {
        qm::log::errorf("agent run {} has no output tap; its output is not monitored", input.run_id);
        return;
    }
    AgentRunMonitor monitor(host, input);
    auto& terminals = host.terminals();
    auto& tap = *input.output_tap;
    while (true) {
        // What was read is stored before the loop leaves (the monitor's end
        // stores it too, but not before the run is left as it is).
        if (monitor.replaced()) {
            monitor.flush();
            return;
        }
        // Looked at before the take: once the terminal has ended, all of its
        // output is in the tap already.
        auto state = terminals.peek_terminal_output(input.run_id);
        bool ended = state.status == TerminalStatus::exited || state.status == TerminalStatus::unavailable;
        // The monitors stop before the terminals end: a program still running
        // is left running, for the next start's repair; one that ended by
        // itself before that is read to its end below, and gets its outcome.
        const bool stopping = stop.load();
        if (stopping && !ended) {
            monitor.flush();
            return;
        }
        // With reads waiting to be stored, the take waits no longer than
        // their flush.
        auto wait = std::chrono::milliseconds(stopping ? 0 : RUN_MONITOR_WAIT_MS);
        auto deadline = monitor.flush_deadline();
        if (deadline)
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                           std::chrono::steady_clock::now()),
                              std::chrono::milliseconds(0), wait);
        auto taken = tap.take(RUN_MONITOR_BATCH_BYTES, wait);
        if (taken.lost_bytes > 0)
            monitor.note_lost_output(taken.lost_bytes);
        if (!taken.data.empty())
            monitor.process_output(taken.data);
        auto now = std::chrono::steady_clock::now();
        if (taken.data.empty() && deadline && !taken.finished) {
            // The flush came due before any output did: not a quiet read.
            monitor.store_due();
            continue;
        }
        if (taken.data.empty())
            monitor.output_quiet();
        else if (deadline && now >= *deadline)
            monitor.store_due();
        monitor.apply_terminal_status(state.status);
        // An ended terminal is read until it has nothing more to give.
        if (ended && taken.data.empty()) {
            if (monitor.replaced())
                return;
            monitor.finish(state.status == TerminalStatus::exited, state.exit_code);
            return;
        }
        // The reader has ended but the program's exit is not known yet.
        if (taken.finished && taken.data.empty())
            (void)terminals.read_terminal_output(input.run_id, state.offset, RUN_MONITOR_WAIT_MS);
    }
}

}  // namespace qm
