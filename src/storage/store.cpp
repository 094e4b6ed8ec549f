#include "storage/store.h"

#include "common/log.h"
#include "common/time.h"
#include "platform/paths/data_directory.h"
#include "storage/database.h"
#include "storage/migrations/projects_migration.h"
#include "storage/migrations/thread_title_migration.h"
#include "storage/migrations/upgrades.h"
#include "storage/recovery.h"
#include "storage/runtime_meta.h"
#include "storage/snapshot_revision.h"
#include "storage/store_notice.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qm {

namespace {

constexpr int BACKUP_PAGES_PER_STEP = 100;

// Written into every row the recovery touches; fixed-width so it sorts.
std::string start_time_text() { return format_rfc3339(std::chrono::system_clock::now(), FractionDigits::Milliseconds); }

std::error_code last_os_error() { return std::error_code(errno, std::generic_category()); }

// Creates `file` empty with mode 0600 unless something already exists there.
// SQLite gives its journal, write-ahead log and shared-memory files the mode
// of the database file, so this keeps all of them private.
std::error_code create_private_file(const std::filesystem::path& file)
{
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return last_os_error();
    ::close(fd);
    return {};
}

bool entry_exists(const std::filesystem::path& file)
{
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0;
}

// Makes the backup's rename durable before the upgrade starts changing the
// original; a folder that cannot be synced still holds the complete copy.
void sync_directory(const std::filesystem::path& directory)
{
    int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

Result<void, StorageError> copy_with_online_backup(Connection& source, const std::filesystem::path& destination_file)
{
    auto destination = TRY(open_connection(destination_file));
    sqlite3_backup* backup = sqlite3_backup_init(destination.handle(), "main", source.handle(), "main");
    if (!backup)
        return unexpected(storage_error_from_sqlite(destination.handle(), sqlite3_errcode(destination.handle())));
    int rc = SQLITE_OK;
    do {
        rc = sqlite3_backup_step(backup, BACKUP_PAGES_PER_STEP);
    } while (rc == SQLITE_OK);
    int finished = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        return unexpected(storage_error_from_sqlite(destination.handle(), rc));
    if (finished != SQLITE_OK)
        return unexpected(storage_error_from_sqlite(destination.handle(), finished));
    return {};
}

// The copy is written beside its final name and renamed when complete: a copy
// cut short must not exist under the final name, whose mere presence stops
// every later attempt.
Result<void, StorageError> take_pre_project_backup(Connection& source, const std::filesystem::path& data_directory)
{
    auto final_file = data_directory / PRE_PROJECT_BACKUP_FILE_NAME;
    if (entry_exists(final_file))
        return {};
    auto partial_file = data_directory / (std::string(PRE_PROJECT_BACKUP_FILE_NAME) + ".partial");
    ::unlink(partial_file.c_str());
    if (auto error = create_private_file(partial_file))
        return unexpected(StorageError::io(error));
    auto copied = copy_with_online_backup(source, partial_file);
    if (copied && ::rename(partial_file.c_str(), final_file.c_str()) != 0)
        copied = unexpected(StorageError::io(last_os_error()));
    if (!copied) {
        ::unlink(partial_file.c_str());
        return copied;
    }
    sync_directory(data_directory);
    return {};
}

Result<Connection, StorageError> open_database_file(const std::filesystem::path& data_directory)
{
    auto file = data_directory / DATABASE_FILE_NAME;
    if (file.native().find('\0') == std::string::npos)
        create_private_file(file);  // An existing file is used as it is; other failures surface in the open.
    auto connection = TRY(open_connection(file));
    int rc = sqlite3_busy_timeout(connection.handle(), BUSY_TIMEOUT_MS);
    if (rc != SQLITE_OK)
        return unexpected(storage_error_from_sqlite(connection.handle(), rc));
    // With the write-ahead log, NORMAL syncs at checkpoints rather than at
    // every commit: a crash of the application loses nothing and the file
    // never corrupts; only a power loss may take the last commits back. Run
    // monitors commit once per read of every running agent, which a sync per
    // commit would hold behind the disk.
    TRY(connection.execute("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;"));
    return connection;
}

// The reading connections, opened once the file is upgraded: they see the
// schema the writer made.
Result<std::vector<Connection>, StorageError> open_readers(const std::filesystem::path& file)
{
    std::vector<Connection> readers;
    for (std::size_t i = 0; i < STORE_READERS; ++i)
        readers.push_back(TRY(open_reading_connection(file, BUSY_TIMEOUT_MS)));
    return readers;
}

// The store's open once its files were looked at: see open_store.
Result<OpenedStore, StorageError> open_inspected_store(const std::filesystem::path& directory,
                                                       StoreFileInspection& inspection)
{
    auto connection = TRY(open_database_file(directory));
    auto notice = finish_store_file_inspection(inspection, connection);
    if (TRY(needs_pre_project_backup(connection)))
        TRY(take_pre_project_backup(connection, directory));
    TRY(migrate_schema(connection));
    TRY(carry_unstored_snapshot_rises(connection));
    TRY(carry_shown_snapshot_revision(connection, notice.has_value()));
    mark_store_used(directory);

    auto database = std::make_shared<Database>(std::move(connection));
    if (auto readers = open_readers(directory / DATABASE_FILE_NAME))
        database->add_readers(std::move(*readers));
    else
        log::warnf("the store in {} is read through its one connection: {}", directory.string(),
                   readers.error().debug_string());
    TRY(retitle_editor_context_threads(*database));
    TRY(recover_interrupted_work(*database, start_time_text()));
    auto switch_value = TRY(read_runtime_meta(*database, runtime_meta_keys::BACKGROUND_RUNNER_ENABLED));
    return OpenedStore{std::move(database), switch_value && *switch_value == "true", std::move(notice)};
}

}  // namespace

Result<bool, StorageError> needs_pre_project_backup(Connection& connection)
{
    auto table = TRY(connection.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'workspaces'"));
    if (!TRY(table.step()))
        return false;
    auto columns = TRY(connection.prepare("PRAGMA table_info(workspaces)"));
    while (TRY(columns.step())) {
        if (TRY(columns.text(1)) == "project_id")
            return false;
    }
    return any_workspace_exists(connection);
}

Result<OpenedStore, StorageError> open_store(const std::filesystem::path& data_directory)
{
    if (data_directory.native().find('\0') != std::string::npos)
        return unexpected(StorageError::io(std::make_error_code(std::errc::invalid_argument)));
    if (auto error = create_private_directories(data_directory))
        return unexpected(StorageError::io(error));
    // An absolute name can never be read as a "file:" URI.
    std::error_code absolute_error;
    auto directory = std::filesystem::absolute(data_directory, absolute_error);
    if (absolute_error)
        return unexpected(StorageError::io(absolute_error));

    // Before SQLite replays the write-ahead log, and before an emptied file
    // gets a new schema: afterwards nothing shows what was lost.
    log_sqlite_notices();
    auto inspection = inspect_store_files(directory);
    auto opened = open_inspected_store(directory, inspection);
    if (!opened)
        discard_start_copy(inspection);
    return opened;
}

}  // namespace qm
