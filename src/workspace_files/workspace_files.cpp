/*
 * Reads, describes, lists and replaces files of a workspace, and computes the SHA-256 text that
 * serves as a file's revision. The functions that take a root first resolve the relative path,
 * then work through the resolved entry's own stat and open. A read returns a revision and a
 * modification time; a write takes one of them back as proof that the caller saw the current file,
 * replaces the file atomically and ends with a fresh read. System failures travel as errno values
 * until workspace_io_error turns them into workspace errors.
 */
#include "workspace_files/workspace_files.h"

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/text.h"
#include "common/uuid.h"
#include "workspace_files/file_errors.h"
#include "workspace_files/search_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace qm {

namespace {

// Limits in bytes, inclusive: a text of exactly 8388608 bytes is still read, one byte more is
// refused.
constexpr std::uint64_t TEXT_LIMIT = 8 * 1024 * 1024;
constexpr std::uint64_t IMAGE_LIMIT = 24 * 1024 * 1024;
constexpr std::uint64_t PDF_LIMIT = 32 * 1024 * 1024;
constexpr std::size_t FILE_BINARY_PROBE = 8000;
constexpr std::size_t HASH_CHUNK = 65536;
constexpr int RENAME_ATTEMPTS = 500;

struct Classification {
    const char* kind;
    const char* media_type;
    std::uint64_t limit;
};

// Goes by the extension alone, in either case of ASCII letters. Whatever the table lacks starts as
// text, and read_resolved_workspace_file may still turn it into binary once it has seen the bytes.
Classification classify(const std::filesystem::path& path)
{
    struct Known {
        std::string_view extension;
        Classification classification;
    };
    static constexpr Known known[] = {
        {"avif", {"image", "image/avif", IMAGE_LIMIT}}, {"bmp", {"image", "image/bmp", IMAGE_LIMIT}},
        {"gif", {"image", "image/gif", IMAGE_LIMIT}},   {"ico", {"image", "image/x-icon", IMAGE_LIMIT}},
        {"jpeg", {"image", "image/jpeg", IMAGE_LIMIT}}, {"jpg", {"image", "image/jpeg", IMAGE_LIMIT}},
        {"png", {"image", "image/png", IMAGE_LIMIT}},   {"svg", {"image", "image/svg+xml", IMAGE_LIMIT}},
        {"webp", {"image", "image/webp", IMAGE_LIMIT}}, {"pdf", {"binary", "application/pdf", PDF_LIMIT}},
    };
    auto extension = lowercase_extension(path.filename().string());
    for (const auto& entry : known)
        if (extension == entry.extension)
            return entry.classification;
    return {"text", "text/plain", TEXT_LIMIT};
}

std::string hex_text(const unsigned char* digest, unsigned int length)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // High half first: the byte 0xAF becomes "af", so a SHA-256 digest of 32 bytes gives 64
    // characters.
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

std::string name_text(const std::filesystem::path& path)
{
    auto name = path.filename().string();
    return is_valid_utf8(name) ? name : std::string();
}

}  // namespace

// Must give the same text as file_sha256_hex for the same bytes: reads hand out this value as the
// revision, and writes compare it with the hash of the file on disk.
std::string sha256_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return hex_text(digest, length);
}

// Hashes from the descriptor's current offset to the end in chunks, so memory use does not grow
// with the file. The descriptor stays open and belongs to the caller, and its offset is left at
// the end.
Result<std::string, int> file_sha256_hex(int fd)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return tl::unexpected(ENOMEM);
    std::string buffer(HASH_CHUNK, '\0');
    for (;;) {
        auto got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(errno);
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    return hex_text(digest, length);
}

Result<std::string, int> file_sha256_hex(const std::filesystem::path& path)
{
    // O_NOFOLLOW makes the open fail when the last piece is a link, and O_NONBLOCK keeps it from
    // waiting for a writer when the path is a FIFO.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return tl::unexpected(errno);
    UniqueFd owned(fd);
    return file_sha256_hex(fd);
}

