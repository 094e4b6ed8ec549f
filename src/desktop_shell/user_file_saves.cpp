/*
 * Saves an exported history or a workspace file at a place the user picks in a dialog. Both paths
 * turn the dialog's answer into a canonical parent folder and a file name, then write through
 * save_beneath, which works relative to an open folder and replaces the file by
 * replace_file_beneath. The export may go to any folder, while the workspace save must end inside
 * the workspace's root. In both, the request's content is checked after the dialog closes but
 * before a cancel is recognised, so bad content is an error even when the user cancelled.
 */
#include "desktop_shell/user_file_saves.h"

#include "common/atomic_file.h"
#include "common/path_prefix.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "desktop_shell/chosen_path.h"
#include "desktop_shell/workspace_folder.h"
#include "platform/desktop/desktop_platform.h"
#include "workspace_files/file_errors.h"
#include "workspace_files/selected_root.h"

#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace fs = std::filesystem;

namespace {

// 10 MiB for an export and 8 MiB for a workspace file, both counted in bytes.
constexpr std::size_t MAX_EXPORT_BYTES = 0xA00000;
constexpr std::size_t MAX_SAVE_BYTES = 0x800000;

tl::unexpected<CommandError> fail(CommandError error) { return tl::unexpected(error); }

std::string default_dialog_file_name(std::string_view text, std::string_view fallback)
{
    std::string_view trimmed = text;
    if (trimmed.ends_with('/'))
        trimmed.remove_suffix(1);
    auto slash = trimmed.rfind('/');
    std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return std::string(fallback);
    return std::string(name);
}

// The dialog's answer as a local path; none for a cancel or a URL that names
// no local file.
std::optional<fs::path> chosen_path(const std::optional<desktop::DialogChoice>& choice)
{
    if (!choice)
        return std::nullopt;
    if (choice->kind == desktop::DialogChoice::Kind::url)
        return local_file_path(choice->text);
    // The text is taken as it stands; callers must still test that it is absolute and names
    // something.
    return fs::path(choice->text);
}

std::uint64_t modified_millis(const struct stat& status)
{
    // Times before 1970 become 0, since the result is unsigned.
    if (status.st_mtim.tv_sec < 0)
        return 0;
    // Multiplying a large 64-bit second count by 1000 can overflow 64 bits, so the sum is made in
    // 128 bits and capped. For example, 5 s and 250,000,000 ns give 5250; a part below one
    // millisecond is dropped.
    auto seconds = static_cast<unsigned __int128>(status.st_mtim.tv_sec);
    unsigned __int128 millis = seconds * 1000 + static_cast<unsigned __int128>(status.st_mtim.tv_nsec) / 1'000'000;
    if (millis > std::numeric_limits<std::uint64_t>::max())
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(millis);
}

// Writes the file named `name` in the folder `parent` (canonical) through a
// temporary sibling; a link swapped in for the name is replaced, never
// followed.
Result<struct stat, CommandError> save_beneath(const fs::path& parent, const std::string& name,
                                               std::string_view content)
{
    // The folder is opened once, and the write and the later look at the file both go through this
    // descriptor, so they reach the same folder even if its path is renamed in between.
    UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return fail(FILE_OPERATION_FAILED);
    if (auto written = replace_file_beneath(directory.get(), name, content); !written)
        return fail(FILE_OPERATION_FAILED);
    // Reopened to report the size and time of what now stands at the name. O_NOFOLLOW fails on a
    // link, and O_NONBLOCK keeps the open from waiting on a FIFO.
    UniqueFd saved(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!saved || ::fstat(saved.get(), &status) != 0)
        return fail(FILE_OPERATION_FAILED);
    return status;
}

}  // namespace

