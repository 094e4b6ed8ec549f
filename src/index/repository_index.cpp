#include "index/repository_index.h"

#include "common/helper_pool.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "editor/workspace_watcher.h"
#include "index/index_store.h"
#include "storage/database.h"
#include "syntax/symbols.h"
#include "workspace_files/search_engine.h"
#include "workspace_files/workspace_files.h"
#include "workspace_files/workspace_paths.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace qm {

namespace {

constexpr auto IDLE_WAKE = std::chrono::milliseconds(250);
constexpr const char* INDEX_STORAGE_FAILED = "repository index storage failed";
// Files a full scan writes per transaction: at least this many while the
// walk goes on, at most the limit. With the scan's larger page cache, a
// large transaction writes each index page it touches once for many files.
constexpr std::size_t INDEX_STORE_BATCH = 1024;
constexpr std::size_t INDEX_STORE_BATCH_LIMIT = 1024;
// Files met by the walk and not yet written, at most.
constexpr std::uint64_t INDEX_PIPELINE_WINDOW = 2048;
// Threads that read and parse files besides the worker's own: one per
// further core, so that a first index of a large tree takes the machine.
constexpr std::size_t INDEX_PARSE_HELPERS_LIMIT = 15;

std::size_t index_parse_helpers()
{
    auto cores = std::thread::hardware_concurrency();
    return cores > 1 ? std::min<std::size_t>(cores - 1, INDEX_PARSE_HELPERS_LIMIT) : 0;
}

WorkspaceIndexEvent progress_event(std::uint64_t processed)
{
    WorkspaceIndexEvent event;
    event.type = WorkspaceIndexEvent::Type::Progress;
    event.processed_files = processed;
    return event;
}

WorkspaceIndexEvent simple_event(WorkspaceIndexEvent::Type type)
{
    WorkspaceIndexEvent event;
    event.type = type;
    return event;
}

WorkspaceIndexEvent error_event(std::string message)
{
    WorkspaceIndexEvent event;
    event.type = WorkspaceIndexEvent::Type::Error;
    event.message = std::move(message);
    return event;
}

WorkspaceIndexEvent file_removed_event(std::string relative_path)
{
    WorkspaceIndexEvent event;
    event.type = WorkspaceIndexEvent::Type::FileRemoved;
    event.relative_path = std::move(relative_path);
    return event;
}

// The path may be parsed: "/" separators only, no empty, "." or ".."
// segment, no drive-like start.
bool is_parsable_path(std::string_view path)
{
    if (path.empty() || path.size() > 4096 || path.front() == '/' || (path.size() > 1 && path[1] == ':') ||
        path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        auto end = path.find('/', start);
        auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return false;
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

// The SHA-256 of the file as it is now, read again through its folder.
std::optional<std::string> current_revision(const ResolvedWorkspacePath& file)
{
    auto fd = file.open(O_RDONLY | O_NONBLOCK);
    if (!fd)
        return std::nullopt;
    auto revision = file_sha256_hex(fd->get());
    if (!revision)
        return std::nullopt;
    return std::move(*revision);
}

WorkspaceIndexEvent file_indexed_event(const IndexedFileRows& file, const StoredFileCounts& counts)
{
    WorkspaceIndexEvent event;
    event.type = WorkspaceIndexEvent::Type::FileIndexed;
    event.relative_path = file.record.relative_path;
    event.imports = counts.imports;
    event.revision = file.revision;
    event.symbols = counts.symbols;
    return event;
}

// Writes the files' rows and reports each as "fileIndexed". A batch the store
// refuses is written file by file, so that one bad file costs only its own
// "error" event.
void store_files(RepositoryIndexWorker& worker, Database& database, const std::vector<IndexedFileRows>& files)
{
    if (files.empty())
        return;
    if (files.size() > 1) {
        if (auto stored = store_indexed_files(database, worker.workspace_id(), files)) {
            for (std::size_t i = 0; i < files.size(); ++i)
                worker.push_event(file_indexed_event(files[i], (*stored)[i]));
            return;
        }
    }
    for (const auto& file : files) {
        auto stored = store_indexed_files(database, worker.workspace_id(), {file});
        if (!stored) {
            log::warn("repository index",
                      "storing " + file.record.relative_path + " failed: " + stored.error().debug_string());
            worker.push_event(error_event(INDEX_STORAGE_FAILED));
            continue;
        }
        worker.push_event(file_indexed_event(file, stored->front()));
    }
}

bool lies_in_skipped_directory(std::string_view relative_path)
{
    std::size_t start = 0;
    for (auto end = relative_path.find('/'); end != std::string_view::npos; end = relative_path.find('/', start)) {
        if (is_skipped_workspace_directory(relative_path.substr(start, end - start)))
            return true;
        start = end + 1;
    }
    return false;
}

bool is_directory_in(const std::filesystem::path& root, std::string_view relative_path)
{
    auto target = resolve_workspace_file_path(root, relative_path, false);
    if (!target)
        return false;
    auto info = target->stat();
    return info && S_ISDIR(info->st_mode);
}

// The channel of invalidations: many senders, the worker thread receives.
}  // namespace

class IndexChannel {
public:
    enum class Sent { Yes, Full, Closed };
    enum class Received { Message, Timeout, Closed };

    explicit IndexChannel(std::size_t capacity) : capacity_(capacity) {}

    Sent try_send(IndexInvalidation invalidation)
    {
        std::lock_guard lock(mutex_);
        if (closed_)
            return Sent::Closed;
        if (queue_.size() >= capacity_)
            return Sent::Full;
        queue_.push_back(std::move(invalidation));
        ready_.notify_one();
        return Sent::Yes;
    }

    Received receive_until(std::chrono::steady_clock::time_point deadline, IndexInvalidation& out)
    {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [this] { return closed_ || !queue_.empty(); });
        if (!queue_.empty()) {
            out = std::move(queue_.front());
            queue_.pop_front();
            return Received::Message;
        }
        return closed_ ? Received::Closed : Received::Timeout;
    }

    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_all();
    }

private:
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<IndexInvalidation> queue_;
    bool closed_ = false;
};