// Reads until end of file or until `limit` bytes are held. A result of exactly `limit` bytes does
// not tell whether more follow, so a caller who must know passes its real limit plus one. After a
// failure the buffer still has its enlarged size and its content means nothing.
Result<void, int> read_up_to(int fd, std::string& buffer, std::size_t limit, std::size_t expected)
{
    // Room for the expected size and one byte more, so that growth shows.
    buffer.resize(std::min(limit, expected + 1));
    std::size_t used = 0;
    for (;;) {
        // With 100 bytes expected the buffer starts at 101. An unchanged file leaves one byte free
        // for the read that returns 0; a grown one fills the buffer, which then goes to max(202,
        // 65536) = 65536, or to `limit` if that is smaller.
        if (used == buffer.size()) {
            if (buffer.size() >= limit)
                break;
            buffer.resize(std::min(limit, std::max<std::size_t>(buffer.size() * 2, HASH_CHUNK)));
        }
        auto got = ::read(fd, buffer.data() + used, buffer.size() - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return tl::unexpected(errno);
        if (got == 0)
            break;
        used += static_cast<std::size_t>(got);
    }
    // Cuts off the zero bytes that resize added beyond what was read.
    buffer.resize(used);
    return {};
}

void DirectoryCloser::operator()(DIR* directory) const { ::closedir(directory); }

// Whole milliseconds since 1970, rounded down: 2 s and 345678900 ns give 2345. Earlier times have
// no unsigned value and come back as none.
std::optional<std::uint64_t> system_time_millis(const struct ::timespec& time)
{
    if (time.tv_sec < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1'000'000;
}

Result<WorkspaceFileContent, WorkspaceFileError> read_workspace_file(const std::filesystem::path& root,
                                                                     std::string_view relative_path)
{
    auto file = TRY(resolve_workspace_file_path(root, relative_path, false));
    return read_resolved_workspace_file(file);
}

Result<WorkspaceFileContent, WorkspaceFileError> read_resolved_workspace_file(const ResolvedWorkspacePath& file)
{
    // The metadata of the entry itself: the resolution left no link there, and
    // one swapped in since is refused rather than followed.
    auto info = TRY(file.stat().map_error(workspace_io_error));
    if (!S_ISREG(info.st_mode))
        return tl::unexpected(S_ISLNK(info.st_mode) ? WORKSPACE_PATH_ESCAPE : WORKSPACE_FILE_NOT_REGULAR);
    auto classification = classify(file.absolute_path);
    auto size = static_cast<std::uint64_t>(info.st_size);
    if (size > classification.limit)
        return tl::unexpected(WORKSPACE_FILE_TOO_LARGE);
    auto fd = TRY(file.open(O_RDONLY | O_NONBLOCK).map_error(workspace_io_error));
    // The name may lead to another file by the time it is opened, so type and size are checked
    // again on the descriptor, which is what the bytes come from.
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0)
        return tl::unexpected(workspace_io_error(errno));
    if (!S_ISREG(opened.st_mode))
        return tl::unexpected(WORKSPACE_FILE_NOT_REGULAR);
    if (static_cast<std::uint64_t>(opened.st_size) > classification.limit)
        return tl::unexpected(WORKSPACE_FILE_TOO_LARGE);
    // One byte past the limit tells a file that grew past it since its
    // metadata was read.
    std::string bytes;
    TRY(read_up_to(fd.get(), bytes, static_cast<std::size_t>(classification.limit) + 1,
                   static_cast<std::size_t>(opened.st_size))
            .map_error(workspace_io_error));
    if (bytes.size() > classification.limit)
        return tl::unexpected(WORKSPACE_FILE_TOO_LARGE);

    WorkspaceFileContent content;
    content.kind = classification.kind;
    content.media_type = classification.media_type;
    // Known images and PDFs go out as base64 without a look at their bytes, SVG included.
    if (content.kind != std::string_view("text")) {
        content.encoding = "base64";
        content.content = base64::encode(bytes);
    } else if (std::memchr(bytes.data(), 0, std::min(bytes.size(), FILE_BINARY_PROBE))) {
        // A NUL within the first 8000 bytes marks the file as binary. Its bytes are not sent: only
        // name, size, time and revision describe it. An empty file has no NUL and stays text.
        content.kind = "binary";
        content.media_type = "application/octet-stream";
        content.encoding = "utf8";
    } else {
        content.encoding = "utf8";
        content.content = utf8_lossy(bytes);
    }
    auto modified = system_time_millis(info.st_mtim);
    if (!modified)
        return tl::unexpected(WORKSPACE_FILE_IO);
    content.modified_at = *modified;
    content.name = name_text(file.absolute_path);
    content.relative_path = file.relative_path;
    // Hashed over the raw bytes, not over the text above, in which invalid UTF-8 has been
    // replaced. A client therefore cannot always recompute the revision from the content it
    // received.
    content.revision = sha256_hex(bytes);
    content.size = size;
    return content;
}

// Treats a missing file as an answer, not a failure, and returns a default WorkspaceFileStat for
// it. The file can turn out missing during resolution or, if it goes away right after, at the stat
// call, so both places test for it.
Result<WorkspaceFileStat, WorkspaceFileError> stat_workspace_file(const std::filesystem::path& root,
                                                                  std::string_view relative_path)
{
    auto missing = [](const WorkspaceFileError& error) { return error == FILE_NOT_FOUND; };
    auto file = resolve_workspace_file_path(root, relative_path, false);
    if (!file) {
        if (missing(file.error()))
            return WorkspaceFileStat{};
        return tl::unexpected(file.error());
    }
    auto info = file->stat();
    if (!info) {
        if (info.error() == ENOENT)
            return WorkspaceFileStat{};
        return tl::unexpected(workspace_io_error(info.error()));
    }
    // Folders and other non-regular entries are reported too, with the last field false; a time
    // before 1970 leaves the first field empty instead of failing.
    return WorkspaceFileStat{system_time_millis(info->st_mtim), static_cast<std::uint64_t>(info->st_size),
                             S_ISREG(info->st_mode)};
}

Result<std::vector<WorkspaceDirectoryEntry>, WorkspaceFileError> list_workspace_directory(
    const std::filesystem::path& root, std::string_view relative_path)
{
    auto folder = TRY(resolve_workspace_file_path(root, relative_path, true));
    auto info = TRY(folder.stat().map_error(workspace_io_error));
    if (!S_ISDIR(info.st_mode))
        return tl::unexpected(WORKSPACE_FILE_NOT_REGULAR);
    auto fd = TRY(folder.open(O_RDONLY | O_DIRECTORY).map_error(workspace_io_error));
    DIR* directory = ::fdopendir(fd.get());
    if (!directory)
        return tl::unexpected(workspace_io_error(errno));
    // After a successful fdopendir the stream owns the descriptor and closedir closes it.
    // Releasing earlier would leak it on failure; not releasing would close it twice.
    fd.release();
    DirectoryListing owned(directory);

    auto folder_text = utf8_lossy(folder.absolute_path.string());
    std::vector<WorkspaceDirectoryEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it is cleared before each call.
        errno = 0;
        auto* entry = ::readdir(directory);
        if (!entry) {
            if (errno != 0)
                return tl::unexpected(workspace_io_error(errno));
            break;
        }
        std::string_view raw(entry->d_name);
        if (raw == "." || raw == "..")
            continue;
        struct stat own {};
        if (::fstatat(::dirfd(directory), entry->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0)
            return tl::unexpected(workspace_io_error(errno));
        WorkspaceDirectoryEntry item;
        item.is_symbolic_link = S_ISLNK(own.st_mode);
        // A link is listed as a "file" even when it points to a folder, because the metadata is
        // that of the link itself.
        item.kind = !item.is_symbolic_link && S_ISDIR(own.st_mode) ? "directory" : "file";
        item.name = utf8_lossy(raw);
        item.absolute_path = folder_text + "/" + item.name;
        item.relative_path = folder.relative_path.empty() ? item.name : folder.relative_path + "/" + item.name;
        entries.push_back(std::move(item));
    }
    // Folders first, then natural order, so "a2" comes before "a10". Names that differ only in
    // ASCII case compare equal and keep the order readdir gave them.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        bool a_folder = a.kind == "directory";
        bool b_folder = b.kind == "directory";
        if (a_folder != b_folder)
            return a_folder;
        return natural_path_order(a.name, b.name) < 0;
    });
    return entries;
}

