/*
 * Stores unsaved editor text as one JSON record per workspace file, named by a hash of the
 * workspace id and the relative path. Saving checks the workspace and the draft, makes the folder
 * if needed and writes through a descriptor of that folder. Loading and deleting derive the same
 * name, take an absent folder to mean no draft, and also work relative to the folder's descriptor.
 * A loaded record has to pass the same checks as a saved one and must name the file that was asked
 * for.
 */
#include "editor/editor_drafts.h"

#include "common/atomic_file.h"
#include "common/json/json_text.h"
#include "common/json/parse_noting_repeated_key.h"
#include "common/small_file.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "editor/editor_services.h"
#include "editor/editor_workspace.h"
#include "workspace_files/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

namespace qm {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t CONTENT_LIMIT = 8 * 1024 * 1024;
// The margin is for the other fields and for JSON escaping. Content within its own limit can still
// overrun this one, since a newline is one byte in the content but at least two in JSON. Save and
// load share this bound, so a record that could be saved is not too large to be read back.
constexpr std::size_t RECORD_LIMIT = CONTENT_LIMIT + 64 * 1024;
constexpr const char* DRAFT_FOLDER = "ide-drafts";
constexpr mode_t FOLDER_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

std::string system_text(int error) { return std::strerror(error); }

std::uint64_t now_millis()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0; the cast below would turn a negative count into a huge
    // time.
    if (since.count() < 0)
        return 0;
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<std::uint64_t>(millis);
}

Result<fs::path, std::string> canonical(const fs::path& path, const char* failure)
{
    std::error_code error;
    auto real = fs::canonical(path, error);
    if (error)
        return tl::unexpected(failure + error.message());
    return real;
}

// Makes the folder if it is missing and checks that it is a real directory directly under the data
// directory. The path handed back is the plain joined one, not the resolved `real`, which serves
// only for the comparison.
Result<fs::path, std::string> ensure_draft_directory(const fs::path& data_directory)
{
    auto folder = data_directory / DRAFT_FOLDER;
    auto data = TRY(canonical(data_directory, "app data directory could not be opened: "));
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
        return tl::unexpected(std::string("draft directory cannot be a symlink"));
    // EEXIST is accepted because another save may make the folder between the lstat and the mkdir;
    // the checks below then judge whatever is there.
    if (::lstat(folder.c_str(), &info) != 0 && ::mkdir(folder.c_str(), FOLDER_MODE) != 0 && errno != EEXIST)
        return tl::unexpected("draft directory could not be created: " + system_text(errno));
    // Inspected again because `info` holds nothing usable when the folder has only just been made.
    if (::lstat(folder.c_str(), &info) != 0)
        return tl::unexpected("draft directory could not be inspected: " + system_text(errno));
    if (S_ISLNK(info.st_mode))
        return tl::unexpected(std::string("draft directory cannot be a symlink"));
    if (!S_ISDIR(info.st_mode))
        return tl::unexpected(std::string("draft directory is not a regular directory"));
    auto real = TRY(canonical(folder, "draft directory could not be resolved: "));
    // Both sides are canonical, so a data directory that is itself reached through a symlink still
    // compares equal.
    if (real.parent_path() != data)
        return tl::unexpected(std::string("draft directory resolves outside app data"));
    return folder;
}

// None when the folder does not exist yet.
Result<std::optional<fs::path>, std::string> open_draft_directory(const fs::path& data_directory)
{
    struct stat info {};
    // Absence is settled first because ensure_draft_directory would create the folder, and a load
    // or delete should not leave one behind.
    if (::lstat((data_directory / DRAFT_FOLDER).c_str(), &info) != 0) {
        if (errno == ENOENT)
            return std::optional<fs::path>();
        return tl::unexpected("draft directory could not be inspected: " + system_text(errno));
    }
    return std::optional<fs::path>(TRY(ensure_draft_directory(data_directory)));
}

// Opens the checked draft folder without following a link, so that every
// later step works in the folder that was checked.
Result<UniqueFd, std::string> open_folder(const fs::path& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return tl::unexpected(errno == ELOOP ? std::string("draft directory cannot be a symlink")
                                             : "draft directory could not be inspected: " + system_text(errno));
    return UniqueFd(fd);
}

