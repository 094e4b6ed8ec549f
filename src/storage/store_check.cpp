/*
 * Runs SQLite's quick check on a background thread and keeps, in two files beside the store, what
 * the next start needs to decide whether to check again. The constructor makes that decision,
 * leaves the running mark and, when a check is due, starts the thread. The thread and stop() meet
 * under one mutex: the thread publishes its connection's handle there, and stop() sets the flag
 * and interrupts the handle. The mark's fate is settled last, after the join.
 */
#include "storage/store_check.h"

#include "common/atomic_file.h"
#include "common/log.h"
#include "storage/database.h"
#include "storage/storage_command_errors.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

namespace qm {

namespace {

// The idle class of the I/O scheduler: the check reads only while nothing
// else wants the disk (where the scheduler knows classes).
constexpr int IOPRIO_WHO_PROCESS = 1;
constexpr int IOPRIO_CLASS_IDLE = 3;
// The class sits above the 13 bits of the level: 3 << 13 is 24576, idle at level 0.
constexpr int IOPRIO_CLASS_SHIFT = 13;

void lower_this_threads_priority()
{
    // Linux keeps the nice value per thread, so this id leaves the application's other threads
    // alone. If either call is refused, the check runs all the same.
    auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, thread, 19);
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, thread, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
}

}  // namespace

Result<std::optional<std::string>, StorageError> find_store_damage(Connection& connection,
                                                                   std::chrono::steady_clock::time_point deadline)
{
    // SQLite calls this about every 1,000 steps of its virtual machine; a 1 ends the statement
    // with SQLITE_INTERRUPT, read below as no claim. The context points at this call's own
    // parameter, so the handler must be gone before the return.
    sqlite3_progress_handler(
        connection.handle(), 1'000,
        [](void* context) {
            auto until = *static_cast<std::chrono::steady_clock::time_point*>(context);
            return std::chrono::steady_clock::now() >= until ? 1 : 0;
        },
        &deadline);
    std::optional<std::string> damage;
    // Errors are gathered, not returned on the spot, so that they too reach the handler's removal.
    std::optional<StorageError> failure;
    // One problem is enough to say so; the log names it.
    if (auto check = connection.prepare("PRAGMA quick_check(1)"); !check) {
        failure = check.error();
    } else if (auto row = check->step(); !row) {
        failure = row.error();
    } else if (*row) {
        if (auto text = check->text(0); !text)
            failure = text.error();
        else if (*text != "ok")
            damage = *text;
    }
    sqlite3_progress_handler(connection.handle(), 0, nullptr, nullptr);
    if (failure) {
        const auto* sqlite = failure->sqlite_failure();
        // Drops the extended part: 779 (a corrupt index) & 0xff is 11, SQLITE_CORRUPT. Busy
        // carries no SQLite failure and gives 0 here, so it is told by its kind.
        int primary = sqlite ? sqlite->primary_code() : 0;
        // A store too damaged to be checked is damaged; a check cut short by
        // its deadline or an interrupt, or held up by a writer, claims
        // nothing.
        if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB)
            return std::optional<std::string>(*failure->cause());
        if (primary == SQLITE_INTERRUPT || failure->kind() == StorageError::Kind::Busy)
            return std::optional<std::string>();
        return unexpected(*failure);
    }
    return damage;
}