WorkspaceIndexEventRecord index_event_record(const WorkspaceIndexEvent& event)
{
    using Type = WorkspaceIndexEvent::Type;
    switch (event.type) {
    case Type::FileIndexed:
        return IndexFileIndexedEvent{event.relative_path, event.imports, event.revision, event.symbols};
    case Type::FileRemoved: return IndexFileRemovedEvent{event.relative_path};
    case Type::Progress: return IndexProgressEvent{event.processed_files};
    case Type::RescanRequired: return IndexRescanRequiredEvent{};
    case Type::Error: break;
    }
    return IndexErrorEvent{event.message};
}

RepositoryIndexWorker::RepositoryIndexWorker(std::string workspace_id, std::string root_path)
    : workspace_id_(std::move(workspace_id)), root_path_(std::move(root_path)),
      channel_(std::make_shared<IndexChannel>(INDEX_CHANNEL_CAPACITY))
{
}

RepositoryIndexWorker::~RepositoryIndexWorker()
{
    channel_->close();
    auto slot = thread_.lock();
    if (*slot && (*slot)->joinable()) {
        if ((*slot)->get_id() == std::this_thread::get_id())
            (*slot)->detach();
        else
            (*slot)->join();
    }
}

void RepositoryIndexWorker::raise_rescan_flags()
{
    rescan_requested.store(true);
    rescan_required.store(true);
}

void RepositoryIndexWorker::push_event(WorkspaceIndexEvent event)
{
    auto state = status_.lock();
    if (state.poisoned())
        return;
    if (state->events.size() >= INDEX_EVENT_LIMIT) {
        state->events.pop_front();
        raise_rescan_flags();
    }
    state->events.push_back(std::move(event));
}

std::vector<WorkspaceIndexEvent> RepositoryIndexWorker::drain_events(std::size_t count)
{
    std::vector<WorkspaceIndexEvent> drained;
    auto state = status_.lock();
    if (state.poisoned())
        return drained;
    while (drained.size() < count && !state->events.empty()) {
        drained.push_back(std::move(state->events.front()));
        state->events.pop_front();
    }
    return drained;
}

void RepositoryIndexWorker::set_status(WorkspaceIndexStatus status, std::optional<std::string> error)
{
    auto state = status_.lock();
    if (state.poisoned())
        return;
    state->status = status;
    if (status == WorkspaceIndexStatus::Error)
        state->error = std::move(error);
    else if (status != WorkspaceIndexStatus::Cancelled)
        state->error.reset();
}

