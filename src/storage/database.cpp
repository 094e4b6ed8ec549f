/*
 * Wraps SQLite connections and prepared statements in owning objects and hands out a store's
 * connections under locks. Callers take the writer through lock_storage, where they queue in
 * order, or a reader through read_storage, which falls back to the writer when the store has no
 * readers. SQL is then prepared on the locked connection, values are bound, and rows are stepped
 * through and read, with SQLite's failures coming back as StorageError results. Statements
 * borrowed from a connection's cache share an in-use flag with it, so they must be gone before the
 * connection is.
 */
#include "storage/database.h"

#include "storage/runtime_meta.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace qm {

namespace {

const char* type_name(int type)
{
    switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
    }
}

StorageError column_type_error(int column, int type, const char* wanted)
{
    return storage_access_error(
        fmt::format("invalid column type {} at index {}, expected {}", type_name(type), column, wanted));
}

}  // namespace

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_), cached_in_use_(other.cached_in_use_), bind_error_(other.bind_error_)
{
    // Both pointers move with the ownership: were they left here, two destructors would finalize
    // or rewind the same statement.
    other.stmt_ = nullptr;
    other.cached_in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept
{
    // Without this test a self-assignment would release the statement first and then copy back the
    // null it had just left.
    if (this != &other) {
        release();
        stmt_ = other.stmt_;
        cached_in_use_ = other.cached_in_use_;
        bind_error_ = other.bind_error_;
        other.stmt_ = nullptr;
        other.cached_in_use_ = nullptr;
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release()
{
    if (!stmt_)
        return;
    // A borrowed statement belongs to the connection's cache, so it is only rewound, which ends
    // any read it had open, and stripped of its values, so the next borrower starts from NULL
    // parameters. The flag is cleared last, once the statement is ready to be lent again.
    if (cached_in_use_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *cached_in_use_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    cached_in_use_ = nullptr;
}

// Keeps the first failure of a bind chain; later ones don't overwrite it. With bind(1, …) fine,
// bind(9, …) out of range and another failure after it, step() reports the one from index 9.
void Statement::note_bind(int rc)
{
    if (rc != SQLITE_OK && bind_error_ == 0)
        bind_error_ = rc;
}

Statement& Statement::bind(int index, std::string_view text)
{
    // SQLite binds NULL for a null pointer; an empty view may carry one, and
    // empty text must stay text.
    const char* data = text.data() ? text.data() : "";
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view may point at a
    // temporary. The length is passed explicitly, so no terminator is needed.
    note_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value)
{
    note_bind(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t)
{
    note_bind(sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text)
{
    return text ? bind(index, std::string_view(*text)) : bind(index, std::nullopt);
}

Result<bool, StorageError> Statement::step()
{
    // A statement with a failed bind never runs, since it would otherwise execute with NULL or an
    // older value in that place. The failure repeats on each step until reset() clears it.
    if (bind_error_ != 0)
        return unexpected(storage_error_from_sqlite(sqlite3_db_handle(stmt_), bind_error_));
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return unexpected(storage_error_from_sqlite(sqlite3_db_handle(stmt_), rc));
}

Result<void, StorageError> Statement::run()
{
    while (TRY(step())) {
    }
    return {};
}

void Statement::reset()
{
    // The result is dropped because sqlite3_reset only repeats the failure of the last step. Bound
    // values survive it, so a loop needs to rebind only the parameters that change.
    sqlite3_reset(stmt_);
    bind_error_ = 0;
}

bool Statement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

Result<std::string, StorageError> Statement::text(int column) const
{
    // The stored type is checked before reading because SQLite would convert silently: an integer
    // 5 would come back as the text "5". NULL is an error here too; optional_text is the reader
    // for nullable columns.
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT)
        return unexpected(column_type_error(column, type, "Text"));
    auto data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // The byte count is taken after the text pointer, the order SQLite asks for, and keeps text
    // with embedded NUL characters whole.
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

Result<std::optional<std::string>, StorageError> Statement::optional_text(int column) const
{
    if (is_null(column))
        return std::optional<std::string>();
    return TRY(text(column));
}

Result<std::int64_t, StorageError> Statement::int64(int column) const
{
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER)
        return unexpected(column_type_error(column, type, "Integer"));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::optional<std::int64_t>, StorageError> Statement::optional_int64(int column) const
{
    if (is_null(column))
        return std::optional<std::int64_t>();
    return TRY(int64(column));
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_))
{
    other.db_ = nullptr;
    // A moved-from map need not be empty, and entries left in it would be finalized a second time
    // by the other connection's destructor.
    other.cache_.clear();
}

Connection::~Connection()
{
    // Cached statements are finalized before the close. An uncached Statement may still be alive
    // at that point: sqlite3_close_v2 then defers the real close until it is finalized.
    for (auto& [sql, cached] : cache_)
        sqlite3_finalize(cached.stmt);
    if (db_)
        sqlite3_close_v2(db_);
}

Result<Statement, StorageError> Connection::prepare(std::string_view sql)
{
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled; the null tail argument drops whatever
    // follows it.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return unexpected(storage_error_from_sqlite(db_, rc));
    }
    // SQLite reports success with a null statement for empty text or text holding only a comment,
    // so this case needs its own error.
    if (!stmt)
        return unexpected(storage_access_error("the statement text holds no statement"));
    return Statement(stmt, nullptr);
}

void Connection::drop_statement_cache()
{
    // Borrowed entries stay because a live Statement holds raw pointers to both the statement and
    // its flag.
    std::erase_if(cache_, [](auto& entry) {
        if (*entry.second.in_use)
            return false;
        sqlite3_finalize(entry.second.stmt);
        return true;
    });
}

Result<Statement, StorageError> Connection::prepare_cached(const std::string& sql)
{
    // The key is the exact SQL text, so two spellings of one query, even differing in a space,
    // make two entries. Entries stay until drop_statement_cache or the connection's end, so text
    // with values pasted in would keep growing the cache.
    auto found = cache_.find(sql);
    if (found == cache_.end()) {
        sqlite3_stmt* stmt = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                    nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt);
            return unexpected(storage_error_from_sqlite(db_, rc));
        }
        if (!stmt)
            return unexpected(storage_access_error("the statement text holds no statement"));
        found = cache_.emplace(sql, CachedStatement{stmt, std::make_unique<bool>(false)}).first;
    }
    // Sharing the statement with its current borrower would rewind that one's rows and overwrite
    // its values. The fresh statement carries no flag and is finalized on release.
    if (*found->second.in_use)
        return prepare(sql);
    *found->second.in_use = true;
    return Statement(found->second.stmt, found->second.in_use.get());
}

Result<void, StorageError> Connection::execute(const char* sql)
{
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK)
        return unexpected(storage_error_from_sqlite(db_, rc));
    return {};
}

// Asks SQLite instead of tracking BEGIN and COMMIT, because some errors, such as a full disk, can
// make SQLite roll back on its own.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

Result<void, StorageError> Connection::finish_transaction()
{
    // The outcome is kept before the rollback so that the caller sees why the commit failed. A
    // commit refused as busy leaves the transaction open, and the next BEGIN on this connection
    // would then fail.
    auto committed = execute("COMMIT");
    rollback_if_open();
    return committed;
}

void Connection::rollback_if_open()
{
    if (in_transaction())
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Result<StoreGeneration, StorageError> store_generation(Connection& connection)
{
    auto version = TRY(connection.prepare_cached("PRAGMA data_version"));
    if (!TRY(version.step()))
        return tl::unexpected(storage_access_error("no data version"));
    return StoreGeneration{sqlite3_total_changes64(connection.handle()), TRY(version.int64(0))};
}

namespace {

Result<Connection, StorageError> open_with_flags(const std::filesystem::path& file, int flags)
{
    const std::string& name = file.native();
    // c_str() would end at the NUL, and SQLite would open a different, shorter path.
    if (name.find('\0') != std::string::npos)
        return unexpected(storage_access_error("the database path contains a NUL byte"));
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails, and the error details live on
        // it, so the error is built before the handle is closed.
        auto error = storage_error_from_sqlite(db, rc);
        sqlite3_close_v2(db);
        return unexpected(std::move(error));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

}  // namespace

Result<Connection, StorageError> open_connection(const std::filesystem::path& file)
{
    // A store opened anew may hold other stored values than the one before.
    note_runtime_meta_change();
    return open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<Connection, StorageError> open_read_only_connection(const std::filesystem::path& file)
{
    return open_with_flags(file, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

Result<Connection, StorageError> open_reading_connection(const std::filesystem::path& file, int busy_timeout_ms)
{
    // Without SQLITE_OPEN_CREATE a missing file is an error here, not a new empty store.
    auto connection = TRY(open_with_flags(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
    int rc = sqlite3_busy_timeout(connection.handle(), busy_timeout_ms);
    if (rc != SQLITE_OK)
        return unexpected(storage_error_from_sqlite(connection.handle(), rc));
    // SQLITE_OPEN_READONLY would still let it write its temporary schema
    // (a trigger, a table); query_only refuses every write.
    TRY(connection.execute("PRAGMA query_only = 1"));
    return connection;
}

namespace {

// Takes the guard by value, so a refused one is destroyed here and the caller is left holding no
// lock.
Result<StorageGuard, StorageError> unpoisoned(StorageGuard guard)
{
    if (guard.poisoned())
        return unexpected(StorageError::busy());
    return guard;
}

}  // namespace

// take_reader walks this vector without a lock, so growing it once other threads can read the
// store would be a data race.
void Database::add_readers(std::vector<Connection> readers)
{
    for (auto& reader : readers)
        readers_.push_back(std::make_unique<Guarded<Connection>>(std::in_place, std::move(reader)));
}

namespace {

// The writer's lock goes to its callers in the order they asked for it. The
// store threads of streaming runs take it back to back, and a plain mutex
// lets the thread that has just let it go take it again ahead of a page's
// reading that has waited since: that reading would wait for as long as the
// runs stream. Only the first in line waits for the lock itself, and only
// the next in line is woken when it takes it: with dozens in line, waking
// all of them at each turn costs more than the turns.
class WriterTurns {
public:
    StorageGuard take(Guarded<Connection>& writer)
    {
        std::unique_lock lock(mutex_);
        // Tickets set the order. If next_ and serving_ are both 5, the first caller takes 5 and
        // goes straight to the writer's lock; the second takes 6 and sleeps. Once the first holds
        // the writer, serving_ becomes 6 and the second wakes, to block on the writer's lock until
        // the first guard is released.
        const auto mine = next_++;
        if (serving_ != mine) {
            std::condition_variable turn;
            waiting_.emplace(mine, &turn);
            turn.wait(lock, [&] { return serving_ == mine; });
            waiting_.erase(mine);
        }
        // Released while waiting for the writer, so that later callers can still draw tickets and
        // line up in order.
        lock.unlock();
        auto guard = writer.lock();
        lock.lock();
        ++serving_;
        // Under the mutex: the waiter's variable lives until it has seen its turn.
        if (auto next = waiting_.find(serving_); next != waiting_.end())
            next->second->notify_one();
        return guard;
    }

private:
    std::mutex mutex_;
    std::map<std::uint64_t, std::condition_variable*> waiting_;
    std::uint64_t next_ = 0;
    std::uint64_t serving_ = 0;
};

// Each store's turns; kept for the process's life (a store is opened a few
// times at most, and a new store at an old one's address finds no one in line).
WriterTurns& turns_of(const Database& database)
{
    static std::mutex mutex;
    static std::map<const Database*, std::unique_ptr<WriterTurns>> turns;
    std::lock_guard lock(mutex);
    // The mutex covers only this lookup. The returned reference stays valid after it is released,
    // since entries are never erased.
    auto& found = turns[&database];
    if (!found)
        found = std::make_unique<WriterTurns>();
    return *found;
}

}  // namespace

Result<StorageGuard, StorageError> lock_storage(Database& database)
{
    return unpoisoned(turns_of(database).take(database.connection_));
}

namespace {

// A free reader, else the next in turn, locked; none when the store has none.
std::optional<std::pair<Guarded<Connection>*, StorageGuard>> take_reader(
    const std::vector<std::unique_ptr<Guarded<Connection>>>& readers, std::atomic<std::size_t>& next)
{
    if (readers.empty())
        return std::nullopt;
    // The counter spreads callers over the readers, so relaxed order is enough. With 4 readers and
    // a count of 6, the tries go 2, 3, 0, 1; if all are taken, the caller waits for reader 2.
    const auto first = next.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        auto* reader = readers[(first + i) % readers.size()].get();
        if (auto guard = reader->try_lock())
            return std::pair{reader, std::move(*guard)};
    }
    auto* reader = readers[first % readers.size()].get();
    return std::pair{reader, reader->lock()};
}

}  // namespace

Result<StorageGuard, StorageError> read_storage(Database& database)
{
    auto taken = take_reader(database.readers_, database.next_reader_);
    if (!taken)
        return unpoisoned(turns_of(database).take(database.connection_));
    return unpoisoned(std::move(taken->second));
}

namespace {

// Calls `fn(Connection&)` on each connection of the store that is free now.
template <class Fn>
void each_free_connection(Guarded<Connection>& writer, const std::vector<std::unique_ptr<Guarded<Connection>>>& readers,
                          Fn&& fn)
{
    // Uses try_lock so that housekeeping never waits behind a query; a connection in use or
    // poisoned is skipped. The writer is tried outside the line of WriterTurns.
    auto visit = [&](Guarded<Connection>& connection) {
        if (auto guard = connection.try_lock(); guard && !guard->poisoned())
            fn(**guard);
    };
    visit(writer);
    for (const auto& reader : readers)
        visit(*reader);
}

}  // namespace

void release_store_caches(Database& database)
{
    each_free_connection(database.connection_, database.readers_, [](Connection& connection) {
        connection.drop_statement_cache();
        sqlite3_db_release_memory(connection.handle());
    });
}

std::size_t store_cache_bytes(Database& database)
{
    // Connections in use add nothing, so the sum can drop merely because the store is busy.
    std::size_t total = 0;
    each_free_connection(database.connection_, database.readers_, [&](Connection& connection) {
        int used = 0;
        int highwater = 0;
        if (sqlite3_db_status(connection.handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highwater, 0) == SQLITE_OK)
            total += static_cast<std::size_t>(used);
    });
    return total;
}

// began_ is cleared in the source so that only one object ends the transaction; the source's
// destructor must not reach through the guard it has given away.
ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept
    : guard_(std::move(other.guard_)), began_(std::exchange(other.began_, false))
{
}

ReadTransaction::~ReadTransaction()
{
    // Nothing to keep: only reads go through it.
    if (began_)
        (**guard_).rollback_if_open();
}

Result<ReadTransaction, StorageError> begin_reading(Database& database)
{
    auto guard = TRY(read_storage(database));
    // A transaction the writer already has open is its holder's to end.
    if (guard->in_transaction())
        return ReadTransaction(std::move(guard), false);
    // A plain BEGIN is deferred: the snapshot is fixed by the first read, not here, so a commit
    // landing in between is still seen.
    TRY(guard->execute("BEGIN"));
    return ReadTransaction(std::move(guard), true);
}

}  // namespace qm
