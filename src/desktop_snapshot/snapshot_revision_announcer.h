#pragma once
// Announces the revision of the desktop snapshot's state to every page as
// it rises, whoever raised it: a command of any client, a run's monitor, a
// routine, a terminal that ended. A page that shows an older revision reads
// the snapshot again; nothing polls what this announces.

#include "storage/database.h"

#include <boost/describe/class.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

namespace qm {

inline constexpr const char* SNAPSHOT_REVISION_EVENT = "quillmarrow://snapshot-revision";

// The event's payload.
struct SnapshotRevision {
    std::int64_t revision = 0;
};
BOOST_DESCRIBE_STRUCT(SnapshotRevision, (), (revision))

boost::json::value snapshot_revision_payload(std::int64_t revision);

// Raises the revision for a change of state that the snapshot shows from
// memory (the terminals, the workspaces they keep running), counted in
// `parts` (none: a member read with every part); a failure is logged with
// its cause.
void note_shown_memory_change(Database& database, std::span<const std::string_view> parts);

// How many changes note_shown_memory_change has raised the revision for.
// Counted under the writer's lock: two reads under that lock tell whether
// such a change, which may mark no part, came between them.
std::uint64_t shown_memory_changes();

class SnapshotRevisionAnnouncer {
public:
    using Announce = std::function<void(std::int64_t revision)>;

    // Every commit on the store's connection wakes the announcer at once;
    // commits by other processes on the same file (the tool servers the
    // application starts) are seen within `other_writers`.
    SnapshotRevisionAnnouncer(std::shared_ptr<Database> database, Announce announce,
                              std::chrono::milliseconds other_writers = std::chrono::milliseconds(1000));
    ~SnapshotRevisionAnnouncer();
    SnapshotRevisionAnnouncer(const SnapshotRevisionAnnouncer&) = delete;
    SnapshotRevisionAnnouncer& operator=(const SnapshotRevisionAnnouncer&) = delete;

    // Has every announcer look at the revision at once: for a rise that no
    // commit shows (kept in memory when its stored copy failed).
    static void wake_all();

private:
    struct Wake {
        std::mutex mutex;
        std::condition_variable changed;
        bool pending = false;
        bool stopping = false;
    };

    void run();
    void announce_if_raised();

    std::shared_ptr<Database> database_;
    Announce announce_;
    std::chrono::milliseconds other_writers_;
    std::shared_ptr<Wake> wake_;
    StoreGeneration seen_;
    std::int64_t seen_unstored_ = 0;
    std::int64_t announced_ = -1;
    std::thread thread_;
};

}  // namespace qm