WorkspaceIndexStatus RepositoryIndexWorker::status()
{
    auto state = status_.lock();
    if (state.poisoned())
        return WorkspaceIndexStatus::Error;
    return state->status;
}

Result<RepositoryIndexWorker::State, std::string> RepositoryIndexWorker::read_state()
{
    auto state = status_.lock();
    if (state.poisoned())
        return tl::unexpected(std::string("index state unavailable"));
    return State{state->status, state->error, pending.load(), rescan_required.exchange(false)};
}

Result<void, std::string> RepositoryIndexWorker::send(IndexInvalidation invalidation)
{
    switch (channel_->try_send(std::move(invalidation))) {
    case IndexChannel::Sent::Yes: pending.fetch_add(1); return {};
    case IndexChannel::Sent::Full:
        raise_rescan_flags();
        return tl::unexpected(std::string("repository index invalidation queue is full"));
    case IndexChannel::Sent::Closed: break;
    }
    return tl::unexpected(std::string("repository index worker stopped"));
}

void RepositoryIndexWorker::shutdown()
{
    stop_flag.store(true);
    channel_->try_send(IndexInvalidation{});
    std::optional<std::thread> thread;
    {
        auto slot = thread_.lock();
        thread.swap(*slot);
    }
    if (thread && thread->joinable()) {
        if (thread->get_id() == std::this_thread::get_id())
            thread->detach();
        else
            thread->join();
    }
    set_status(WorkspaceIndexStatus::Cancelled);
}

Result<StoredWorkspaceRow, std::string> load_index_workspace(Database& database, std::string_view workspace_id)
{
    TRY(check_index_workspace_id(workspace_id));
    auto row = load_workspace_row(database, workspace_id);
    if (!row) {
        log::warn("repository index", "loading the workspace failed: " + row.error().debug_string());
        return tl::unexpected(std::string(INDEX_STORAGE_FAILED));
    }
    if (!*row || !(*row)->is_visible)
        return tl::unexpected(std::string("workspace was not found"));
    return std::move(**row);
}

namespace {

// Reads and parses one file: the rows to write, or none when the file was
// removed (its rows are then deleted and "fileRemoved" pushed), when the work
// went stale, or when the file changed between its two reads.
std::optional<IndexedFileRows> prepare_workspace_file(RepositoryIndexWorker& worker, Database& database,
                                                      const std::filesystem::path& root,
                                                      std::string_view requested_path, std::uint64_t generation)
{
    // The resolver reads "\" as a separator; storing the path as sent would
    // give the same file a second row, which is never parsed.
    std::string relative_path(requested_path);
    std::replace(relative_path.begin(), relative_path.end(), '\\', '/');
    auto language = index_language_for_path(relative_path);
    if (!language)
        return std::nullopt;
    auto removed = [&] {
        (void)remove_indexed_file(database, worker.workspace_id(), relative_path);
        worker.push_event(file_removed_event(relative_path));
        return std::nullopt;
    };
    // Resolved once: the stat, both reads and the hash go through the same
    // open folder.
    auto file = resolve_workspace_file_path(root, relative_path, false);
    if (!file)
        return removed();
    auto info = file->stat();
    if (!info || !S_ISREG(info->st_mode))
        return removed();
    IndexedFileRows rows{FileIndexRecord{relative_path, *language, {}, {}}, {}, 0, "indexed", std::nullopt};
    auto size = static_cast<std::uint64_t>(info->st_size);
    if (size > INDEX_FILE_SIZE_LIMIT) {
        if (!worker.is_current(generation))
            return std::nullopt;
        auto modified = system_time_millis(info->st_mtim).value_or(0);
        rows.revision = "oversize-" + std::to_string(modified) + "-" + std::to_string(size);
        rows.size = static_cast<std::int64_t>(size);
        rows.status = "skipped";
        rows.error = INDEX_OVERSIZE_ERROR;
        return rows;
    }
    auto first = read_resolved_workspace_file(*file);
    if (!first)
        return removed();
    if (is_parsable_path(relative_path) && first->content.size() <= INDEX_FILE_SIZE_LIMIT) {
        auto parsed = parse_symbols_and_imports(*language, first->content);
        rows.record.symbols = std::move(parsed.symbols);
        rows.record.imports = std::move(parsed.imports);
    }
    if (!worker.is_current(generation))
        return std::nullopt;
    auto second = current_revision(*file);
    if (!second || *second != first->revision) {
        worker.raise_rescan_flags();
        return std::nullopt;
    }
    rows.revision = std::move(first->revision);
    rows.size = static_cast<std::int64_t>(first->size);
    if (first->size > INDEX_FILE_SIZE_LIMIT) {
        rows.status = "skipped";
        rows.error = INDEX_OVERSIZE_ERROR;
    }
    return rows;
}

// The files of a full scan: read and parsed on the scan's threads as the
// walk meets them, written in walk order, several files per transaction.
// No thread waits for a batch's slowest file: whoever finishes the next
// file in walk order writes what is ready, while the others go on parsing.
class ScanPipeline {
public:
    ScanPipeline(RepositoryIndexWorker& worker, Database& database, const std::filesystem::path& root,
                 std::uint64_t generation)
        : worker_(worker), database_(database), root_(root), generation_(generation)
    {
    }

