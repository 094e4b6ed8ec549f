#include "storage/log_checkpointer.h"

#include "common/log.h"
#include "common/named_thread.h"

#include <sqlite3.h>

namespace qm {

Result<std::unique_ptr<LogCheckpointer>, StorageError> LogCheckpointer::start(std::shared_ptr<Database> database,
                                                                              const std::filesystem::path& file)
{
    auto copier = TRY(open_connection(file));
    // A copy waits for no one; only opening its read of the log may meet
    // the writer's brief lock on the log's index.
    if (int rc = sqlite3_busy_timeout(copier.handle(), 5'000); rc != SQLITE_OK)
        return unexpected(storage_error_from_sqlite(copier.handle(), rc));
    // A connection that has read nothing has not opened the log yet, and
    // its checkpoints copy nothing.
    TRY(copier.execute("SELECT count(*) FROM sqlite_schema"));
    std::unique_ptr<LogCheckpointer> checkpointer(new LogCheckpointer());
    checkpointer->copier_.emplace(std::move(copier));
    checkpointer->database_ = std::move(database);
    checkpointer->thread_ = std::thread([self = checkpointer.get()] { self->run(); });
    auto writer = TRY(lock_storage(*checkpointer->database_));
    sqlite3_wal_hook(writer->handle(), &LogCheckpointer::on_commit, checkpointer.get());
    return checkpointer;
}

LogCheckpointer::~LogCheckpointer()
{
    if (database_) {
        // The writer checkpoints by itself again, as SQLite does by default.
        if (auto writer = lock_storage(*database_))
            sqlite3_wal_autocheckpoint((*writer)->handle(), LOG_CHECKPOINT_PAGES);
    }
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    due_changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

std::uint64_t LogCheckpointer::copies() const
{
    std::lock_guard lock(mutex_);
    return copies_;
}

int LogCheckpointer::on_commit(void* self, sqlite3* /*db*/, const char* /*name*/, int pages)
{
    if (pages < LOG_CHECKPOINT_PAGES)
        return SQLITE_OK;
    auto& checkpointer = *static_cast<LogCheckpointer*>(self);
    {
        std::lock_guard lock(checkpointer.mutex_);
        checkpointer.due_ = true;
    }
    checkpointer.due_changed_.notify_one();
    return SQLITE_OK;
}

void LogCheckpointer::run()
{
    name_this_thread("qm-checkpoint");
    std::unique_lock lock(mutex_);
    while (true) {
        due_changed_.wait(lock, [&] { return due_ || stopping_; });
        if (stopping_)
            return;
        due_ = false;
        lock.unlock();
        int rc = sqlite3_wal_checkpoint_v2(copier_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            log::warnf("the store's log was not copied into its file: {}",
                       storage_error_from_sqlite(copier_->handle(), rc).debug_string());
        lock.lock();
        ++copies_;
    }
}

}  // namespace qm
