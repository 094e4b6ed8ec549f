#pragma once
// Copies the store's write-ahead log into its database file on a thread of
// its own. SQLite's automatic checkpoint runs inside the commit that fills
// the log, while the committer holds the writing connection's lock: with
// runs streaming, every caller of that lock (a page's snapshot too) would
// wait for the copy. Here a commit only notes that the log is due; the
// copy is passive, so it never waits for, nor holds up, a reader or the
// writer.

#include "common/result.h"
#include "storage/database.h"
#include "storage/storage_error.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qm {

// The log's size in pages from which a copy is due: SQLite's own default.
inline constexpr int LOG_CHECKPOINT_PAGES = 1000;

class LogCheckpointer {
public:
    // Takes over the checkpoints of `database`'s writing connection; `file`
    // is its database file, opened once more for the copies.
    static Result<std::unique_ptr<LogCheckpointer>, StorageError> start(std::shared_ptr<Database> database,
                                                                        const std::filesystem::path& file);
    // Gives the checkpoints back to the writing connection and ends the
    // thread.
    ~LogCheckpointer();
    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // Copies done so far (for tests).
    std::uint64_t copies() const;

private:
    LogCheckpointer() = default;
    static int on_commit(void* self, struct sqlite3* db, const char* name, int pages);
    void run();

    std::shared_ptr<Database> database_;
    std::optional<Connection> copier_;
    mutable std::mutex mutex_;
    std::condition_variable due_changed_;
    bool due_ = false;
    bool stopping_ = false;
    std::uint64_t copies_ = 0;
    std::thread thread_;
};

}  // namespace qm
