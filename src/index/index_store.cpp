/*
 * Keeps what was parsed from workspace files in three SQLite tables: one row per file, plus its
 * symbols and its imports. Writes check every key before they take the storage lock, then replace
 * a file's rows inside a transaction, so that a refused value costs no database work. Removal,
 * counting and searching take the same lock and hold it until they return, so their statements see
 * one state of the connection. The only state kept outside the database is a map of page cache
 * holders, which lets overlapping scans share one raised cache and give it back once.
 */
#include "index/index_store.h"

#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "storage/database.h"
#include "workspaces/workspace_store.h"

#include <limits>
#include <mutex>
#include <unordered_map>

namespace qm {

namespace {

// Counted in bytes, not characters. is_parsable_path in the indexer repeats this number, so a
// change here needs one there too.
constexpr std::size_t MAX_RELATIVE_PATH_BYTES = 4096;
// Leaves ample room for both forms the indexer writes: the 64 hex digits of a SHA-256, and the
// "oversize-" marker followed by a time and a size.
constexpr std::size_t MAX_REVISION_BYTES = 128;

tl::unexpected<StorageError> invalid() { return tl::unexpected(StorageError::validation()); }

Result<void, StorageError> check_file_keys(std::string_view workspace_id, std::string_view relative_path)
{
    if (!is_index_workspace_id(workspace_id))
        return invalid();
    return check_index_relative_path(relative_path);
}

// The language column holds a JSON string, quotes included, so a reader has to strip or parse
// them. Nothing is escaped here, so a language name must not contain a quote or a backslash.
std::string language_json(IndexLanguage language) { return "\"" + std::string(index_language_name(language)) + "\""; }

std::string index_timestamp()
{
    auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    return format_rfc3339(now, FractionDigits::AsNeeded, UtcSuffix::Offset);
}

// Used for columns as well as lines. SQLite integers are 64-bit and signed, so the range is
// checked before narrowing: 4294967295 still passes, while 4294967296 would otherwise wrap to 0
// and point at a wrong place.
Result<std::uint32_t, StorageError> line_number(const Statement& statement, int column)
{
    auto value = TRY(statement.int64(column));
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max())
        return tl::unexpected(storage_access_error("stored index position is out of range"));
    return static_cast<std::uint32_t>(value);
}

// The statement must take the workspace as its only parameter and give the count in its first
// column. No row, or a negative count, is reported as 0 rather than as an error.
Result<std::uint64_t, StorageError> count_rows(Connection& connection, const std::string& sql,
                                               std::string_view workspace_id)
{
    auto statement = TRY(connection.prepare_cached(sql));
    statement.bind(1, workspace_id);
    if (!TRY(statement.step()))
        return 0;
    auto count = TRY(statement.int64(0));
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

bool is_index_workspace_id(std::string_view workspace_id)
{
    return !workspace_id.empty() && workspace_id.size() <= 256 && has_no_control_characters(workspace_id) &&
           workspace_id.find_first_of("/\\") == std::string_view::npos;
}

Result<void, std::string> check_index_workspace_id(std::string_view workspace_id)
{
    if (!is_index_workspace_id(workspace_id))
        return tl::unexpected(std::string("invalid workspaceId"));
    return {};
}

Result<void, StorageError> check_index_relative_path(std::string_view path)
{
    // The colon is refused anywhere in the path, not only after a drive letter. A leading
    // backslash is not tested here, but the loop below refuses it as an empty first segment.
    if (path.empty() || path.size() > MAX_RELATIVE_PATH_BYTES || !has_no_control_characters(path) ||
        path.front() == '/' || path.find(':') != std::string_view::npos)
        return invalid();
    std::size_t start = 0;
    // Walks the segments between separators. "src/../a.rs" gives "src", which passes, then "..",
    // which is refused. A trailing separator fails too: in "src/" the next start is 4, the end of
    // the text, and the last segment is empty.
    for (;;) {
        auto end = path.find_first_of("/\\", start);
        auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (segment.empty() || segment == "." || segment == "..")
            return invalid();
        if (end == std::string_view::npos)
            return {};
        start = end + 1;
    }
}

Result<StoredFileCounts, StorageError> store_indexed_file(Database& database, std::string_view workspace_id,
                                                          const FileIndexRecord& record, std::string_view revision,
                                                          std::int64_t size, std::string_view status,
                                                          const std::optional<std::string>& error)
{
    // A batch of one, so single files and batches go through the same checks and the same
    // transaction. The result holds one entry per file, which is why front() has an entry to
    // return on success.
    std::vector<IndexedFileRows> files{
        IndexedFileRows{record, std::string(revision), size, std::string(status), error}};
    auto stored = TRY(store_indexed_files(database, workspace_id, files));
    return stored.front();
}

namespace {

// Checks all that can be judged without the database. The error text is optional, but when present
// it may hold no control character, so a multi-line message is refused along with its file.
Result<void, StorageError> check_file_rows(std::string_view workspace_id, const IndexedFileRows& file,
                                           std::string_view updated_at)
{
    TRY(check_file_keys(workspace_id, file.record.relative_path));
    if (file.revision.empty() || file.revision.size() > MAX_REVISION_BYTES ||
        !has_no_control_characters(file.revision) || (file.status != "indexed" && file.status != "skipped") ||
        file.size < 0 || (file.error && !has_no_control_characters(*file.error)) || updated_at.size() > 128 ||
        !has_no_control_characters(updated_at))
        return invalid();
    return {};
}

// Must run inside the caller's transaction: the file has no symbols or imports between the deletes
// and the inserts, and a failure halfway has to be undone as a whole.
Result<StoredFileCounts, StorageError> write_file_rows(Connection& c, std::string_view workspace_id,
                                                       const IndexedFileRows& file, std::string_view updated_at)
{
    const auto& record = file.record;
    // The upsert below updates an existing file row in place, so it does not clear what belongs to
    // it. Without these deletes, a file that went from five symbols to three would keep the old
    // rows with ids 3 and 4.
    for (const char* sql : {"DELETE FROM workspace_index_symbols WHERE workspace_id = ? AND relative_path = ?",
                            "DELETE FROM workspace_index_imports WHERE workspace_id = ? AND relative_path = ?"}) {
        auto remove = TRY(c.prepare_cached(sql));
        remove.bind(1, workspace_id).bind(2, record.relative_path);
        TRY(remove.run());
    }
    // The parser version is written out in the SQL and repeats INDEX_PARSER_VERSION of the header,
    // so the two have to change together. It takes no placeholder, hence eight bound values for
    // nine columns.
    auto upsert = TRY(c.prepare_cached(
        "INSERT INTO workspace_index_files (workspace_id, relative_path, revision, size, language, "
        "parser_version, status, error, updated_at) VALUES (?, ?, ?, ?, ?, 'tree-sitter-0.24', ?, ?, ?) "
        "ON CONFLICT(workspace_id, relative_path) DO UPDATE SET revision=excluded.revision, "
        "size=excluded.size, language=excluded.language, parser_version=excluded.parser_version, "
        "status=excluded.status, error=excluded.error, updated_at=excluded.updated_at"));
    upsert.bind(1, workspace_id)
        .bind(2, record.relative_path)
        .bind(3, file.revision)
        .bind(4, file.size)
        .bind(5, language_json(record.language))
        .bind(6, file.status)
        .bind(7, file.error)
        .bind(8, updated_at);
    TRY(upsert.run());
    auto symbol = TRY(c.prepare_cached(
        "INSERT INTO workspace_index_symbols (workspace_id, relative_path, symbol_id, name, kind, start_line, "
        "start_column, end_line, end_column) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)"));
    // The id is the symbol's position in the record, counted from 0 for each file, so it
    // identifies a symbol only together with the workspace and path, and may shift when the file
    // is indexed again. A skipped file with empty lists ends up with its file row alone.
    for (std::size_t i = 0; i < record.symbols.size(); ++i) {
        const auto& s = record.symbols[i];
        symbol.bind(1, workspace_id)
            .bind(2, record.relative_path)
            .bind(3, static_cast<std::int64_t>(i))
            .bind(4, s.name)
            .bind(5, s.kind)
            .bind(6, static_cast<std::int64_t>(s.start_line))
            .bind(7, static_cast<std::int64_t>(s.start_column))
            .bind(8, static_cast<std::int64_t>(s.end_line))
            .bind(9, static_cast<std::int64_t>(s.end_column));
        TRY(symbol.run());
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // reset has to come before the next round.
        symbol.reset();
    }
    auto import = TRY(c.prepare_cached(
        "INSERT INTO workspace_index_imports (workspace_id, relative_path, import_id, kind, source, line) "
        "VALUES (?, ?, ?, ?, ?, ?)"));
    for (std::size_t i = 0; i < record.imports.size(); ++i) {
        const auto& entry = record.imports[i];
        import.bind(1, workspace_id)
            .bind(2, record.relative_path)
            .bind(3, static_cast<std::int64_t>(i))
            .bind(4, entry.kind)
            .bind(5, entry.source)
            .bind(6, static_cast<std::int64_t>(entry.line));
        TRY(import.run());
        import.reset();
    }
    return StoredFileCounts{record.symbols.size(), record.imports.size()};
}

}  // namespace

Result<std::vector<StoredFileCounts>, StorageError> store_indexed_files(Database& database,
                                                                        std::string_view workspace_id,
                                                                        const std::vector<IndexedFileRows>& files)
{
    // Taken once, so all files of a batch carry the same time.
    auto updated_at = index_timestamp();
    // One refused file refuses the whole batch before anything is written. The indexer then
    // retries the files one at a time to find the bad one.
    for (const auto& file : files)
        TRY(check_file_rows(workspace_id, file, updated_at));
    auto guard = TRY(lock_storage(database));
    Connection& connection = *guard;
    return with_transaction(connection, [&](Connection& c) -> Result<std::vector<StoredFileCounts>, StorageError> {
        // Looked up inside the transaction, so that the answer still holds when the rows are
        // written. This also applies to an empty batch, which otherwise returns an empty list.
        if (!TRY(find_visible_workspace_id(c, workspace_id)))
            return invalid();
        std::vector<StoredFileCounts> counts;
        counts.reserve(files.size());
        // Counts are added in the order of the input, and callers match them to their files by
        // position.
        for (const auto& file : files)
            counts.push_back(TRY(write_file_rows(c, workspace_id, file, updated_at)));
        return counts;
    });
}

namespace {

// The size each connection had before its first scan holder, and how many
// hold it now.
struct HeldPageCache {
    std::size_t holders = 0;
    std::optional<std::int64_t> previous;  // none when it was not raised
};

// Guards the map below and the entries in it. Holders take this mutex first and the storage lock
// second, so code that already has the storage lock must not create or destroy an
// IndexScanPageCache, or two threads could wait for each other.
std::mutex& held_page_caches_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// Keyed by the address of the database. An entry lives only while it has holders, so a later
// database at the same address does not inherit an old size.
std::unordered_map<const Database*, HeldPageCache>& held_page_caches()
{
    static std::unordered_map<const Database*, HeldPageCache> held;
    return held;
}

Result<std::int64_t, StorageError> read_pragma(Connection& connection, const char* sql)
{
    auto read = TRY(connection.prepare(sql));
    if (!TRY(read.step()))
        return tl::unexpected(storage_access_error(std::string("no value from ") + sql));
    return TRY(read.int64(0));
}

// The connection's size as it was (none when it was already as large).
Result<std::optional<std::int64_t>, StorageError> raise_page_cache(Database& database)
{
    auto guard = TRY(lock_storage(database));
    Connection& connection = *guard;
    // A negative size is in KiB, a positive one in pages.
    auto previous = TRY(read_pragma(connection, "PRAGMA cache_size"));
    // Brings both forms to KiB before comparing: -2000 gives 2000, and 500 pages of 4096 bytes
    // give 500 * 4096 / 1024 = 2000. Both are below 16384, so the cache is raised.
    auto previous_kib = previous < 0 ? -previous : previous * TRY(read_pragma(connection, "PRAGMA page_size")) / 1024;
    if (previous_kib >= INDEX_SCAN_PAGE_CACHE_KIB)
        return std::nullopt;
    // The minus sign makes SQLite read the number as KiB, whatever the page size is.
    auto raise = "PRAGMA cache_size = -" + std::to_string(INDEX_SCAN_PAGE_CACHE_KIB);
    TRY(connection.execute(raise.c_str()));
    // Returned as it was read, sign included, so that restoring it also brings back its unit.
    return previous;
}

Result<void, StorageError> restore_page_cache(Database& database, std::int64_t previous)
{
    auto guard = TRY(lock_storage(database));
    auto restore = "PRAGMA cache_size = " + std::to_string(previous);
    return (*guard).execute(restore.c_str());
}

}  // namespace

IndexScanPageCache::IndexScanPageCache(Database& database) : database_(database)
{
    std::lock_guard lock(held_page_caches_mutex());
    auto& held = held_page_caches()[&database_];
    // Only the first holder raises the cache. The mutex stays locked until that is done, so a
    // second scan does not go on before the size is settled.
    if (held.holders++ > 0)
        return;
    auto previous = raise_page_cache(database_);
    // The holder stays counted with no previous size, so the destructor restores nothing. Later
    // holders do not try again until the last one has gone.
    if (!previous) {
        // Only slower writes follow; the scan goes on.
        log::warn("repository index", "the page cache could not be raised: " + previous.error().debug_string());
        return;
    }
    held.previous = *previous;  // none: already as large, nothing to give back
}

IndexScanPageCache::~IndexScanPageCache()
{
    std::lock_guard lock(held_page_caches_mutex());
    auto found = held_page_caches().find(&database_);
    if (found == held_page_caches().end() || --found->second.holders > 0)
        return;
    // Copied out first, because erasing the entry destroys it. With the entry gone, the next scan
    // reads the connection's size afresh.
    auto previous = found->second.previous;
    held_page_caches().erase(found);
    if (!previous)
        return;
    // A destructor has no way to return the error, so a failure is only logged.
    if (auto restored = restore_page_cache(database_, *previous); !restored)
        log::warn("repository index", "the page cache could not be restored: " + restored.error().debug_string());
}

Result<bool, StorageError> remove_indexed_file(Database& database, std::string_view workspace_id,
                                               std::string_view relative_path)
{
    TRY(check_file_keys(workspace_id, relative_path));
    auto guard = TRY(lock_storage(database));
    auto remove = TRY(
        guard->prepare_cached("DELETE FROM workspace_index_files WHERE workspace_id = ? AND relative_path = ?"));
    remove.bind(1, workspace_id).bind(2, relative_path);
    TRY(remove.run());
    // The change count belongs to the connection's latest write, so it is read while the lock is
    // still held. Removing a file that has no row is no error and gives false.
    return guard->changes() > 0;
}

// An empty `seen` removes every file of the workspace, so call this only after a walk that read
// the whole tree; scan_repository skips it when a folder could not be listed or the walk was cut
// short.
Result<std::size_t, StorageError> remove_unseen_indexed_files(Database& database, std::string_view workspace_id,
                                                              const std::unordered_set<std::string>& seen)
{
    if (!is_index_workspace_id(workspace_id))
        return invalid();
    // A single malformed path fails the whole call, so callers leave such paths out of the set.
    for (const auto& path : seen)
        TRY(check_index_relative_path(path));
    auto guard = TRY(lock_storage(database));
    Connection& connection = *guard;
    // The paths are copied out first, so that the select is finished before rows of the same table
    // are deleted. The lock covers both steps, so another thread cannot store a file in between
    // and have it missed or wrongly judged.
    std::vector<std::string> stored;
    {
        auto select = TRY(
            connection.prepare_cached("SELECT relative_path FROM workspace_index_files WHERE workspace_id = ?"));
        select.bind(1, workspace_id);
        while (TRY(select.step()))
            stored.push_back(TRY(select.text(0)));
    }
    return with_transaction(connection, [&](Connection& c) -> Result<std::size_t, StorageError> {
        std::size_t removed = 0;
        auto remove = TRY(
            c.prepare_cached("DELETE FROM workspace_index_files WHERE workspace_id = ? AND relative_path = ?"));
        // With a.rs, b.rs and c.rs stored and a.rs and c.rs seen, only b.rs is deleted and the
        // result is 1.
        for (const auto& path : stored) {
            if (seen.count(path))
                continue;
            remove.bind(1, workspace_id).bind(2, path);
            TRY(remove.run());
            remove.reset();
            removed += static_cast<std::size_t>(c.changes());
        }
        return removed;
    });
}

// One lock covers the three counts, so they describe the same moment. The workspace is not looked
// up: an id without rows gives three zeros.
Result<WorkspaceIndexCounts, StorageError> count_workspace_index(Database& database, std::string_view workspace_id)
{
    static const std::string files = "SELECT COUNT(*) FROM workspace_index_files WHERE workspace_id = ?";
    static const std::string symbols = "SELECT COUNT(*) FROM workspace_index_symbols WHERE workspace_id = ?";
    static const std::string imports = "SELECT COUNT(*) FROM workspace_index_imports WHERE workspace_id = ?";
    auto guard = TRY(lock_storage(database));
    WorkspaceIndexCounts counts;
    counts.files = TRY(count_rows(*guard, files, workspace_id));
    counts.symbols = TRY(count_rows(*guard, symbols, workspace_id));
    counts.imports = TRY(count_rows(*guard, imports, workspace_id));
    return counts;
}

// The query "a_b%" becomes "%a\_b\%%", which finds the literal text anywhere. An empty query
// becomes "%%" and matches every name. The backslash has to stay the character named by ESCAPE in
// the searches below.
std::string index_like_pattern(std::string_view query)
{
    std::string pattern = "%";
    for (char c : query) {
        if (c == '\\' || c == '%' || c == '_')
            pattern += '\\';
        pattern += c;
    }
    pattern += '%';
    return pattern;
}

// The pattern is used as given, so plain user text has to pass through index_like_pattern first.
// The limit applies to each list by itself: 50 allows 50 symbols and 50 imports, and 0 gives two
// empty lists.
Result<WorkspaceIndexMatches, StorageError> query_workspace_index(Database& database, std::string_view workspace_id,
                                                                  std::string_view pattern, std::uint32_t limit)
{
    auto guard = TRY(lock_storage(database));
    WorkspaceIndexMatches matches;
    {
        auto select = TRY(guard->prepare_cached(
            "SELECT workspace_id, relative_path, name, kind, start_line, start_column, end_line, end_column FROM "
            "workspace_index_symbols WHERE workspace_id = ? AND name LIKE ? ESCAPE '\\' ORDER BY relative_path, "
            "start_line, start_column, name LIMIT ?"));
        select.bind(1, workspace_id).bind(2, pattern).bind(3, static_cast<std::int64_t>(limit));
        while (TRY(select.step())) {
            // Columns are read by position, so this order has to follow the SELECT list. One
            // position out of range fails the whole search instead of dropping that row.
            StoredIndexSymbol symbol;
            symbol.workspace_id = TRY(select.text(0));
            symbol.relative_path = TRY(select.text(1));
            symbol.name = TRY(select.text(2));
            symbol.kind = TRY(select.text(3));
            symbol.start_line = TRY(line_number(select, 4));
            symbol.start_column = TRY(line_number(select, 5));
            symbol.end_line = TRY(line_number(select, 6));
            symbol.end_column = TRY(line_number(select, 7));
            matches.symbols.push_back(std::move(symbol));
        }
    }
    auto select = TRY(guard->prepare_cached(
        "SELECT workspace_id, relative_path, kind, source, line FROM workspace_index_imports WHERE workspace_id = ? "
        "AND source LIKE ? ESCAPE '\\' ORDER BY relative_path, line, source LIMIT ?"));
    select.bind(1, workspace_id).bind(2, pattern).bind(3, static_cast<std::int64_t>(limit));
    while (TRY(select.step())) {
        StoredIndexImport entry;
        entry.workspace_id = TRY(select.text(0));
        entry.relative_path = TRY(select.text(1));
        entry.kind = TRY(select.text(2));
        entry.source = TRY(select.text(3));
        entry.line = TRY(line_number(select, 4));
        matches.imports.push_back(std::move(entry));
    }
    return matches;
}

}  // namespace qm
