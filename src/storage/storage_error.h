#pragma once
// The error of every store operation and its mappings.

#include "common/command_error.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

struct sqlite3;

namespace qm {

// SQLite's primary codes of a damaged database, kept here so that this
// header needs no sqlite3.h.
inline constexpr int SQLITE_CORRUPT_CODE = 11;
inline constexpr int SQLITE_NOTADB_CODE = 26;

// A failure of SQLite or of the access layer around it. `extended_code` is
// SQLite's extended result code; 0 marks an access-layer error that is not a
// SQLite result code (no row, a column of the wrong type, a bad parameter).
struct SqliteFailure {
    int extended_code = 0;
    std::string message;

    int primary_code() const { return extended_code & 0xff; }
};

class StorageError {
public:
    enum class Kind { Sqlite, Json, Io, Migration, Validation, Busy };

    static StorageError sqlite(SqliteFailure failure);
    static StorageError json(std::string reader_error);
    static StorageError io(std::error_code error);
    static StorageError migration() { return StorageError(Kind::Migration); }
    static StorageError validation() { return StorageError(Kind::Validation); }
    static StorageError busy() { return StorageError(Kind::Busy); }

    Kind kind() const { return kind_; }
    // Whether the failure came from a disk without space (SQLite's "full",
    // ENOSPC, a quota), whatever the kind: said in place of the kind's text.
    bool disk_full() const { return disk_full_; }
    // Whether SQLite found the database damaged ("malformed", "not a
    // database"): said in place of the kind's text too.
    bool store_damaged() const
    {
        return kind_ == Kind::Sqlite && sqlite_.extended_code != 0 &&
               (sqlite_.primary_code() == SQLITE_CORRUPT_CODE || sqlite_.primary_code() == SQLITE_NOTADB_CODE);
    }
    // This error, marked as caused by a full disk when `cause` was: a step
    // that reports its own kind keeps the one cause the user can mend.
    StorageError caused_by(const StorageError& cause) const;
    // The fixed display text of the kind, or the full disk's or the damaged
    // store's; never includes the carried error.
    const char* message() const;
    // The carried error of Sqlite, Json and Io, as text; none for the others.
    std::optional<std::string> cause() const;
    // The kind's name, followed for Sqlite, Json and Io by the carried error
    // in parentheses.
    std::string debug_string() const;
    // The SQLite failure carried by a Sqlite error.
    const SqliteFailure* sqlite_failure() const { return kind_ == Kind::Sqlite ? &sqlite_ : nullptr; }

private:
    explicit StorageError(Kind kind) : kind_(kind) {}
    friend StorageError storage_error_from_sqlite(sqlite3* db, int rc);

    Kind kind_;
    bool disk_full_ = false;
    SqliteFailure sqlite_;
    std::string json_;
    std::error_code io_;
};

// Busy and locked (any extended form of either) become Busy; everything else
// becomes Sqlite carrying the failure unchanged.
StorageError storage_error_from_sqlite(SqliteFailure failure);
// The failure SQLite reports for `db` after result code `rc`.
StorageError storage_error_from_sqlite(sqlite3* db, int rc);
// An access-layer failure (no row, type mismatch, parameter count, …).
StorageError storage_access_error(std::string message);

// The one mapping of a storage failure onto a command family's errors: a
// full disk gives `full`, a damaged store `damaged`, Busy `busy`, Validation `invalid`, anything else
// `failed`. The cause is logged under `where` (a warning when busy, an error
// otherwise).
struct StorageFailureErrors {
    CommandError busy;
    CommandError invalid;
    CommandError failed;
    CommandError full;
    CommandError damaged;
};
CommandError command_error_from_storage(const StorageError& error, const StorageFailureErrors& errors,
                                        std::string_view where);
// The same for commands that answer a bare sentence: the kind's own text,
// the cause logged the same way.
std::string storage_failure_sentence(const StorageError& error, std::string_view where);

// The mapping of each family. Projects, workspaces and the desktop snapshot
// answer with one sentence for every storage failure.
CommandError workspace_command_error_from_storage_error(const StorageError& error);
inline CommandError to_command_error(const StorageError& error)
{
    return workspace_command_error_from_storage_error(error);
}
// The agent, run, task and team commands.
CommandError command_error_from_storage_error(const StorageError& error);
// The workspace thread and comment commands.
CommandError thread_command_error(const StorageError& error);

}  // namespace qm