Result<void, std::error_code> replace_file_beneath(int directory, const std::string& name, std::string_view content)
{
    // Reads errno when called, so it must run straight after the failed system call, before
    // another call can change it.
    auto failed = [] { return tl::unexpected(std::error_code(errno, std::generic_category())); };
    // The name must be a single component; a slash or ".." would let the calls below leave the
    // given directory.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The earlier file's permission bits carry over; a link or anything but a
    // regular file at the name is refused rather than followed.
    std::optional<mode_t> mode;
    {
        // The inner block closes this descriptor before the new file is written.
        UniqueFd existing(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (existing) {
            struct stat status {};
            if (::fstat(existing.get(), &status) != 0)
                return failed();
            if (!S_ISREG(status.st_mode))
                return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
            // Drops the file type and keeps the permission bits with setuid, setgid and sticky:
            // 0100644 becomes 0644.
            mode = status.st_mode & 07777;
        } else if (errno != ENOENT) {
            // A link ends here with ELOOP, as does an existing file that may not be opened for
            // reading. Only ENOENT goes on, with mode left empty for a new file.
            return failed();
        }
    }
    return write_file_atomically_at(directory, name, content, {.mode = mode});
}

Result<std::optional<std::string>, CommandError> save_blackbox_export(DesktopFileServices& services,
                                                                      const SaveTimelineExportRequest& request)
{
    desktop::FileDialogOptions options;
    options.title = "Export Blackbox history";
    options.default_name = default_dialog_file_name(request.default_name, "quillmarrow-blackbox-export");
    if (request.format == TimelineExportFormat::markdown)
        options.filters.push_back({"Markdown", {"md", "markdown"}});
    else
        options.filters.push_back({"JSON", {"json"}});
    auto answer = services.platform->show_file_dialog(desktop::DialogKind::save_file, options);
    if (!answer)
        return fail(FILE_OPERATION_FAILED);
    if (request.content.size() > MAX_EXPORT_BYTES || request.content.find('\0') != std::string::npos)
        return fail(DESKTOP_PAYLOAD_TOO_LARGE);
    if (request.default_name.empty() || request.default_name.size() > 255 ||
        !has_no_control_characters(request.default_name))
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    auto chosen = chosen_path(*answer);
    // A cancel and a URL without a local file look the same to the caller: no path and no error.
    if (!chosen)
        return std::nullopt;
    // A path ending in a slash has no file name and is refused, as are relative paths and the root
    // itself.
    if (chosen->empty() || !chosen->is_absolute() || !chosen->has_filename() || !chosen->has_parent_path() ||
        *chosen == chosen->root_path())
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    std::error_code error;
    // The parent must already exist; no folders are created for an export.
    fs::path parent = fs::canonical(chosen->parent_path(), error);
    if (error)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    fs::path target = parent / chosen->filename();
    // An existing link is followed: the export replaces the file it names.
    struct stat own {};
    if (::lstat(target.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        // Resolved here because replace_file_beneath refuses links. A link whose target is missing
        // cannot be resolved and fails.
        target = fs::canonical(target, error);
        if (error)
            return fail(FILE_OPERATION_FAILED);
    }
    // The returned status is not needed; only a failure matters.
    TRY(save_beneath(target.parent_path(), target.filename().string(), request.content));
    // The text is for the caller to read: a path that is not valid UTF-8 does not come back byte
    // for byte.
    return utf8_lossy(target.native());
}

Result<std::optional<SavedWorkspaceFile>, CommandError> save_workspace_file_as(
    DesktopFileServices& services, const SaveWorkspaceFileAsRequest& request)
{
    // Needed before the dialog, which starts in this folder.
    auto workspace_path = TRY(load_visible_workspace_path(*services.database, request.workspace_id));
    desktop::FileDialogOptions options;
    options.title = "Save workspace file as";
    options.default_name = default_dialog_file_name(request.suggested_relative_path, "quillmarrow-file.txt");
    options.starting_folder = workspace_path;
    auto answer = services.platform->show_file_dialog(desktop::DialogKind::save_file, options);
    if (!answer)
        return fail(FILE_OPERATION_FAILED);
    if (request.workspace_id.empty() || request.content.size() > MAX_SAVE_BYTES ||
        request.content.find('\0') != std::string::npos)
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    auto root = TRY(canonical_selected_root(workspace_path));
    // Only the check matters and its result is dropped: the suggestion must be a valid relative
    // path, but the target comes from the dialog.
    TRY(normalize_relative_request_path(request.suggested_relative_path, false));
    auto chosen = chosen_path(*answer);
    if (!chosen)
        return std::nullopt;

    // resolve_save_target
    if (chosen->empty() || !chosen->is_absolute() || !chosen->has_parent_path() || *chosen == chosen->root_path())
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    std::error_code error;
    fs::path parent = fs::canonical(chosen->parent_path(), error);
    if (error)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    // The parent is canonical by now, so links and ".." are already resolved. With the root /w, a
    // choice of /w/../x/a.txt has the parent /x and is refused.
    if (!path_has_prefix(root, parent))
        return fail(DESKTOP_PATH_ESCAPE);
    fs::path target;
    struct stat own {};
    // lstat looks at the name itself, so a link with a missing target counts as existing and does
    // not take the new-file branch.
    if (::lstat(chosen->c_str(), &own) != 0) {
        if (errno != ENOENT)
            return fail(FILE_OPERATION_FAILED);
        if (!chosen->has_filename())
            return fail(DESKTOP_PATH_OUTSIDE_ROOT);
        target = parent / chosen->filename();
    } else {
        // An existing entry is resolved as a whole, because a link inside the root may lead out of
        // it even though its parent passed the test above.
        target = TRY(canonical_path_inside_root(root, *chosen));
        if (!fs::is_regular_file(target, error) || error)
            return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    }
    // Works on the text of the paths alone, which suffices because both are canonical: /w and
    // /w/docs/a.txt give "docs/a.txt".
    fs::path relative = target.lexically_relative(root);
    if (!path_has_prefix(root, target))
        return fail(DESKTOP_PATH_ESCAPE);
    std::string relative_text = utf8_lossy(relative.native());
    // A target equal to the root gives "." and is no file to save.
    if (relative.empty() || relative_text == ".")
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);

    auto status = TRY(save_beneath(target.parent_path(), target.filename().string(), request.content));
    // The status describes the file after the write, so this tests what now stands at the name.
    if (!S_ISREG(status.st_mode))
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    std::string name = target.filename().native();
    // The name is returned as text, so one that is not valid UTF-8 is replaced by the converted
    // relative path.
    if (!is_valid_utf8(name))
        name = relative_text;
    // Size and time come from the saved file, while the content is the request's own and is not
    // read back.
    return SavedWorkspaceFile{
        .content = request.content,
        .modified_at = modified_millis(status),
        .name = std::move(name),
        .relative_path = std::move(relative_text),
        .size = static_cast<std::uint64_t>(status.st_size),
    };
}

}  // namespace qm