namespace {

std::optional<std::chrono::system_clock::time_point> last_finished_check(const std::filesystem::path& data_directory)
{
    std::ifstream file(data_directory / STORE_CHECKED_FILE);
    std::string text;
    if (!file || !std::getline(file, text))
        return std::nullopt;
    std::int64_t seconds = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole line must be the number: "1700000000x" stops short of the end and counts as no
    // check, which makes one due.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

void note_finished_check(const std::filesystem::path& data_directory)
{
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (auto written = write_file_atomically(data_directory / STORE_CHECKED_FILE, std::to_string(seconds), 0600);
        !written)
        log::warnf("the time of the store's check could not be kept: {}", written.error().message());
}

}  // namespace

bool store_check_due(const std::filesystem::path& data_directory, std::chrono::system_clock::time_point now)
{
    std::error_code error;
    // A mark that cannot be looked for counts as found.
    if (std::filesystem::exists(data_directory / STORE_RUNNING_MARK, error) || error)
        return true;
    auto last = last_finished_check(data_directory);
    if (!last)
        return true;
    // The distance either way: a time 30 hours ahead makes a check due, where a plain difference
    // of -30 hours would put it off.
    auto since = now > *last ? now - *last : *last - now;
    return since >= STORE_CHECK_INTERVAL;
}

StoreCheck::StoreCheck(std::filesystem::path database_file, std::chrono::milliseconds delay,
                       std::function<void(const std::string& problem)> on_damage)
{
    auto directory = database_file.parent_path();
    // Asked before the mark is made below: this run's own mark would make every start due.
    due_ = store_check_due(directory, std::chrono::system_clock::now());
    running_mark_ = directory / STORE_RUNNING_MARK;
    if (auto marked = write_file_atomically(running_mark_, "", 0600); !marked)
        log::warnf("the store's running mark could not be made: {}", marked.error().message());
    if (!due_) {
        finished_ = true;
        return;
    }
    log::infof("the store {} is checked after this start", database_file.string());
    thread_ = std::thread(&StoreCheck::run, this, std::move(database_file), delay, std::move(on_damage));
}

StoreCheck::~StoreCheck() { stop(); }

void StoreCheck::run(std::filesystem::path database_file, std::chrono::milliseconds delay,
                     std::function<void(const std::string&)> on_damage)
{
    // Locks mutex_, which one thread cannot lock twice: callers must have let go of it.
    auto finish = [this] {
        std::lock_guard lock(mutex_);
        checking_ = nullptr;
        finished_ = true;
        stopped_.notify_all();
    };
    std::optional<Connection> connection;
    {
        std::unique_lock lock(mutex_);
        if (stopped_.wait_for(lock, delay, [this] { return stopping_; })) {
            lock.unlock();
            return finish();
        }
    }
    lower_this_threads_priority();
    auto opened = open_read_only_connection(database_file);
    if (!opened) {
        log::warnf("the store {} could not be checked: {}", database_file.string(), opened.error().debug_string());
        return finish();
    }
    connection.emplace(std::move(*opened));
    bool stopped_before = false;
    {
        // `finish` takes the lock itself: it is called once this one is let go.
        std::lock_guard lock(mutex_);
        // A stop that came while the file was being opened found no handle to interrupt; the flag,
        // read under the lock that publishes the handle, catches it.
        stopped_before = stopping_;
        if (!stopped_before)
            checking_ = connection->handle();
    }
    if (stopped_before)
        return finish();
    auto damage = find_store_damage(*connection, std::chrono::steady_clock::time_point::max());
    bool stopped = false;
    {
        // The interrupt must not reach a connection that is going away.
        std::lock_guard lock(mutex_);
        checking_ = nullptr;
        stopped = stopping_;
        // A problem counts even when a stop came meanwhile; finding none counts only without one,
        // since an interrupted check also answers none. An error leaves this false, so the check
        // stays due.
        ran_to_end_ = damage && (*damage || !stopped);
    }
    connection.reset();
    if (!damage) {
        log::warnf("the store {} could not be checked: {}", database_file.string(), damage.error().debug_string());
    } else if (*damage) {
        // Said again at every start until it is mended.
        std::error_code ignored;
        std::filesystem::remove(database_file.parent_path() / STORE_CHECKED_FILE, ignored);
    } else if (!stopped) {
        // A check cut short claims nothing: it is due again.
        note_finished_check(database_file.parent_path());
    }
    if (damage && *damage) {
        log::errorf("the store {} is damaged ({}). {}", database_file.string(), **damage, STORE_DAMAGED_MESSAGE);
        // Called without the lock and before finish(): wait() returns only after the callback,
        // which must therefore not call wait() itself.
        if (on_damage)
            on_damage(**damage);
    }
    finish();
}

void StoreCheck::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        if (checking_)
            sqlite3_interrupt(checking_);
        stopped_.notify_all();
    }
    // A stop() called from `on_damage` runs on the check's own thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    bool stays_due = false;
    {
        std::lock_guard lock(mutex_);
        stays_due = due_ && !ran_to_end_;
    }
    // The first stop() empties the path, so the destructor's later call leaves the files alone.
    if (running_mark_.empty())
        return;
    // A check cut short by a quit is owed to the next start: the mark keeps
    // it due even within the day of the last whole check.
    if (stays_due) {
        log::infof("the store's check did not run to its end: the next start checks it");
    } else {
        std::error_code ignored;
        std::filesystem::remove(running_mark_, ignored);
    }
    running_mark_.clear();
}

void StoreCheck::wait()
{
    std::unique_lock lock(mutex_);
    // Only finished_ ends the wait: stop() signals the same condition to cut the delay short.
    stopped_.wait(lock, [this] { return finished_; });
}

}  // namespace qm
