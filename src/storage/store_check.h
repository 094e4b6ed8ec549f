#pragma once
// The look for damage in the whole store (SQLite's quick check). It reads
// every page, so its time grows with the stored history: it runs after the
// start, on a thread and a read-only connection of its own at the lowest
// priority, and what it finds reaches the window's banner from there.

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

// The first problem SQLite's quick check finds in the store, or none: none
// also when the check did not finish by `deadline` or was interrupted (it
// is then given up, not waited for).
Result<std::optional<std::string>, StorageError> find_store_damage(Connection& connection,
                                                                   std::chrono::steady_clock::time_point deadline);

class StoreCheck {
public:
    // Starts the check of `database_file` after `delay`. A problem found is
    // logged with the file's path and handed to `on_damage`, on the check's
    // thread.
    StoreCheck(std::filesystem::path database_file, std::chrono::milliseconds delay,
               std::function<void(const std::string& problem)> on_damage);
    StoreCheck(const StoreCheck&) = delete;
    StoreCheck& operator=(const StoreCheck&) = delete;
    ~StoreCheck();

    // Ends the check where it stands (claiming nothing) and waits for its
    // thread; for the application's shut-down.
    void stop();
    // Waits until the check has run to its end.
    void wait();

private:
    void run(std::filesystem::path database_file, std::chrono::milliseconds delay,
             std::function<void(const std::string&)> on_damage);

    std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    bool finished_ = false;
    sqlite3* checking_ = nullptr;  // while the check runs, for the interrupt
    std::thread thread_;
};

}  // namespace qm