struct DraftLocation {
    fs::path folder;
    std::string file_name;
};

// Looks the workspace up before deriving the name, so the drafts of a hidden or unknown workspace
// can be neither loaded nor deleted.
Result<DraftLocation, std::string> locate(EditorServices& services, std::string_view workspace_id,
                                          std::string_view relative_path)
{
    TRY(load_ide_workspace_root(services.database(), workspace_id));
    TRY(validate_draft_relative_path(relative_path));
    auto path = TRY(draft_file_path(services.data_directory(), workspace_id, relative_path));
    return DraftLocation{path.parent_path(), path.filename().string()};
}

}  // namespace

// Accepts a path only if splitting it at '/' and joining the kept pieces gives the same text back.
// "src/main.cpp" passes, while "src//a" and "src/./a" come back as "src/a" and are refused. The
// caller's path is not quietly corrected, because it is part of the draft's key and must be
// spelled in one way.
Result<std::string, std::string> validate_draft_relative_path(std::string_view path)
{
    if (path.empty() || path.size() > 4096 || path.find('\0') != std::string_view::npos ||
        path.find('\\') != std::string_view::npos)
        return tl::unexpected(std::string("draft relative path is invalid"));
    if (path.front() == '/')
        return tl::unexpected(std::string("draft relative path must stay inside the workspace"));
    std::string rebuilt;
    std::size_t index = 0;
    // The `<=` gives a trailing separator its own empty last piece: for "src/" start reaches 4,
    // the size, the piece there is skipped, and "src" no longer matches. The index counts skipped
    // pieces too.
    for (std::size_t start = 0; start <= path.size(); ++index) {
        auto end = std::min(path.find('/', start), path.size());
        auto piece = path.substr(start, end - start);
        start = end + 1;
        // Repeated separators collapse and "." inside the path drops out;
        // both then fail the rebuild below. A leading "." stays a component.
        if (piece.empty() || (piece == "." && index > 0))
            continue;
        // Of the "." pieces only a leading one gets here, so "./a" is refused; ".." is refused
        // anywhere, even in "a/../b", which would stay inside.
        if (piece == "." || piece == "..")
            return tl::unexpected(std::string("draft relative path is not safe"));
        if (!rebuilt.empty())
            rebuilt += '/';
        rebuilt += piece;
    }
    if (rebuilt != path)
        return tl::unexpected(std::string("draft relative path is not normalized"));
    return std::string(path);
}

