#pragma once
// The repository index workers: one background thread per indexed workspace
// scans the workspace once, then re-indexes what it is told about (a changed
// path, or a full rescan) and what the workspace's file watcher reports, and
// queues what it did as events for the user interface to poll.
//
// Lock order: the registry lock may be held while a worker's status lock is
// taken; a worker's status lock is never held while the store lock is taken.

#include "common/guarded.h"
#include "common/json/record.h"
#include "common/result.h"
#include "workspaces/workspace_storage.h"

#include <boost/describe/class.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace qm {

class Database;

enum class WorkspaceIndexStatus : std::uint8_t {
    Starting = 0,
    Indexing = 1,
    Ready = 2,
    Stopped = 3,
    Cancelled = 4,
    Error = 5
};
template <>
struct EnumTraits<WorkspaceIndexStatus> {
    static constexpr NameStyle style = NameStyle::as_is;
    static constexpr std::array<std::string_view, 6> names()
    {
        return {"starting", "indexing", "ready", "stopped", "cancelled", "error"};
    }
};

// One changed workspace-relative path, or (no path) a full rescan.
struct IndexInvalidation {
    std::optional<std::string> path;
};

struct WorkspaceIndexEvent {
    enum class Type { FileIndexed, FileRemoved, Progress, RescanRequired, Error };
    Type type = Type::Progress;
    std::string relative_path;          // FileIndexed, FileRemoved
    std::size_t imports = 0;            // FileIndexed
    std::string revision;               // FileIndexed
    std::size_t symbols = 0;            // FileIndexed
    std::uint64_t processed_files = 0;  // Progress
    std::string message;                // Error
};
// An event as the polls write it: {"type", ...} with each kind's own
// snake_case keys.
struct IndexFileIndexedEvent {
    std::string relative_path;
    std::size_t imports = 0;
    std::string revision;
    std::size_t symbols = 0;
};
struct IndexFileRemovedEvent {
    std::string relative_path;
};
struct IndexProgressEvent {
    std::uint64_t processed_files = 0;
};
struct IndexRescanRequiredEvent {};
struct IndexErrorEvent {
    std::string message;
};
BOOST_DESCRIBE_STRUCT(IndexFileIndexedEvent, (), (relative_path, imports, revision, symbols))
BOOST_DESCRIBE_STRUCT(IndexFileRemovedEvent, (), (relative_path))
BOOST_DESCRIBE_STRUCT(IndexProgressEvent, (), (processed_files))
BOOST_DESCRIBE_STRUCT(IndexRescanRequiredEvent, (), ())
BOOST_DESCRIBE_STRUCT(IndexErrorEvent, (), (message))

// These keys keep their snake_case form on the wire.
struct SnakeCaseRecordTraits : DefaultRecordTraits {
    static constexpr std::string_view rename(std::string_view member) { return member; }
};
template <>
struct RecordTraits<IndexFileIndexedEvent> : SnakeCaseRecordTraits {
};
template <>
struct RecordTraits<IndexFileRemovedEvent> : SnakeCaseRecordTraits {
};
template <>
struct RecordTraits<IndexProgressEvent> : SnakeCaseRecordTraits {
};

using WorkspaceIndexEventRecord = std::variant<IndexFileIndexedEvent, IndexFileRemovedEvent, IndexProgressEvent,
                                               IndexRescanRequiredEvent, IndexErrorEvent>;
template <>
struct TaggedTraits<WorkspaceIndexEventRecord> {
    static constexpr std::string_view name = "WorkspaceIndexEvent";
    static constexpr std::string_view tag = "type";
    static constexpr TagForm tag_form = TagForm::name;
    using variants = boost::mp11::mp_list<IndexFileIndexedEvent, IndexFileRemovedEvent, IndexProgressEvent,
                                          IndexRescanRequiredEvent, IndexErrorEvent>;
    static constexpr std::array<std::string_view, 5> tags{"fileIndexed", "fileRemoved", "progress", "rescanRequired",
                                                          "error"};
    static constexpr std::array<std::string_view, 5> variant_names{"FileIndexed", "FileRemoved", "Progress",
                                                                   "RescanRequired", "Error"};
};

WorkspaceIndexEventRecord index_event_record(const WorkspaceIndexEvent& event);

class IndexChannel;

inline constexpr std::size_t INDEX_WORKER_LIMIT = 8;
inline constexpr std::size_t INDEX_CHANNEL_CAPACITY = 2048;
inline constexpr std::size_t INDEX_EVENT_LIMIT = 128;
inline constexpr std::size_t INDEX_DIRECTORY_QUEUE_LIMIT = 2048;
inline constexpr std::uint64_t INDEX_FILES_MET_LIMIT = 250000;
inline constexpr std::uint64_t INDEX_FILE_SIZE_LIMIT = 2 * 1024 * 1024;

// The state shared by the registry entry, the worker thread and the commands.
class RepositoryIndexWorker {
public:
    RepositoryIndexWorker(std::string workspace_id, std::string root_path);
    ~RepositoryIndexWorker();
    RepositoryIndexWorker(const RepositoryIndexWorker&) = delete;
    RepositoryIndexWorker& operator=(const RepositoryIndexWorker&) = delete;