Result<WorkspaceFileContent, WorkspaceFileError> write_workspace_file(
    const std::filesystem::path& root, std::string_view relative_path, std::string_view content,
    const std::optional<std::string>& expected_revision, std::uint64_t expected_modified_at)
{
    if (content.size() > WORKSPACE_WRITE_LIMIT)
        return tl::unexpected(WORKSPACE_FILE_TOO_LARGE);
    auto file = TRY(resolve_workspace_file_path(root, relative_path, false));
    return write_resolved_workspace_file(file, content, expected_revision, expected_modified_at);
}

Result<WorkspaceFileContent, WorkspaceFileError> write_resolved_workspace_file(
    const ResolvedWorkspacePath& file, std::string_view content, const std::optional<std::string>& expected_revision,
    std::uint64_t expected_modified_at)
{
    // Checked here as well, since this function can be called with an already resolved file.
    if (content.size() > WORKSPACE_WRITE_LIMIT)
        return tl::unexpected(WORKSPACE_FILE_TOO_LARGE);
    // The entry must already exist as a regular file; a missing one fails here, before anything is
    // written.
    auto info = TRY(file.stat().map_error(workspace_io_error));
    if (S_ISLNK(info.st_mode))
        return tl::unexpected(WORKSPACE_PATH_ESCAPE);
    if (!S_ISREG(info.st_mode))
        return tl::unexpected(WORKSPACE_FILE_NOT_REGULAR);
    auto modified = system_time_millis(info.st_mtim);
    if (!modified)
        return tl::unexpected(WORKSPACE_FILE_IO);
    // When a revision is given it alone decides and `expected_modified_at` is ignored. Otherwise
    // the time must match to the exact millisecond.
    if (expected_revision) {
        auto fd = file.open(O_RDONLY | O_NONBLOCK);
        auto revision = fd ? file_sha256_hex(fd->get()) : tl::unexpected(fd.error());
        // A file that cannot be opened or hashed counts as stale too, because it cannot be shown
        // to be the one the caller saw.
        if (!revision || *revision != *expected_revision)
            return tl::unexpected(WORKSPACE_FILE_STALE);
    } else if (*modified != expected_modified_at) {
        return tl::unexpected(WORKSPACE_FILE_STALE);
    }
    TRY(atomic_replace_file(file.folder_fd(), file.name(), content).map_error(workspace_io_error));
    // Reading the file again gives the caller the new revision and time, which its next write has
    // to present.
    return read_resolved_workspace_file(file);
}

Result<void, int> atomic_replace_file(int folder_fd, const std::string& name, std::string_view bytes)
{
    auto written = write_file_atomically_at(folder_fd, name, bytes,
                                            {.keep_existing_mode = true, .rename_attempts = RENAME_ATTEMPTS});
    if (!written)
        return tl::unexpected(written.error().value());
    return {};
}

}  // namespace qm
