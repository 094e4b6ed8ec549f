#pragma once
// A file watcher of one workspace: raw events of the recursive event source
// become changes of workspace-relative paths, tool and build folders are left
// out, the changes of each path merge over a debounce window, and polls take
// the settled changes with a content revision of each file.

#include "common/channel.h"
#include "common/guarded.h"
#include "common/json/record.h"
#include "common/result.h"
#include "platform/file_events/recursive_watch.h"

#include <boost/describe/class.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

enum class WatcherChangeType : std::uint8_t { Created = 0, Modified = 1, Removed = 2, Renamed = 3 };
template <>
struct EnumTraits<WatcherChangeType> {
    static constexpr NameStyle style = NameStyle::as_is;
    static constexpr std::array<std::string_view, 4> names() { return {"created", "modified", "removed", "renamed"}; }
};

struct WatcherChangeKind {
    using Type = WatcherChangeType;
    Type type = Type::Modified;
    Omittable<std::string> from;  // the old relative path of a rename, and only there

    friend bool operator==(const WatcherChangeKind&, const WatcherChangeKind&) = default;
};
BOOST_DESCRIBE_STRUCT(WatcherChangeKind, (), (type, from))

struct PendingWatcherChange {
    std::string path;
    WatcherChangeKind kind;
    std::uint64_t due_ms = 0;
    std::uint64_t sequence = 0;
};

struct WorkspaceWatcherEvent {
    std::string path;
    WatcherChangeKind kind;
    std::optional<std::string> revision;
};
BOOST_DESCRIBE_STRUCT(WorkspaceWatcherEvent, (), (path, kind, revision))

struct WorkspaceWatcherPollResult {
    std::vector<WorkspaceWatcherEvent> events;
    bool timed_out = false;
    bool stopped = false;
    std::optional<std::string> error;
    bool rescan_required = false;
};
BOOST_DESCRIBE_STRUCT(WorkspaceWatcherPollResult, (), (events, timed_out, stopped, error, rescan_required))

// One raw event, or an error text of the event source.
using WatcherMessage = std::variant<RawFileEvent, std::string>;

// True when the path lies outside `root`, or any component below it is one
// of the ignored folder names (".git", "node_modules", "build", ...).
bool is_ignored_watch_path(const std::filesystem::path& root, const std::filesystem::path& path);
bool is_ignored_watch_directory(std::string_view name);
std::optional<std::string> watcher_relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The pending-change table and its merge rules, apart from the event source
// so that they can be checked on their own.
class PendingWatcherChanges {
public:
    explicit PendingWatcherChanges(std::uint64_t debounce_ms = 0) : debounce_ms_(debounce_ms) {}
    void record(const std::filesystem::path& root, const RawFileEvent& event, std::uint64_t now_ms);
    // Removes and returns the changes due at `now_ms`, in order of first appearance.
    std::vector<PendingWatcherChange> take_due(std::uint64_t now_ms);

private:
    void merge(const std::string& path, WatcherChangeKind kind, std::uint64_t due_ms);

    std::uint64_t debounce_ms_;
    std::uint64_t next_sequence_ = 0;
    std::map<std::string, PendingWatcherChange> pending_;
};

class WorkspaceWatcher {
public:
    static constexpr std::size_t QUEUE_CAPACITY = 4096;
    static constexpr const char* OVERFLOW_MESSAGE = "workspace watcher queue overflowed; rescan the workspace";

    static Result<std::shared_ptr<WorkspaceWatcher>, std::string> open(std::string workspace_id,
                                                                       std::filesystem::path root,
                                                                       std::uint64_t debounce_ms);
    ~WorkspaceWatcher();

    const std::string& workspace_id() const { return workspace_id_; }
    const std::filesystem::path& root() const { return root_; }
    Result<WorkspaceWatcherPollResult, std::string> poll(std::uint64_t timeout_ms);
    void stop();
    // Whether nobody polled the watcher (or opened it) for `idle`.
    bool idle_for(std::chrono::steady_clock::duration idle) const;
    // The polls that are past the stop check and wait for changes: only a
    // stop, a change or their time-out ends them.
    int waiting_polls() const { return waiting_polls_.load(); }

private:
    using Messages = Channel<WatcherMessage>;

    WorkspaceWatcher(std::string workspace_id, std::filesystem::path root, std::uint64_t debounce_ms,
                     Messages::Consumer messages);
    std::uint64_t now_ms() const;
    Result<void, std::string> record(const WatcherMessage& message);

    std::string workspace_id_;
    std::filesystem::path root_;
    std::chrono::steady_clock::time_point started_at_;
    std::shared_ptr<std::atomic<bool>> overflowed_;
    // Filled by the event source's thread, whose handler is the only producer.
    Messages::Consumer messages_;
    Guarded<std::unique_ptr<RecursiveWatch>> event_source_;
    Guarded<PendingWatcherChanges> state_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> waiting_polls_{0};
    std::atomic<std::chrono::steady_clock::rep> last_touched_;
};

// The file's revision when it is a regular file inside the root of at most
// 32 MiB; none otherwise.
std::optional<std::string> watcher_revision(const std::filesystem::path& root, const std::string& relative_path);

}  // namespace qm
