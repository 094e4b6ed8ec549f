/*
 * Builds the errors that storage code returns and turns them into user sentences, log text and
 * command errors. SQLite result codes pass through storage_error_from_sqlite, which splits lock
 * contention off as Busy, while JSON and I/O failures have their own factories. A disk-full flag,
 * set when the error is made or inherited through caused_by, outranks the kind in message() and in
 * the command mapping, with store damage next.
 */
#include "storage/storage_error.h"

#include "common/disk_full.h"
#include "common/log.h"
#include "storage/storage_command_errors.h"

#include <fmt/format.h>
#include <sqlite3.h>

namespace qm {

// Stops the build if the project's own copies of these codes differ from SQLite's.
static_assert(SQLITE_CORRUPT_CODE == SQLITE_CORRUPT && SQLITE_NOTADB_CODE == SQLITE_NOTADB);

StorageError StorageError::sqlite(SqliteFailure failure)
{
    StorageError error(Kind::Sqlite);
    // Code 0 stands for a failure without an SQLite code, so it never counts as a full disk.
    error.disk_full_ = failure.extended_code != 0 && failure.primary_code() == SQLITE_FULL;
    error.sqlite_ = std::move(failure);
    return error;
}

StorageError StorageError::json(std::string reader_error)
{
    StorageError error(Kind::Json);
    error.json_ = std::move(reader_error);
    return error;
}

StorageError StorageError::io(std::error_code code)
{
    StorageError error(Kind::Io);
    error.disk_full_ = is_disk_full_error(code);
    error.io_ = code;
    return error;
}

// Keeps this error's kind and detail and takes over only the disk-full flag: a Migration error
// caused by a full disk stays Migration, but its message() asks the user to free space.
StorageError StorageError::caused_by(const StorageError& cause) const
{
    StorageError error = *this;
    error.disk_full_ = disk_full_ || cause.disk_full_;
    return error;
}

const char* StorageError::message() const
{
    if (disk_full_)
        return DISK_FULL_MESSAGE;
    if (store_damaged())
        return STORE_DAMAGED_MESSAGE;
    switch (kind_) {
    case Kind::Sqlite: return "storage is unavailable";
    case Kind::Json: return "storage data is invalid";
    case Kind::Io: return "storage directory could not be prepared";
    case Kind::Migration: return "storage migration failed";
    case Kind::Validation: return "storage input is invalid";
    case Kind::Busy: return "storage is busy";
    }
    return "storage is unavailable";
}

std::optional<std::string> StorageError::cause() const
{
    switch (kind_) {
    case Kind::Sqlite:
        if (sqlite_.extended_code == 0)
            return sqlite_.message;
        return fmt::format("{} (code {}, extended code {})", sqlite_.message, sqlite_.primary_code(),
                           sqlite_.extended_code);
    case Kind::Json: return json_;
    case Kind::Io: return io_.message();
    default: return std::nullopt;
    }
}

std::string StorageError::debug_string() const
{
    switch (kind_) {
    // cause() returns text on both of its Sqlite paths, so the optional is never empty here.
    case Kind::Sqlite: return fmt::format("Sqlite({})", *cause());
    case Kind::Json: return fmt::format("Json({})", json_);
    case Kind::Io: return fmt::format("Io({} ({}))", io_.message(), io_.value());
    case Kind::Migration: return disk_full_ ? "Migration(disk full)" : "Migration";
    case Kind::Validation: return "Validation";
    case Kind::Busy: return "Busy";
    }
    return "Sqlite";
}

// Compares primary codes so that extended variants match too: SQLITE_BUSY_SNAPSHOT (517) has
// primary code 5, SQLITE_BUSY. A Busy error drops the SQLite message and codes.
StorageError storage_error_from_sqlite(SqliteFailure failure)
{
    if (failure.extended_code != 0) {
        int primary = failure.primary_code();
        if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
            return StorageError::busy();
    }
    return StorageError::sqlite(std::move(failure));
}

StorageError storage_error_from_sqlite(sqlite3* db, int rc)
{
    // The connection's own record names the failure more precisely than `rc`
    // when both agree; when they do not (a failure raised outside a statement,
    // such as by the backup interface), `rc` is the authority.
    int code = rc;
    std::string message = sqlite3_errstr(rc);
    bool out_of_space = false;
    if (db) {
        int recorded = sqlite3_extended_errcode(db);
        // The low byte is the primary code. With rc 10 (SQLITE_IOERR) and a recorded 1034
        // (SQLITE_IOERR_FSYNC), both give 10, so the more precise 1034 is kept.
        if ((recorded & 0xff) == (rc & 0xff)) {
            code = recorded;
            message = sqlite3_errmsg(db);
            // A write that failed for want of space can surface as an I/O
            // error (a sync, a truncation) rather than as "full".
            out_of_space = (rc & 0xff) == SQLITE_IOERR && is_disk_full_errno(sqlite3_system_errno(db));
        }
    }
    auto error = storage_error_from_sqlite(SqliteFailure{code, std::move(message)});
    // Set afterwards because the sqlite factory recognises only SQLITE_FULL; the I/O code stays in
    // the error for the log.
    if (out_of_space)
        error.disk_full_ = true;
    return error;
}

// Passing code 0 keeps the error from being taken for Busy or a full disk, and cause() then shows
// the message without numbers.
StorageError storage_access_error(std::string message)
{
    return StorageError::sqlite(SqliteFailure{0, std::move(message)});
}

CommandError command_error_from_storage(const StorageError& error, const StorageFailureErrors& errors,
                                        std::string_view where)
{
    // Tested before the kind, so a Migration or Io error carrying the disk-full flag gets the full
    // answer, not the general failed one.
    if (error.disk_full() || error.store_damaged()) {
        log::error(where, error.debug_string());
        return error.disk_full() ? errors.full : errors.damaged;
    }
    switch (error.kind()) {
    case StorageError::Kind::Busy: log::warn(where, error.debug_string()); return errors.busy;
    case StorageError::Kind::Validation: log::error(where, error.debug_string()); return errors.invalid;
    default: log::error(where, error.debug_string()); return errors.failed;
    }
}

// Logs at the same levels as command_error_from_storage, but returns the general sentence of
// message() rather than a command family's own error.
std::string storage_failure_sentence(const StorageError& error, std::string_view where)
{
    if (error.kind() == StorageError::Kind::Busy)
        log::warn(where, error.debug_string());
    else
        log::error(where, error.debug_string());
    return error.message();
}

CommandError workspace_command_error_from_storage_error(const StorageError& error)
{
    // The braces fill the answers by position: busy, invalid, failed, full, damaged. All are
    // command errors, so a swapped pair would still compile and give callers the wrong answer.
    return command_error_from_storage(error,
                                      {WORKSPACE_STORAGE_BUSY, WORKSPACE_STORAGE_INVALID, WORKSPACE_STORAGE_FAILED,
                                       WORKSPACE_DISK_FULL, WORKSPACE_STORE_DAMAGED},
                                      "workspace storage");
}

CommandError command_error_from_storage_error(const StorageError& error)
{
    return command_error_from_storage(error,
                                      {AGENT_STORAGE_BUSY, AGENT_INVALID_ARGUMENT, AGENT_STORAGE_FAILED,
                                       AGENT_DISK_FULL, AGENT_STORE_DAMAGED},
                                      "agent storage");
}

CommandError thread_command_error(const StorageError& error)
{
    // A Validation failure answers with the thread family's general invalid-argument error, as the
    // agent mapping does with its own; the workspace family has a storage-specific one.
    return command_error_from_storage(error,
                                      {THREAD_STORAGE_BUSY, THREAD_INVALID_ARGUMENT, THREAD_STORAGE_FAILED,
                                       THREAD_DISK_FULL, THREAD_STORE_DAMAGED},
                                      "workspace thread storage");
}

}  // namespace qm