    // Hands a path met by the walk to file indexing. While the files ahead
    // of the writes fill the window, the walk's thread works on them itself.
    void add(std::string path)
    {
        std::unique_lock lock(mutex_);
        while (next_ - written_ >= INDEX_PIPELINE_WINDOW) {
            if (!queue_.empty())
                process_one(lock);
            else
                changed_.wait(lock);
        }
        queue_.emplace_back(next_++, std::move(path));
        slots_.emplace_back();
        // Only helpers wait while the walk adds.
        changed_.notify_one();
    }

    // Takes files until the walk has ended and none is left.
    void help()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
            if (queue_.empty())
                return;
            process_one(lock);
        }
    }

    // Ends the walk's part: works on what is left and returns once every
    // file met is written (or dropped, when the scan went stale).
    void finish()
    {
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.notify_all();
        while (!queue_.empty())
            process_one(lock);
        write_ready(lock);
        changed_.wait(lock, [&] { return written_ == next_ && !writing_; });
    }

private:
    struct Slot {
        bool done = false;
        std::optional<IndexedFileRows> rows;
    };

    void process_one(std::unique_lock<std::mutex>& lock)
    {
        auto [number, path] = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::optional<IndexedFileRows> rows;
        if (worker_.is_current(generation_))
            rows = prepare_workspace_file(worker_, database_, root_, path, generation_);
        lock.lock();
        auto& slot = slots_[number - first_slot_];
        slot.done = true;
        slot.rows = std::move(rows);
        while (ready_ < slots_.size() && slots_[ready_].done)
            ++ready_;
        write_ready(lock);
    }

    // Writes the files done in walk order, unless another thread is writing:
    // a full batch, or whatever is ready once the walk has ended.
    void write_ready(std::unique_lock<std::mutex>& lock)
    {
        while (!writing_ && ready_ > 0 && (ready_ >= INDEX_STORE_BATCH || closed_)) {
            writing_ = true;
            auto count = std::min(ready_, INDEX_STORE_BATCH_LIMIT);
            std::vector<IndexedFileRows> rows;
            rows.reserve(count);
            for (std::size_t i = 0; i < count; ++i) {
                if (slots_.front().rows)
                    rows.push_back(std::move(*slots_.front().rows));
                slots_.pop_front();
            }
            first_slot_ += count;
            ready_ -= count;
            lock.unlock();
            if (worker_.is_current(generation_))
                store_files(worker_, database_, rows);
            rows.clear();
            lock.lock();
            written_ += count;
            writing_ = false;
            changed_.notify_all();
        }
    }

    RepositoryIndexWorker& worker_;
    Database& database_;
    const std::filesystem::path& root_;
    const std::uint64_t generation_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<std::uint64_t, std::string>> queue_;  // met, not yet taken
    std::deque<Slot> slots_;                                   // every file from `first_slot_` on
    std::uint64_t first_slot_ = 0;                             // number of the file in the first slot
    std::uint64_t next_ = 0;                                   // number of the next file met
    std::uint64_t written_ = 0;                                // files written or dropped
    std::size_t ready_ = 0;                                    // slots done from the front
    bool writing_ = false;
    bool closed_ = false;
};

}  // namespace

