/*
 * Carries each rise of the snapshot revision from the writer to a callback on a thread of its own.
 * A commit hook, or wake_all for rises kept in memory, marks a shared Wake as pending; the thread
 * then reads the store's generation and revision and calls back only when the revision is higher
 * than the last one announced. The hook runs with the store locked, so the thread must not hold
 * the Wake's mutex while it asks for the store lock. A timed wait picks up commits that the hook
 * does not see.
 */
#include "desktop_snapshot/snapshot_revision_announcer.h"

#include "common/json/record.h"
#include "common/log.h"
#include "common/named_thread.h"
#include "storage/snapshot_revision.h"

#include <sqlite3.h>

#include <atomic>
#include <vector>

namespace qm {

boost::json::value snapshot_revision_payload(std::int64_t revision)
{
    return record::write(SnapshotRevision{revision});
}

namespace {

std::atomic<std::uint64_t> memory_changes{0};

}  // namespace

std::uint64_t shown_memory_changes() { return memory_changes.load(); }

void note_shown_memory_change(Database& database, std::span<const std::string_view> parts)
{
    // On the writing connection, whose commits wake the announcer.
    auto guard = lock_storage(database);
    if (!guard) {
        log::warnf("the snapshot revision was not raised: {}", guard.error().debug_string());
        return;
    }
    // Counted before the raise, so a change counts even when its revision could only be raised in
    // memory. It is not counted when the store lock was not obtained.
    memory_changes.fetch_add(1);
    if (auto raised = raise_snapshot_revision(**guard, parts); !raised) {
        // No commit wakes the announcers for a rise kept in memory.
        log::warnf("the snapshot revision could not be stored, and is raised in memory: {}",
                   raised.error().debug_string());
        SnapshotRevisionAnnouncer::wake_all();
    }
}

namespace {

// Guards the list that announcer_wakes returns; hold it for each use of that list.
std::mutex announcers_mutex;

// Held as void because Wake is private to the class and cannot be named here; wake_all casts the
// entries back.
std::vector<std::weak_ptr<void>>& announcer_wakes()
{
    static std::vector<std::weak_ptr<void>> wakes;
    return wakes;
}

}  // namespace

void SnapshotRevisionAnnouncer::wake_all()
{
    // Strong pointers are gathered first and announcers_mutex is released before any Wake's mutex
    // is taken. The two are thus never held together, and a Wake outlives its announcer until it
    // has been notified.
    std::vector<std::shared_ptr<Wake>> woken;
    {
        std::lock_guard lock(announcers_mutex);
        auto& wakes = announcer_wakes();
        // The destructor leaves its entry in the list; expired ones are dropped here.
        std::erase_if(wakes, [](const auto& wake) { return wake.expired(); });
        for (const auto& wake : wakes)
            if (auto held = wake.lock())
                woken.push_back(std::static_pointer_cast<Wake>(held));
    }
    for (const auto& wake : woken) {
        {
            std::lock_guard lock(wake->mutex);
            wake->pending = true;
        }
        wake->changed.notify_one();
    }
}

SnapshotRevisionAnnouncer::SnapshotRevisionAnnouncer(std::shared_ptr<Database> database, Announce announce,
                                                     std::chrono::milliseconds other_writers)
    : database_(std::move(database)), announce_(std::move(announce)), other_writers_(other_writers),
      wake_(std::make_shared<Wake>())
{
    if (auto guard = lock_storage(*database_)) {
        // Runs inside the commit on the writer's thread, with the store
        // locked: it only marks the announcer awake, which reads the
        // revision once the writer has let the store go. Returning 0 lets
        // the commit go on.
        sqlite3_commit_hook((*guard)->handle(),
                            [](void* argument) {
                                auto* wake = static_cast<Wake*>(argument);
                                {
                                    std::lock_guard lock(wake->mutex);
                                    wake->pending = true;
                                }
                                wake->changed.notify_one();
                                return 0;
                            },
                            wake_.get());
        if (auto generation = store_generation(**guard))
            seen_ = *generation;
        // The revision found at the start counts as already announced, so only later rises reach
        // the callback.
        if (auto revision = read_snapshot_revision(**guard))
            announced_ = *revision;
    } else {
        log::warnf("the snapshot revision is not announced: {}", guard.error().debug_string());
    }
    {
        std::lock_guard lock(announcers_mutex);
        announcer_wakes().push_back(wake_);
    }
    // Started last, because run uses the members set up above.
    thread_ = std::thread([this] {
        name_this_thread("qm-revision");
        run();
    });
}

SnapshotRevisionAnnouncer::~SnapshotRevisionAnnouncer()
{
    if (auto guard = lock_storage(*database_))
        sqlite3_commit_hook((*guard)->handle(), nullptr, nullptr);
    {
        // Set under the mutex so that run cannot miss it between testing its condition and going
        // to sleep.
        std::lock_guard lock(wake_->mutex);
        wake_->stopping = true;
    }
    wake_->changed.notify_one();
    if (thread_.joinable())
        thread_.join();
}

void SnapshotRevisionAnnouncer::run()
{
    std::unique_lock lock(wake_->mutex);
    while (!wake_->stopping) {
        // Returns on a wake, on stopping, or after other_writers_ with neither; the last case is
        // how commits by other processes are noticed.
        wake_->changed.wait_for(lock, other_writers_, [this] { return wake_->pending || wake_->stopping; });
        if (wake_->stopping)
            return;
        // Cleared before the look, so a commit that lands during it sets the flag again and causes
        // another round. Several commits before one look share a single announcement.
        wake_->pending = false;
        // The commit hook takes this mutex while the store is locked. Keeping it here while
        // waiting for the store would take the two locks in opposite order and could deadlock.
        lock.unlock();
        announce_if_raised();
        lock.lock();
    }
}

void SnapshotRevisionAnnouncer::announce_if_raised()
{
    std::int64_t revision = 0;
    {
        auto guard = lock_storage(*database_);
        if (!guard) {
            log::warnf("the snapshot revision could not be read: {}", guard.error().debug_string());
            return;
        }
        auto generation = store_generation(**guard);
        if (!generation) {
            log::warnf("the store's generation could not be read: {}", generation.error().debug_string());
            return;
        }
        // Reads change nothing: only a store that changed is asked, or one
        // whose rises could only be kept in memory.
        const auto unstored = unstored_snapshot_rises(**guard);
        if (*generation == seen_ && unstored == seen_unstored_)
            return;
        seen_ = *generation;
        seen_unstored_ = unstored;
        auto read = read_snapshot_revision(**guard);
        if (!read) {
            log::warnf("the snapshot revision could not be read: {}", read.error().debug_string());
            return;
        }
        revision = *read;
    }
    // The store can change without the revision rising. With 7 announced, a commit that leaves 7
    // is silent, and three that lead to 10 before the next look give one call with 10.
    if (revision <= announced_)
        return;
    announced_ = revision;
    // The store lock is already released, so a slow callback does not hold up writers. An
    // exception leaving the thread would end the process, hence the catch; a revision that failed
    // this way is not tried again.
    try {
        announce_(revision);
    } catch (const std::exception& error) {
        log::warnf("the snapshot revision {} was not announced: {}", revision, error.what());
    }
}

}  // namespace qm
