#pragma once
// The three index tables: one file's rows replaced in one transaction, rows
// removed, counted and searched. Every text that reaches a statement is
// checked first and bound as a parameter.

#include "common/json/record.h"
#include "common/result.h"
#include "storage/storage_error.h"
#include "syntax/symbols.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qm {

class Connection;
class Database;

// One file as read and parsed, before it is stored.
struct FileIndexRecord {
    std::string relative_path;  // "/" separators
    IndexLanguage language = IndexLanguage::Rust;
    std::vector<IndexedSymbol> symbols;
    std::vector<IndexedImport> imports;
};

struct StoredFileCounts {
    std::size_t symbols = 0;
    std::size_t imports = 0;
};

inline constexpr const char* INDEX_PARSER_VERSION = "tree-sitter-0.24";
inline constexpr const char* INDEX_OVERSIZE_ERROR = "source exceeds repository index limit";

// 1 to 256 bytes, no control character, no "/" nor "\".
bool is_index_workspace_id(std::string_view workspace_id);
// Same rule, as a bare message: "invalid workspaceId".
Result<void, std::string> check_index_workspace_id(std::string_view workspace_id);
// 1 to 4096 bytes, no control character, not starting with "/", no ":", and
// every segment (split at "/" and "\") non-empty and neither "." nor "..".
// Otherwise the store's Validation error.
Result<void, StorageError> check_index_relative_path(std::string_view relative_path);

// Replaces the file's rows (file, symbols, imports) in one "BEGIN IMMEDIATE"
// transaction; the workspace must be visible. Returns the rows written.
Result<StoredFileCounts, StorageError> store_indexed_file(Database& database, std::string_view workspace_id,
                                                          const FileIndexRecord& record, std::string_view revision,
                                                          std::int64_t size, std::string_view status,
                                                          const std::optional<std::string>& error);
// One file's rows as they are to be written.
struct IndexedFileRows {
    FileIndexRecord record;
    std::string revision;
    std::int64_t size = 0;
    std::string status;  // "indexed" or "skipped"
    std::optional<std::string> error;
};
// Replaces the rows of several files in one transaction: all are written or
// none. A full scan writes in batches, so that the store's commit (and its
// flush to disk) is paid once per batch rather than once per file.
Result<std::vector<StoredFileCounts>, StorageError> store_indexed_files(Database& database,
                                                                        std::string_view workspace_id,
                                                                        const std::vector<IndexedFileRows>& files);

// A larger page cache on the store's connection while a full scan writes.
// The scan's rows land all over the symbol and import indexes; with SQLite's
// default cache of 2 MB each transaction reads back and rewrites most of the
// pages it touched before. The cache is raised to at least
// INDEX_SCAN_PAGE_CACHE_KIB and held by every scan at once: the connection
// gets its previous size back when the last holder ends, so an idle
// application keeps only the default cache.
class IndexScanPageCache {
public:
    explicit IndexScanPageCache(Database& database);
    ~IndexScanPageCache();
    IndexScanPageCache(const IndexScanPageCache&) = delete;
    IndexScanPageCache& operator=(const IndexScanPageCache&) = delete;

private:
    Database& database_;
};
inline constexpr std::int64_t INDEX_SCAN_PAGE_CACHE_KIB = 16 * 1024;

// Deletes the file's row (its symbols and imports go with it); whether a row
// was there.
Result<bool, StorageError> remove_indexed_file(Database& database, std::string_view workspace_id,
                                               std::string_view relative_path);
// Deletes the rows of every stored file of the workspace that is not in
// `seen`, in one transaction; the number of files removed.
Result<std::size_t, StorageError> remove_unseen_indexed_files(Database& database, std::string_view workspace_id,
                                                              const std::unordered_set<std::string>& seen);

struct WorkspaceIndexCounts {
    std::uint64_t files = 0;
    std::uint64_t symbols = 0;
    std::uint64_t imports = 0;
};
Result<WorkspaceIndexCounts, StorageError> count_workspace_index(Database& database, std::string_view workspace_id);

struct StoredIndexSymbol {
    std::string workspace_id;
    std::string relative_path;
    std::string name;
    std::string kind;
    std::uint32_t start_line = 0;
    std::uint32_t start_column = 0;
    std::uint32_t end_line = 0;
    std::uint32_t end_column = 0;
};
BOOST_DESCRIBE_STRUCT(StoredIndexSymbol, (),
                      (end_column, end_line, kind, name, relative_path, start_column, start_line, workspace_id))

struct StoredIndexImport {
    std::string workspace_id;
    std::string relative_path;
    std::string kind;
    std::string source;
    std::uint32_t line = 0;
};
BOOST_DESCRIBE_STRUCT(StoredIndexImport, (), (kind, line, relative_path, source, workspace_id))

struct WorkspaceIndexMatches {
    std::vector<StoredIndexImport> imports;
    std::vector<StoredIndexSymbol> symbols;
};
BOOST_DESCRIBE_STRUCT(WorkspaceIndexMatches, (), (imports, symbols))

// The LIKE pattern of a substring search: "\", "%" and "_" made literal, "%"
// at both ends.
std::string index_like_pattern(std::string_view query);
// Symbols whose name and imports whose source match `pattern`, each list in
// path and position order and cut at `limit`. A stored number that does not
// fit 32 bits is an access-layer error.
Result<WorkspaceIndexMatches, StorageError> query_workspace_index(Database& database, std::string_view workspace_id,
                                                                  std::string_view pattern, std::uint32_t limit);

}  // namespace qm