void index_workspace_file(RepositoryIndexWorker& worker, Database& database, const std::filesystem::path& root,
                          std::string_view relative_path, std::uint64_t generation)
{
    if (auto rows = prepare_workspace_file(worker, database, root, relative_path, generation))
        store_files(worker, database, {std::move(*rows)});
}

bool scan_repository(RepositoryIndexWorker& worker, Database& database, std::uint64_t generation)
{
    auto root = canonical_workspace_root(worker.root_path());
    if (!root) {
        worker.set_status(WorkspaceIndexStatus::Error, "workspace could not be opened");
        return false;
    }
    auto rescan_required = [&] {
        worker.rescan_required.store(true);
        worker.push_event(simple_event(WorkspaceIndexEvent::Type::RescanRequired));
    };
    std::deque<std::string> directories{std::string()};
    std::unordered_set<std::string> seen;
    std::uint64_t processed = 0;
    std::uint64_t met = 0;
    bool clean_walk = true;
    enum class WalkEnd { Finished, Stale, TooManyFiles };
    IndexScanPageCache page_cache(database);
    ScanPipeline pipeline(worker, database, *root, generation);
    auto walk = [&] {
        while (!directories.empty()) {
            if (!worker.is_current(generation))
                return WalkEnd::Stale;
            auto directory = std::move(directories.front());
            directories.pop_front();
            auto entries = list_workspace_directory(*root, directory);
            if (!entries) {
                clean_walk = false;
                continue;
            }
            for (auto& entry : *entries) {
                if (!worker.is_current(generation))
                    return WalkEnd::Stale;
                if (entry.is_symbolic_link)
                    continue;
                if (entry.kind == "directory") {
                    if (is_skipped_workspace_directory(entry.name))
                        continue;
                    if (directories.size() < INDEX_DIRECTORY_QUEUE_LIMIT) {
                        directories.push_back(std::move(entry.relative_path));
                    } else {
                        rescan_required();
                        clean_walk = false;
                    }
                } else if (entry.kind == "file") {
                    if (met < UINT64_MAX)
                        ++met;
                    if (met > INDEX_FILES_MET_LIMIT)
                        return WalkEnd::TooManyFiles;
                    if (!index_language_for_path(entry.relative_path))
                        continue;
                    // A path the store refuses never has rows, so it cannot keep
                    // the clean-up of the others from running.
                    if (check_index_relative_path(entry.relative_path))
                        seen.insert(entry.relative_path);
                    pipeline.add(std::move(entry.relative_path));
                    ++processed;
                    if (processed % 64 == 0)
                        worker.push_event(progress_event(processed));
                }
            }
        }
        return WalkEnd::Finished;
    };
    auto end = WalkEnd::Finished;
    {
        // Started for the whole scan, so each helper keeps its parsers. One
        // of the scan's threads walks, the others read and parse what it
        // meets; the files the walk meets after the scan went stale are left
        // to the scan that follows.
        HelperPool helpers(index_parse_helpers());
        helpers.run(helpers.helpers() + 1, [&](std::size_t part) {
            if (part == 0) {
                end = walk();
                pipeline.finish();
            } else {
                pipeline.help();
            }
        });
    }
    // The walk may have finished before an invalidation made the scan stale
    // while files it met were still being parsed: those were left to the
    // next scan, so this one is not complete.
    if (end == WalkEnd::Stale || !worker.is_current(generation))
        return false;
    if (end == WalkEnd::TooManyFiles) {
        rescan_required();
        return true;
    }
    if (!clean_walk)
        return true;
    auto removed = remove_unseen_indexed_files(database, worker.workspace_id(), seen);
    if (!removed) {
        log::warn("repository index", "removing stale rows failed: " + removed.error().debug_string());
        worker.push_event(error_event(INDEX_STORAGE_FAILED));
    } else if (*removed > 0) {
        worker.push_event(progress_event(processed));
    }
    return true;
}

void run_full_scan(RepositoryIndexWorker& worker, Database& database, std::uint64_t generation, bool first_scan)
{
    worker.set_status(WorkspaceIndexStatus::Indexing);
    if (scan_repository(worker, database, generation)) {
        if (!worker.stop_flag.load())
            worker.set_status(WorkspaceIndexStatus::Ready);
        return;
    }
    if (worker.stop_flag.load())
        return;
    if (worker.generation.load() != generation) {
        worker.rescan_requested.store(true);
        return;
    }
    if (first_scan)
        worker.set_status(WorkspaceIndexStatus::Error, "repository index scan was interrupted");
}