    const std::string& workspace_id() const { return workspace_id_; }
    // The workspace's folder as stored; resolved afresh before each use.
    const std::string& root_path() const { return root_path_; }

    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> pending{0};
    std::atomic<bool> stop_flag{false};
    std::atomic<bool> rescan_requested{false};
    std::atomic<bool> rescan_required{false};

    // Whether work started under `generation` is still wanted.
    bool is_current(std::uint64_t work_generation) const
    {
        return !stop_flag.load() && generation.load() == work_generation;
    }
    // Both rescan flags: a full scan follows the next invalidation, and the
    // next poll reports that events were lost.
    void raise_rescan_flags();

    // Appends an event; at 128 queued the oldest is dropped and both rescan
    // flags are raised. Dropped when the status lock is poisoned.
    void push_event(WorkspaceIndexEvent event);
    // The oldest events, at most `count`; they leave the queue.
    std::vector<WorkspaceIndexEvent> drain_events(std::size_t count);
    // Any status but "error" clears the error text ("cancelled" keeps it).
    void set_status(WorkspaceIndexStatus status, std::optional<std::string> error = std::nullopt);
    // The status, or "error" when the status lock is poisoned.
    WorkspaceIndexStatus status();

    struct State {
        WorkspaceIndexStatus status = WorkspaceIndexStatus::Starting;
        std::optional<std::string> error;
        std::uint64_t pending = 0;
        bool rescan_required = false;
    };
    // Reads and clears the rescanRequired flag; "index state unavailable"
    // when the status lock is poisoned.
    Result<State, std::string> read_state();

    // Sends without waiting: "repository index invalidation queue is full"
    // (raising both rescan flags) or "repository index worker stopped".
    Result<void, std::string> send(IndexInvalidation invalidation);

    // Sets the stop flag, wakes the thread, joins it and sets "cancelled".
    void shutdown();

private:
    friend class RepositoryIndex;
    struct StatusState {
        std::deque<WorkspaceIndexEvent> events;
        std::optional<std::string> error;
        WorkspaceIndexStatus status = WorkspaceIndexStatus::Starting;
    };

    std::string workspace_id_;
    std::string root_path_;
    std::shared_ptr<IndexChannel> channel_;
    Guarded<StatusState> status_;
    Guarded<std::optional<std::thread>> thread_;
};

// The visible workspace row: "invalid workspaceId", "repository index storage
// failed" or "workspace was not found".
Result<StoredWorkspaceRow, std::string> load_index_workspace(Database& database, std::string_view workspace_id);

// Indexes one file into the store under `generation` and reports the outcome
// as one event of the worker (nothing when the work went stale). A path with
// "\" separators is taken as the same path with "/".
void index_workspace_file(RepositoryIndexWorker& worker, Database& database, const std::filesystem::path& root,
                          std::string_view relative_path, std::uint64_t generation);

// Walks the workspace breadth-first and indexes every Rust, TypeScript and
// TSX file outside the skipped folders; after a clean walk, removes the rows
// of files no longer there. False when it stopped early (stop flag, or a
// newer invalidation) or the root could not be resolved.
bool scan_repository(RepositoryIndexWorker& worker, Database& database, std::uint64_t generation);

// Sets "indexing" and scans under `generation`: "ready" when the scan is
// complete. A scan cut short by a newer invalidation asks for another one,
// so the status cannot stay "indexing" and the files it had not reached are
// indexed; a first scan that stopped for any other reason (not the stop
// flag) ends in "error".
void run_full_scan(RepositoryIndexWorker& worker, Database& database, std::uint64_t generation, bool first_scan);

struct RepositoryIndexOptions {
    // Follows the workspace's file watcher, so that edits, renames and
    // deletions reach the index without an invalidation request.
    bool watch_files = true;
    std::uint64_t watch_debounce_ms = 50;
};

// The registry: at most 8 workers, one per workspace id.
class RepositoryIndex {
public:
    explicit RepositoryIndex(std::shared_ptr<Database> database, RepositoryIndexOptions options = {});
    ~RepositoryIndex();
    RepositoryIndex(const RepositoryIndex&) = delete;
    RepositoryIndex& operator=(const RepositoryIndex&) = delete;

    Database& database() const { return *database_; }

    // The workspace id and the status of its worker, started when it had none.
    Result<std::pair<std::string, WorkspaceIndexStatus>, std::string> start(std::string_view workspace_id);
    Result<std::shared_ptr<RepositoryIndexWorker>, std::string> find(std::string_view workspace_id);
    Result<void, std::string> enqueue(std::string_view workspace_id, IndexInvalidation invalidation);
    // Whether a worker was there; returns after its thread has ended.
    Result<bool, std::string> stop(std::string_view workspace_id);
    // Application exit: every worker is shut down and joined.
    void shutdown();

private:
    std::shared_ptr<Database> database_;
    RepositoryIndexOptions options_;
    Guarded<std::map<std::string, std::shared_ptr<RepositoryIndexWorker>, std::less<>>> workers_;
};

}  // namespace qm
