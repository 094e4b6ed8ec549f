#pragma once
// The look for damage in the whole store (SQLite's quick check). It reads
// every page, so its time grows with the stored history: it runs after the
// start, on a thread and a read-only connection of its own at the lowest
// priority, and what it finds reaches the window's banner from there. It
// runs only where it can find something: after a start that followed a run
// which did not end in order (a crash, a kill, a power loss), and otherwise
// at most once a day.

#include "common/result.h"
#include "storage/storage_error.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct sqlite3;

namespace qm {

class Connection;

// How long after the start the check begins: the start's own reads of a
// cold disk come first.
inline constexpr std::chrono::seconds STORE_CHECK_DELAY{3};

// Beside the store: the mark of a run under way, made as the check is set
// up and removed as it goes with the application's orderly end, and the
// time (seconds since the Unix epoch) of the last check that ran to its end.
inline constexpr const char* STORE_RUNNING_MARK = "quillmarrow.running";
inline constexpr const char* STORE_CHECKED_FILE = "quillmarrow.checked";
inline constexpr std::chrono::hours STORE_CHECK_INTERVAL{24};

// Whether a start at `now` checks the store in `data_directory`: the last
// run left its running mark behind, or no check has run to its end, or the
// last one did so a day or more from `now` (either way: a clock set back).
bool store_check_due(const std::filesystem::path& data_directory, std::chrono::system_clock::time_point now);

// The first problem SQLite's quick check finds in the store, or none: none
// also when the check did not finish by `deadline` or was interrupted (it
// is then given up, not waited for).
Result<std::optional<std::string>, StorageError> find_store_damage(Connection& connection,
                                                                   std::chrono::steady_clock::time_point deadline);

class StoreCheck {
public:
    // Marks the run under way beside `database_file` and, when the check is
    // due (store_check_due), starts it after `delay`. A problem found is
    // logged with the file's path and handed to `on_damage`, on the check's
    // thread. Its end (stop, or going away) is the run's orderly end: the
    // running mark goes with it, unless a due check has not run to its end
    // (the user quit before or while it ran), which stays due.
    StoreCheck(std::filesystem::path database_file, std::chrono::milliseconds delay,
               std::function<void(const std::string& problem)> on_damage);
    StoreCheck(const StoreCheck&) = delete;
    StoreCheck& operator=(const StoreCheck&) = delete;
    ~StoreCheck();

    // Ends the check where it stands (claiming nothing), waits for its
    // thread and removes the running mark unless the check stays due; for
    // the application's shut-down.
    void stop();
    // Waits until the check has run to its end (at once when not due).
    void wait();
    // Whether this start checks the store.
    bool due() const { return due_; }

private:
    void run(std::filesystem::path database_file, std::chrono::milliseconds delay,
             std::function<void(const std::string&)> on_damage);

    std::filesystem::path running_mark_;
    bool due_ = false;
    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    bool finished_ = false;
    // The check read the whole store and said what it found.
    bool ran_to_end_ = false;
    sqlite3* checking_ = nullptr;  // while the check runs, for the interrupt
    std::thread thread_;
};

}  // namespace qm