namespace {

void run_full_scan(RepositoryIndexWorker& worker, Database& database, bool first_scan)
{
    // The status is set before the generation is read, so that a poll never
    // sees "ready" from a scan that a newer invalidation had already superseded.
    worker.set_status(WorkspaceIndexStatus::Indexing);
    run_full_scan(worker, database, worker.generation.load(), first_scan);
}

void index_invalidated_path(RepositoryIndexWorker& worker, Database& database, const std::string& path)
{
    if (worker.stop_flag.load())
        return;
    auto root = canonical_workspace_root(worker.root_path());
    if (!root || !index_language_for_path(path))
        return;
    index_workspace_file(worker, database, *root, path, worker.generation.load());
}

// A change the watcher reported: an indexable file is indexed again (or its
// rows removed); a folder, or a removed or renamed path that may have been
// one, needs a full scan (returns true).
bool index_watched_change(RepositoryIndexWorker& worker, Database& database, const std::filesystem::path& root,
                          const WorkspaceWatcherEvent& change)
{
    bool needs_scan = false;
    std::vector<std::string> paths{change.path};
    if (change.kind.type == WatcherChangeKind::Type::Renamed && change.kind.from && !change.kind.from->empty())
        paths.push_back(*change.kind.from);
    for (const auto& path : paths) {
        if (path.empty() || lies_in_skipped_directory(path))
            continue;
        if (index_language_for_path(path)) {
            index_workspace_file(worker, database, root, path, worker.generation.load());
        } else if (change.kind.type == WatcherChangeKind::Type::Removed ||
                   change.kind.type == WatcherChangeKind::Type::Renamed || is_directory_in(root, path)) {
            needs_scan = true;
        }
    }
    return needs_scan;
}

std::shared_ptr<WorkspaceWatcher> open_watcher(const RepositoryIndexWorker& worker,
                                               const RepositoryIndexOptions& options)
{
    if (!options.watch_files)
        return nullptr;
    auto root = canonical_workspace_root(worker.root_path());
    if (!root)
        return nullptr;
    auto watcher = WorkspaceWatcher::open(worker.workspace_id(), *root, options.watch_debounce_ms);
    if (!watcher) {
        log::warn("repository index", "the file watcher could not start: " + watcher.error());
        return nullptr;
    }
    return std::move(*watcher);
}

// Indexes the watcher's settled changes without waiting for more; true when
// they need a full scan (the watcher lost events, or a folder changed).
bool take_watched_changes(WorkspaceWatcher& watcher, RepositoryIndexWorker& worker, Database& database)
{
    auto polled = watcher.poll(0);
    if (!polled)
        return true;
    bool needs_scan = polled->rescan_required;
    if (polled->events.empty())
        return needs_scan;
    auto root = canonical_workspace_root(worker.root_path());
    if (!root)
        return false;
    for (const auto& change : polled->events) {
        if (worker.stop_flag.load())
            break;
        if (index_watched_change(worker, database, *root, change))
            needs_scan = true;
    }
    return needs_scan;
}

void run_index_worker(std::shared_ptr<IndexChannel> channel, std::weak_ptr<RepositoryIndexWorker> weak,
                      std::shared_ptr<Database> database, RepositoryIndexOptions options)
{
    std::shared_ptr<WorkspaceWatcher> watcher;
    {
        auto worker = weak.lock();
        if (!worker)
            return;
        watcher = open_watcher(*worker, options);
        run_full_scan(*worker, *database, true);
    }
    for (;;) {
        auto worker = weak.lock();
        if (!worker || worker->stop_flag.load())
            break;
        IndexInvalidation message;
        auto received = channel->receive_until(std::chrono::steady_clock::now() + IDLE_WAKE, message);
        if (received == IndexChannel::Received::Closed) {
            worker->set_status(WorkspaceIndexStatus::Stopped);
            break;
        }
        if (received == IndexChannel::Received::Message) {
            auto pending = worker->pending.load();
            while (pending > 0 && !worker->pending.compare_exchange_weak(pending, pending - 1)) {
            }
            if (!message.path) {
                run_full_scan(*worker, *database, false);
            } else {
                index_invalidated_path(*worker, *database, *message.path);
            }
            if (!worker->stop_flag.load() && worker->rescan_requested.exchange(false))
                run_full_scan(*worker, *database, false);
        }
        if (watcher && !worker->stop_flag.load() && take_watched_changes(*watcher, *worker, *database))
            run_full_scan(*worker, *database, false);
    }
    if (watcher)
        watcher->stop();
}

}  // namespace

