#pragma once
// The one SQLite connection of the process, its lock, and the small RAII
// statement wrapper every store query goes through.

#include "common/guarded.h"
#include "common/result.h"
#include "storage/storage_error.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qm {

class Connection;

// A prepared statement. Values are bound by 1-based index; the first bind
// failure is kept and reported by the next step, so binding reads as a chain.
// Columns are read by 0-based index.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, std::nullopt_t);
    Statement& bind(int index, const std::optional<std::string>& text);

    // Advances to the next row: true when a row is ready, false when done.
    Result<bool, StorageError> step();
    // Runs the statement to its end, ignoring any rows.
    Result<void, StorageError> run();
    // Rewinds for another run with the same or new bindings.
    void reset();

    bool is_null(int column) const;
    // Strict readers: a value of another type is an access-layer Sqlite error.
    Result<std::string, StorageError> text(int column) const;
    Result<std::optional<std::string>, StorageError> optional_text(int column) const;
    Result<std::int64_t, StorageError> int64(int column) const;
    Result<std::optional<std::int64_t>, StorageError> optional_int64(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, bool* cached_in_use) : stmt_(stmt), cached_in_use_(cached_in_use) {}
    void note_bind(int rc);
    void release();

    sqlite3_stmt* stmt_ = nullptr;
    // Set for a statement borrowed from the connection's cache: released by
    // rewinding it, not by finalizing it.
    bool* cached_in_use_ = nullptr;
    int bind_error_ = 0;
};

// An open SQLite connection. Not thread-safe by itself: reach it through
// `lock_storage` once it is shared.
class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) {}
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&&) = delete;
    Connection(const Connection&) = delete;
    ~Connection();

    Result<Statement, StorageError> prepare(std::string_view sql);
    // Prepared once and kept on the connection; while a borrowed statement is
    // still alive a second borrower gets a fresh one.
    Result<Statement, StorageError> prepare_cached(const std::string& sql);
    // Runs one or more statements that take no parameters.
    Result<void, StorageError> execute(const char* sql);

    bool in_transaction() const;
    Result<void, StorageError> begin_immediate() { return execute("BEGIN IMMEDIATE"); }
    // "COMMIT"; then, whether it succeeded or not, a rollback when the
    // connection is still inside a transaction. Returns the commit's error.
    Result<void, StorageError> finish_transaction();
    // The rollback after a failure; its own failure is ignored.
    void rollback_if_open();

    std::int64_t changes() const;
    sqlite3* handle() const { return db_; }

    // Finalizes the kept statements no one has borrowed now.
    void drop_statement_cache();

private:
    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        std::unique_ptr<bool> in_use;
    };

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, CachedStatement> cache_;
};

// Where the store stands: rows changed through this connection and commits
// by any other. A figure read while it stays the same still holds.
struct StoreGeneration {
    std::int64_t changes = 0;
    std::int64_t data_version = 0;
    bool operator==(const StoreGeneration&) const = default;
};

Result<StoreGeneration, StorageError> store_generation(Connection& connection);

// Opens (creating when missing) the database file read-write with URI names
// allowed and SQLite's own per-connection mutex off, with extended result
// codes on.
Result<Connection, StorageError> open_connection(const std::filesystem::path& file);

// Opens an existing database file read-only (SQLite's per-connection mutex
// off, extended result codes on), for a check of the file on its own.
Result<Connection, StorageError> open_read_only_connection(const std::filesystem::path& file);

// Opens one of the store's reading connections on an existing file: as
// above, waiting up to `busy_timeout_ms` for a lock, with every write
// refused ("PRAGMA query_only"), its temporary schema's included, so that a
// write through a reader fails with SQLITE_READONLY instead of slipping in.
Result<Connection, StorageError> open_reading_connection(const std::filesystem::path& file, int busy_timeout_ms);

// Runs `body(connection)` inside "BEGIN IMMEDIATE" … "COMMIT"; on failure the
// transaction is rolled back and the body's (or the commit's) error returned.
template <class Body>
auto with_transaction(Connection& connection, Body&& body) -> decltype(body(connection))
{
    TRY(connection.begin_immediate());
    auto outcome = body(connection);
    if (!outcome) {
        connection.rollback_if_open();
        return outcome;
    }
    TRY(connection.finish_transaction());
    return outcome;
}

using StorageGuard = Guarded<Connection>::Guard;

// The store shared by every subsystem: one writing connection behind one
// lock, and reading connections beside it that refuse every write (see
// open_reading_connection). In the write-ahead log a reader sees the last
// commit and waits neither for the writer's lock nor for its open
// transaction.
class Database {
public:
    explicit Database(Connection connection) : connection_(std::in_place, std::move(connection)) {}

    // Adds connections opened on the same file, for reading only. Called
    // before the store is shared.
    void add_readers(std::vector<Connection> readers);

private:
    friend Result<StorageGuard, StorageError> lock_storage(Database& database);
    friend void release_store_caches(Database& database);
    friend std::size_t store_cache_bytes(Database& database);
    friend Result<StorageGuard, StorageError> read_storage(Database& database);
    Guarded<Connection> connection_;
    std::vector<std::unique_ptr<Guarded<Connection>>> readers_;
    std::atomic<std::size_t> next_reader_{0};
};

// Takes the writing connection's lock. Fails with Busy when an earlier
// holder ended abnormally while holding it. The lock is not re-entrant.
Result<StorageGuard, StorageError> lock_storage(Database& database);

// Gives back the page caches and kept statements of the store's connections
// that no one is using now. Each connection keeps up to its cache size of
// pages after a burst of work, and the statements it prepared during it,
// spread over the allocator's heaps, where they keep the pages around them
// resident long after the work has ended; a later read loads again what it
// needs and prepares its statements again.
void release_store_caches(Database& database);

// The bytes the store's free connections hold in their page caches now.
std::size_t store_cache_bytes(Database& database);

// Takes a reading connection: a free one, else the next in turn. A store
// without readers gives its writing connection, as lock_storage does.
// Nothing may be written through it.
Result<StorageGuard, StorageError> read_storage(Database& database);

// One read transaction on a connection taken by read_storage, held while it
// lives: every statement through `connection()` sees the same commit, and
// on a reader none waits for the writer. For work whose every statement
// only reads: a reader refuses a write with SQLITE_READONLY. A store
// without readers reads through its writer, whose lock is then held
// throughout (take no other store lock meanwhile), and whatever was
// written through it is rolled back at the end.
class ReadTransaction {
public:
    ReadTransaction(ReadTransaction&& other) noexcept;
    ReadTransaction& operator=(ReadTransaction&&) = delete;
    ReadTransaction(const ReadTransaction&) = delete;
    ~ReadTransaction();

    Connection& connection() { return **guard_; }

private:
    friend Result<ReadTransaction, StorageError> begin_reading(Database& database);
    ReadTransaction(StorageGuard guard, bool began) : guard_(std::move(guard)), began_(began) {}

    std::optional<StorageGuard> guard_;
    // Whether the transaction is this one's to end.
    bool began_ = false;
};

Result<ReadTransaction, StorageError> begin_reading(Database& database);

// How many reading connections open_store gives the store.
inline constexpr std::size_t STORE_READERS = 4;

}  // namespace qm