// Runs before a save and again after a load, so a record changed on disk has to meet the same
// rules as a new one.
Result<void, std::string> validate_editor_draft(const EditorDraft& draft)
{
    TRY(validate_ide_workspace_id(draft.workspace_id));
    TRY(validate_draft_relative_path(draft.relative_path));
    if (draft.content.size() > CONTENT_LIMIT)
        return tl::unexpected(std::string("draft content exceeds the 8 MiB limit"));
    if (draft.content.find('\0') != std::string::npos)
        return tl::unexpected(std::string("draft content contains a NUL byte"));
    // The base revision may be absent, but one that is given must be 64 hex digits in lower case;
    // capitals are refused.
    if (draft.base_revision) {
        const auto& revision = *draft.base_revision;
        bool hex = revision.size() == 64 && std::all_of(revision.begin(), revision.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
        if (!hex)
            return tl::unexpected(std::string("draft base revision is invalid"));
    }
    return {};
}

Result<std::filesystem::path, std::string> draft_file_path(const std::filesystem::path& data_directory,
                                                           std::string_view workspace_id,
                                                           std::string_view relative_path)
{
    TRY(validate_ide_workspace_id(workspace_id));
    TRY(validate_draft_relative_path(relative_path));
    // The NUL keeps id and path apart: without it, id "ab" with path "c" and id "a" with path "bc"
    // would give the same key. A valid path holds no NUL, so the last one in the key is the
    // separator. Hashing also gives a name of fixed length without slashes, however long or deep
    // the path is.
    std::string key(workspace_id);
    key += '\0';
    key += relative_path;
    return data_directory / DRAFT_FOLDER / (sha256_hex(key) + ".json");
}

// Leaves the disk alone until the workspace, the path, the draft and the size of the record have
// all passed. The name depends only on id and path, so a later save of the same file goes to the
// same record.
Result<EditorDraft, std::string> save_editor_draft(EditorServices& services, const SaveEditorDraftRequest& request)
{
    TRY(load_ide_workspace_root(services.database(), request.workspace_id));
    TRY(validate_draft_relative_path(request.relative_path));
    // The values follow the field order of EditorDraft; the first three are all strings, so a swap
    // would still compile. The time comes from this clock, not from the request, and reaches the
    // caller in the returned draft.
    EditorDraft draft{request.workspace_id,  request.relative_path,    request.content,
                      request.base_revision, request.base_modified_at, now_millis()};
    TRY(validate_editor_draft(draft));
    auto text = to_json_text(record::write(draft));
    if (text.size() > RECORD_LIMIT)
        return tl::unexpected(std::string("draft record exceeds the 8 MiB limit"));
    auto folder = TRY(ensure_draft_directory(services.data_directory()));
    auto path = TRY(draft_file_path(services.data_directory(), request.workspace_id, request.relative_path));
    auto folder_fd = TRY(open_folder(folder));
    auto written = write_file_atomically_at(folder_fd.get(), path.filename().string(), text, {.mode = FILE_MODE});
    if (!written)
        return tl::unexpected("draft could not be written: " + written.error().message());
    return draft;
}

// A missing folder or record gives none. A damaged or oversized record is a failure instead, so
// that the caller does not mistake it for having no draft.
Result<std::optional<EditorDraft>, std::string> load_editor_draft(EditorServices& services,
                                                                  const EditorDraftRequest& request)
{
    auto location = TRY(locate(services, request.workspace_id, request.relative_path));
    auto folder = TRY(open_draft_directory(services.data_directory()));
    if (!folder)
        return std::nullopt;
    auto folder_fd = TRY(open_folder(*folder));
    auto read = read_small_file(folder_fd.get(), location.file_name, RECORD_LIMIT);
    if (!read) {
        auto error = read.error();
        if (error == std::errc::no_such_file_or_directory)
            return std::nullopt;
        if (error == std::errc::invalid_argument || error == std::errc::too_many_symbolic_link_levels)
            return tl::unexpected(std::string("stored draft record is not a regular file"));
        if (error == std::errc::file_too_large)
            return tl::unexpected(std::string("stored draft record exceeds the size limit"));
        return tl::unexpected("draft could not be read: " + error.message());
    }
    const std::string& text = *read;
    boost::system::error_code error;
    auto parsed = parse_json_noting_repeated_key(text, error);
    if (error)
        return tl::unexpected("stored draft record is invalid: " + error.message());
    // Refused rather than letting one of the two values win unnoticed.
    if (parsed.repeated_key)
        return tl::unexpected(std::string("stored draft record is invalid: a key is given twice"));
    auto stored = record::read<EditorDraft>(parsed.value);
    if (!stored)
        return tl::unexpected("stored draft record is invalid: " + stored.error());
    TRY(validate_editor_draft(*stored));
    // The file name is only a hash, so the id and path inside the record show whose draft it is. A
    // record copied to another draft's name fails here.
    if (stored->workspace_id != request.workspace_id || stored->relative_path != request.relative_path)
        return tl::unexpected(std::string("stored draft key does not match the requested file"));
    return std::optional<EditorDraft>(std::move(*stored));
}

// The record is not read first, so a draft too damaged to load can still be deleted.
Result<bool, std::string> delete_editor_draft(EditorServices& services, const EditorDraftRequest& request)
{
    auto location = TRY(locate(services, request.workspace_id, request.relative_path));
    auto folder = TRY(open_draft_directory(services.data_directory()));
    if (!folder)
        return false;
    auto folder_fd = TRY(open_folder(*folder));
    // With no flags, unlinkat removes a symlink itself rather than its target, and does not remove
    // a directory.
    if (::unlinkat(folder_fd.get(), location.file_name.c_str(), 0) != 0) {
        // A draft that is already gone, perhaps through another delete, is not a failure.
        if (errno == ENOENT)
            return false;
        return tl::unexpected("draft could not be deleted: " + system_text(errno));
    }
    return true;
}

}  // namespace qm