RepositoryIndex::RepositoryIndex(std::shared_ptr<Database> database, RepositoryIndexOptions options)
    : database_(std::move(database)), options_(options)
{
}

RepositoryIndex::~RepositoryIndex() { shutdown(); }

Result<std::pair<std::string, WorkspaceIndexStatus>, std::string> RepositoryIndex::start(std::string_view workspace_id)
{
    auto row = TRY(load_index_workspace(*database_, workspace_id));
    if (!canonical_workspace_root(row.path))
        return tl::unexpected(std::string("workspace path is unavailable"));
    auto workers = workers_.lock();
    if (workers.poisoned())
        return tl::unexpected(std::string("repository index service is unavailable"));
    std::string id(workspace_id);
    if (auto found = workers->find(id); found != workers->end())
        return std::pair{id, found->second->status()};
    for (auto it = workers->begin(); it != workers->end();) {
        auto status = it->second->status();
        if (status == WorkspaceIndexStatus::Stopped || status == WorkspaceIndexStatus::Cancelled ||
            status == WorkspaceIndexStatus::Error) {
            auto pruned = std::move(it->second);
            it = workers->erase(it);
            pruned->shutdown();
        } else {
            ++it;
        }
    }
    if (workers->size() >= INDEX_WORKER_LIMIT)
        return tl::unexpected(std::string("repository index workspace limit reached"));
    auto worker = std::make_shared<RepositoryIndexWorker>(id, row.path);
    std::thread thread;
    try {
        // Linux keeps 15 bytes of a thread name.
        auto name = ("qm-index-" + id).substr(0, 15);
        thread = std::thread(
            [channel = worker->channel_, weak = std::weak_ptr(worker), database = database_, options = options_, name] {
                name_this_thread(name.c_str());
                run_index_worker(channel, weak, database, options);
            });
    } catch (const std::system_error& error) {
        log::error("repository index", std::string("the worker thread could not start: ") + error.what());
        return tl::unexpected(std::string("repository index worker could not start"));
    }
    {
        auto slot = worker->thread_.lock();
        if (slot.poisoned()) {
            thread.detach();
            return tl::unexpected(std::string("index worker unavailable"));
        }
        slot->emplace(std::move(thread));
    }
    workers->emplace(id, worker);
    return std::pair{id, WorkspaceIndexStatus::Starting};
}

Result<std::shared_ptr<RepositoryIndexWorker>, std::string> RepositoryIndex::find(std::string_view workspace_id)
{
    auto workers = workers_.lock();
    if (workers.poisoned())
        return tl::unexpected(std::string("repository index service is unavailable"));
    auto found = workers->find(workspace_id);
    if (found == workers->end())
        return tl::unexpected(std::string("repository index is not running"));
    return found->second;
}

Result<void, std::string> RepositoryIndex::enqueue(std::string_view workspace_id, IndexInvalidation invalidation)
{
    auto worker = TRY(find(workspace_id));
    worker->generation.fetch_add(1);
    if (!invalidation.path)
        worker->raise_rescan_flags();
    return worker->send(std::move(invalidation));
}

Result<bool, std::string> RepositoryIndex::stop(std::string_view workspace_id)
{
    std::shared_ptr<RepositoryIndexWorker> removed;
    {
        auto workers = workers_.lock();
        if (workers.poisoned())
            return tl::unexpected(std::string("repository index service is unavailable"));
        auto found = workers->find(workspace_id);
        if (found == workers->end())
            return false;
        removed = std::move(found->second);
        workers->erase(found);
    }
    removed->shutdown();
    return true;
}

void RepositoryIndex::shutdown()
{
    std::map<std::string, std::shared_ptr<RepositoryIndexWorker>, std::less<>> taken;
    {
        auto workers = workers_.lock();
        taken.swap(*workers);
    }
    for (auto& [id, worker] : taken)
        worker->shutdown();
}

}  // namespace qm
