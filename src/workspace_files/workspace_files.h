#pragma once
// Reading, stat, listing and writing of workspace files, always through the
// resolver of workspace_paths.h.

#include "common/json/record.h"
#include "workspace_files/workspace_paths.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A file as the editor opens it, and as the file commands reply with it.
struct WorkspaceFileContent {
    std::string content;   // the text, its Base64 form, or empty for binary files
    std::string encoding;  // "utf8" or "base64"
    std::string kind;      // "text", "image" or "binary"
    std::string media_type;
    std::uint64_t modified_at = 0;  // whole milliseconds since the epoch
    std::string name;
    std::string relative_path;
    std::string revision;  // sha256_hex of the bytes read
    std::uint64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(WorkspaceFileContent, (),
                      (content, encoding, kind, media_type, modified_at, name, relative_path, revision, size))

// Travels as {"exists", "modifiedAt", "size"}: a missing file is no failure.
struct WorkspaceFileStat {
    std::optional<std::uint64_t> modified_at;
    std::optional<std::uint64_t> size;  // none when the file does not exist
    bool is_regular = false;
};
BOOST_DESCRIBE_STRUCT(WorkspaceFileStat, (), (is_regular, modified_at, size))
template <>
struct RecordTraits<WorkspaceFileStat> : DefaultRecordTraits {
    static constexpr std::string_view rename(std::string_view member)
    {
        return member == "is_regular" ? "exists" : std::string_view{};
    }
};

struct WorkspaceDirectoryEntry {
    std::string absolute_path;
    bool is_symbolic_link = false;
    std::string kind;  // "directory" or "file"
    std::string name;
    std::string relative_path;
};
BOOST_DESCRIBE_STRUCT(WorkspaceDirectoryEntry, (), (absolute_path, is_symbolic_link, kind, name, relative_path))

// 64 lowercase hexadecimal characters of the SHA-256 digest.
std::string sha256_hex(std::string_view bytes);
// The same digest of an open file's bytes from its current offset, read in
// pieces of 64 KiB; the errno value on failure.
Result<std::string, int> file_sha256_hex(int fd);
// Opens the file read-only without following a link at its last component.
Result<std::string, int> file_sha256_hex(const std::filesystem::path& path);

// Reads at most `limit` bytes of an open file into `buffer` (replacing its
// content), sized first for the `expected` size; the errno value on failure.
Result<void, int> read_up_to(int fd, std::string& buffer, std::size_t limit, std::size_t expected);

// Closes a folder listing.
struct DirectoryCloser {
    void operator()(DIR* directory) const;
};
using DirectoryListing = std::unique_ptr<DIR, DirectoryCloser>;

// Milliseconds since the epoch; none before the epoch.
std::optional<std::uint64_t> system_time_millis(const struct ::timespec& time);

Result<WorkspaceFileContent, WorkspaceFileError> read_workspace_file(const std::filesystem::path& root,
                                                                     std::string_view relative_path);
Result<WorkspaceFileContent, WorkspaceFileError> read_resolved_workspace_file(const ResolvedWorkspacePath& file);
Result<WorkspaceFileStat, WorkspaceFileError> stat_workspace_file(const std::filesystem::path& root,
                                                                  std::string_view relative_path);
// The folder's entries, folders first, each group in natural name order.
Result<std::vector<WorkspaceDirectoryEntry>, WorkspaceFileError> list_workspace_directory(
    const std::filesystem::path& root, std::string_view relative_path);

inline constexpr std::size_t WORKSPACE_WRITE_LIMIT = 8 * 1024 * 1024;

// Replaces an existing regular file, refusing when it changed since the
// editor read it: by its revision when one is given, else by its
// modification time. Returns the file as it now is on disk.
Result<WorkspaceFileContent, WorkspaceFileError> write_workspace_file(
    const std::filesystem::path& root, std::string_view relative_path, std::string_view content,
    const std::optional<std::string>& expected_revision, std::uint64_t expected_modified_at);
// The same, on a file already resolved.
Result<WorkspaceFileContent, WorkspaceFileError> write_resolved_workspace_file(
    const ResolvedWorkspacePath& file, std::string_view content, const std::optional<std::string>& expected_revision,
    std::uint64_t expected_modified_at);

// Writes `bytes` to a new temporary file in the folder `folder_fd`, gives it
// the permission bits of the file `name` there (when it is a regular file),
// flushes it, renames it over `name` and flushes the folder. The rename
// replaces whatever entry is at `name` (a link too) and never follows it.
// The temporary file is removed on every failure before the rename.
Result<void, int> atomic_replace_file(int folder_fd, const std::string& name, std::string_view bytes);

}  // namespace qm
