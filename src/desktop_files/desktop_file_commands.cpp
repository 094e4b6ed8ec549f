/*
 * Carries out desktop commands that touch files outside the database: writing the clipboard,
 * opening a workspace folder, saving through a dialog and listing run folders. Folder roots come
 * from stored records, and the request adds only an id and relative text. Paths are made canonical
 * before they are compared with a root, so links are resolved first. Both save commands end in the
 * same write step, which works through an open folder and replaces the file there. Both listing
 * commands check their run's record and then share one listing routine.
 */
#include "desktop_files/desktop_file_commands.h"

#include "common/ascii.h"
#include "common/atomic_file.h"
#include "common/path_prefix.h"
#include "common/text.h"
#include "common/text_pieces.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "desktop_shell/chosen_path.h"
#include "platform/desktop/desktop_platform.h"
#include "preferences/preferences.h"
#include "runs/run_records.h"
#include "team_runs/team_run_record.h"
#include "workspaces/workspace_storage.h"

#include <boost/json.hpp>
#include <unicase.h>
#include <unistr.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace fs = std::filesystem;

namespace {

// Sizes in bytes: 65,536 for the clipboard, 10,485,760 for an export and 8,388,608 for a saved
// workspace file. A text of exactly the limit is accepted.
constexpr std::size_t MAX_CLIPBOARD_BYTES = 0x10000;
constexpr std::size_t MAX_EXPORT_BYTES = 0xA00000;
constexpr std::size_t MAX_SAVE_BYTES = 0x800000;
constexpr std::size_t MAX_RELATIVE_PATH = 4096;
constexpr std::size_t MAX_LISTED_ENTRIES = 10'000;

// Wraps the error without naming a value type, so the same call works in functions with different
// results.
tl::unexpected<CommandError> fail(CommandError error) { return tl::unexpected(error); }

// Refuses text with a NUL or an escape character, the latter because it begins terminal control
// sequences. Empty text passes.
Result<void, CommandError> check_clipboard_text(std::string_view text)
{
    if (text.size() > MAX_CLIPBOARD_BYTES || text.find('\0') != std::string_view::npos ||
        text.find('\x1b') != std::string_view::npos)
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    return {};
}

// A hidden workspace gives the same error as one that does not exist; only a failed read is
// reported differently.
Result<std::string, CommandError> load_visible_workspace_path(Database& database, const std::string& workspace_id)
{
    auto row = load_workspace_row(database, workspace_id);
    if (!row)
        return fail(FILE_OPERATION_FAILED);
    if (!*row || !(*row)->is_visible)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    return (*row)->path;
}

// Gives the real path of a stored root with links resolved. The later prefix tests depend on this,
// since they compare it with other canonical paths.
Result<fs::path, CommandError> canonical_selected_root(std::string_view path)
{
    if (path.empty() || !path.starts_with('/'))
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    std::error_code error;
    fs::path canonical = fs::canonical(fs::path(std::string(path)), error);
    if (error || !fs::is_directory(canonical, error) || error)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    return canonical;
}

// Finds a name to suggest in the save dialog: "src/main.cpp" gives "main.cpp" and "docs/" gives
// "docs". Only one trailing slash is removed, so "a//" ends with an empty name and gets the
// fallback. The result is a suggestion and does not decide where the file goes.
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

// Checks the text of a relative path without looking at the disk, so links are left to
// canonical_path_inside_root. A single dot passes as a part, while ".." and empty parts are
// refused.
Result<std::string, CommandError> normalize_relative_request_path(std::string_view text, bool allow_empty)
{
    if (text.size() > MAX_RELATIVE_PATH)
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    if (text.empty()) {
        if (allow_empty)
            return std::string();
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    }
    if (text.find('\0') != std::string_view::npos)
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    std::string unified(text);
    // Backslashes are turned into slashes before the tests, so "a\..\b" is split into parts and
    // refused like "a/../b".
    std::replace(unified.begin(), unified.end(), '\\', '/');
    if (unified.starts_with('/'))
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    for (auto part : split_text(unified, '/'))
        if (part.empty() || part == "..")
            return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    return unified;
}

// Resolves links first and tests the prefix afterwards: with root /w, a link /w/out that leads to
// /etc becomes /etc and is refused as an escape. The root must already be canonical, and the path
// must exist.
Result<fs::path, CommandError> canonical_path_inside_root(const fs::path& root, const fs::path& path)
{
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error)
        return fail(error == std::errc::no_such_file_or_directory ? DESKTOP_PATH_UNAVAILABLE : FILE_OPERATION_FAILED);
    if (!path_has_prefix(root, canonical))
        return fail(DESKTOP_PATH_ESCAPE);
    return canonical;
}

// The dialog's answer as a local path; none for a cancel or a URL that names
// no local file.
std::optional<fs::path> chosen_path(const std::optional<desktop::DialogChoice>& choice)
{
    if (!choice)
        return std::nullopt;
    if (choice->kind == desktop::DialogChoice::Kind::url)
        return local_file_path(choice->text);
    return fs::path(choice->text);
}

// Converts the file time to whole milliseconds: 1 second and 500,000,000 nanoseconds give 1,500.
// Times before 1970 become 0. The sum is done in 128 bits so that the multiplication cannot
// overflow before the result is limited to 64 bits.
std::uint64_t modified_millis(const struct stat& status)
{
    if (status.st_mtim.tv_sec < 0)
        return 0;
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
    // The folder is opened once, and both the write and the reopening go through this descriptor,
    // so they act on the same folder even if its path is renamed in between.
    UniqueFd directory(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory)
        return fail(FILE_OPERATION_FAILED);
    if (auto written = replace_file_beneath(directory.get(), name, content); !written)
        return fail(FILE_OPERATION_FAILED);
    // Opens the file again to read its final size and time. A link at the name makes the open
    // fail, and the non-blocking flag keeps it from hanging on a pipe.
    UniqueFd saved(::openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!saved || ::fstat(saved.get(), &status) != 0)
        return fail(FILE_OPERATION_FAILED);
    return status;
}

// The name lower-cased by the full Unicode mapping, locale-independent (so
// "İ" becomes "i̇" and a word-final "Σ" becomes "ς"); a name that is not UTF-8
// is lower-cased in its ASCII letters only.
std::string lowered_name(const std::string& name)
{
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    // u8_check returns null when the whole name is valid UTF-8.
    if (::u8_check(bytes, name.size()) == nullptr) {
        std::size_t length = 0;
        // With no buffer given, the library allocates the result, which has to be released with
        // free. If it returns null, the ASCII version below is used.
        if (auto* lowered = ::u8_tolower(bytes, name.size(), nullptr, nullptr, nullptr, &length)) {
            std::string text(reinterpret_cast<const char*>(lowered), length);
            std::free(lowered);
            return text;
        }
    }
    return ascii_lower(name);
}

// Sorts folders first, then by lower-cased name, then by the exact name. A folder "src" with files
// "B.txt" and "a.txt" comes out as src, a.txt, B.txt.
template <class Rows>
void sort_directory_rows(Rows& rows)
{
    // Each lower-cased name is worked out once and kept with its row's index, so the comparison
    // does not repeat that work.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        keys.emplace_back(lowered_name(rows[i].name), i);
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        const auto& ra = rows[a.second];
        const auto& rb = rows[b.second];
        if (ra.directory != rb.directory)
            return ra.directory;
        if (a.first != b.first)
            return a.first < b.first;
        return ra.name < rb.name;
    });
    // Rows are moved only after the sort, because the comparison still reads them. Each index
    // occurs once, so no row is moved twice.
    Rows sorted;
    sorted.reserve(rows.size());
    for (const auto& key : keys)
        sorted.push_back(std::move(rows[key.second]));
    rows = std::move(sorted);
}

// Lists one folder level under a run's root as JSON. The root must exist, the relative path must
// pass the text check, and the resolved folder must still lie inside the root before it is opened.
Result<boost::json::value, CommandError> list_run_directory(const std::string& root_text,
                                                            const AgentRunDirectoryRequest& request)
{
    if (!parse_uuid(request.run_id))
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    auto root = TRY(canonical_selected_root(root_text));
    auto relative = TRY(normalize_relative_request_path(request.relative_path, true));
    // An empty relative path means the root itself.
    auto folder = TRY(canonical_path_inside_root(root, relative.empty() ? root : root / relative));
    std::error_code error;
    if (!fs::is_directory(folder, error) || error)
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    fs::directory_iterator entries(folder, error);
    if (error)
        return fail(FILE_OPERATION_FAILED);
    struct Row {
        bool directory;
        bool link;
        std::string name;
        std::string absolute;
    };
    std::vector<Row> rows;
    // When the step to the next entry fails, the iterator becomes the end iterator and the loop
    // simply stops, so the error has to be tested again after the loop.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return fail(FILE_OPERATION_FAILED);
        // A folder with 10,000 entries is listed; one more makes the whole request fail instead of
        // giving a shortened list.
        if (rows.size() >= MAX_LISTED_ENTRIES)
            return fail(DESKTOP_PAYLOAD_TOO_LARGE);
        // Looks at the entry itself, not at what a link leads to. A link to a folder is therefore
        // listed with kind "file" and the link mark set.
        auto status = it->symlink_status(error);
        if (error)
            return fail(FILE_OPERATION_FAILED);
        // Names go through the lossy conversion because JSON text has to be UTF-8 while file names
        // may hold other bytes.
        rows.push_back({status.type() == fs::file_type::directory, status.type() == fs::file_type::symlink,
                        utf8_lossy(it->path().filename().native()), utf8_lossy(it->path().native())});
    }
    // Without this test, a folder that could be read only in part would be answered as if it were
    // complete.
    if (error)
        return fail(FILE_OPERATION_FAILED);
    sort_directory_rows(rows);
    boost::json::array listing;
    // The relative path is built from the checked request text: "src" and "a.txt" give
    // "src/a.txt", and an entry of the root has just its name.
    for (const auto& row : rows)
        listing.push_back(boost::json::object{
            {"absolutePath", row.absolute},
            {"isSymbolicLink", row.link},
            {"kind", row.directory ? "directory" : "file"},
            {"name", row.name},
            {"relativePath", relative.empty() ? row.name : relative + "/" + row.name},
        });
    return listing;
}

}  // namespace

// Replaces or creates one file directly inside an open folder. The descriptor is only borrowed and
// stays open for the caller. The name must be a single component, since a slash, "." or ".." could
// reach something other than a file in this folder.
Result<void, std::error_code> replace_file_beneath(int directory, const std::string& name, std::string_view content)
{
    auto failed = [] { return tl::unexpected(std::error_code(errno, std::generic_category())); };
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
    // The earlier file's permission bits carry over; a link or anything but a
    // regular file at the name is refused rather than followed.
    std::optional<mode_t> mode;
    {
        // With the no-follow flag, a link at the name fails with an error other than ENOENT and is
        // refused below. Only ENOENT is taken to mean a new file, so errno must not be disturbed
        // before it is tested.
        UniqueFd existing(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (existing) {
            struct stat status {};
            if (::fstat(existing.get(), &status) != 0)
                return failed();
            if (!S_ISREG(status.st_mode))
                return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
            // Drops the file type and keeps the permission, set-id and sticky bits: 0100644
            // becomes 0644. For a new file the mode stays unset.
            mode = status.st_mode & 07777;
        } else if (errno != ENOENT) {
            return failed();
        }
    }
    return write_file_atomically_at(directory, name, content, {.mode = mode});
}

// Writes the text to the clipboard only when the effective preferences switch this on. Reading
// them can fail, and then nothing is written.
Result<bool, CommandError> phase_ten_write_terminal_clipboard(DesktopFileServices& services,
                                                              const TerminalClipboardRequest& request)
{
    TRY(check_clipboard_text(request.text));
    auto preferences = load_effective_runtime_preferences(*services.database);
    if (!preferences)
        return fail(FILE_OPERATION_FAILED);
    // Points into `preferences`, which must outlive it. It stays null when the preferences or
    // their terminal part is not an object, or when the entry is missing.
    const boost::json::value* enabled = nullptr;
    if (const auto* terminal = preferences->is_object() ? preferences->as_object().if_contains("terminal") : nullptr;
        terminal && terminal->is_object())
        enabled = terminal->as_object().if_contains("osc52ClipboardWrite");
    // Only a JSON true lets the write through; a missing entry, false or a value of another type
    // is refused.
    if (!enabled || *enabled != true)
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    TRY(check_clipboard_text(request.text));
    if (!services.platform->write_clipboard_text(request.text))
        return fail(FILE_OPERATION_FAILED);
    return true;
}

// The caller names a workspace by id and the folder comes from its stored row, so no path from the
// request is opened. Success is answered with null.
Result<std::nullptr_t, CommandError> phase_ten_show_workspace_in_explorer(DesktopFileServices& services,
                                                                          const DesktopWorkspaceIdRequest& request)
{
    auto path = TRY(load_visible_workspace_path(*services.database, request.workspace_id));
    auto root = TRY(canonical_selected_root(path));
    if (!services.platform->open_path(root.string()))
        return fail(FILE_OPERATION_FAILED);
    return nullptr;
}

// Asks where to save, checks the request, then writes the export. Because the checks come after
// the dialog, unsuitable content is reported even when the user cancelled. No workspace root
// limits the chosen place.
Result<boost::json::value, CommandError> phase_ten_save_blackbox_export(DesktopFileServices& services,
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
    // A NUL character in the content is reported with the same error as content over the limit.
    if (request.content.size() > MAX_EXPORT_BYTES || request.content.find('\0') != std::string::npos)
        return fail(DESKTOP_PAYLOAD_TOO_LARGE);
    if (request.default_name.empty() || request.default_name.size() > 255 ||
        !has_no_control_characters(request.default_name))
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    // A cancelled dialog, or an answer that names no local file, is a success with a null value
    // and not an error.
    auto chosen = chosen_path(*answer);
    if (!chosen)
        return nullptr;
    if (chosen->empty() || !chosen->is_absolute() || !chosen->has_filename() || !chosen->has_parent_path() ||
        *chosen == chosen->root_path())
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    std::error_code error;
    // Only the parent is resolved, since the file itself may not exist yet.
    fs::path parent = fs::canonical(chosen->parent_path(), error);
    if (error)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    fs::path target = parent / chosen->filename();
    // An existing link is followed: the export replaces the file it names.
    struct stat own {};
    // lstat sees the link itself. The link must be resolved here because the write step refuses a
    // link at the name; one that leads nowhere fails to resolve and ends the export.
    if (::lstat(target.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        target = fs::canonical(target, error);
        if (error)
            return fail(FILE_OPERATION_FAILED);
    }
    // Writes in the folder of the resolved target, which differs from the chosen folder when a
    // link led elsewhere.
    TRY(save_beneath(target.parent_path(), target.filename().string(), request.content));
    return boost::json::value(utf8_lossy(target.native()));
}

// Saves text to a file the user picks, which must lie inside the workspace, and answers with a
// description of the saved file. The workspace is loaded before the dialog because its path is the
// starting folder.
Result<boost::json::value, CommandError> phase_ten_save_workspace_file_as(DesktopFileServices& services,
                                                                          const SaveWorkspaceFileAsRequest& request)
{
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
    // The root is resolved after the dialog closes, so a workspace folder that vanished while it
    // was open is noticed.
    auto root = TRY(canonical_selected_root(workspace_path));
    // The suggested path is only checked and the result is dropped; the dialog's answer decides
    // the target.
    TRY(normalize_relative_request_path(request.suggested_relative_path, false));
    auto chosen = chosen_path(*answer);
    if (!chosen)
        return nullptr;

    // resolve_save_target
    if (chosen->empty() || !chosen->is_absolute() || !chosen->has_parent_path() || *chosen == chosen->root_path())
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);
    std::error_code error;
    fs::path parent = fs::canonical(chosen->parent_path(), error);
    if (error)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    // The parent is tested before the file is looked at, so a choice outside the workspace is
    // refused whether or not the file exists.
    if (!path_has_prefix(root, parent))
        return fail(DESKTOP_PATH_ESCAPE);
    fs::path target;
    struct stat own {};
    // Splits new files from existing ones: ENOENT means a new name in the resolved parent, and any
    // other failure ends the save.
    if (::lstat(chosen->c_str(), &own) != 0) {
        if (errno != ENOENT)
            return fail(FILE_OPERATION_FAILED);
        if (!chosen->has_filename())
            return fail(DESKTOP_PATH_OUTSIDE_ROOT);
        target = parent / chosen->filename();
    } else {
        // An existing choice is resolved through its links and tested against the root again. A
        // link to a file elsewhere in the workspace is accepted and that file is replaced; one
        // leading outside is refused, as is anything but a regular file.
        target = TRY(canonical_path_inside_root(root, *chosen));
        if (!fs::is_regular_file(target, error) || error)
            return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    }
    // Both paths are canonical, so comparing their text is enough: /w and /w/src/a.txt give
    // src/a.txt.
    fs::path relative = target.lexically_relative(root);
    if (!path_has_prefix(root, target))
        return fail(DESKTOP_PATH_ESCAPE);
    std::string relative_text = utf8_lossy(relative.native());
    if (relative.empty() || relative_text == ".")
        return fail(DESKTOP_PATH_OUTSIDE_ROOT);

    // The status is read from the file after the write, so the size and time in the answer
    // describe what was saved.
    auto status = TRY(save_beneath(target.parent_path(), target.filename().string(), request.content));
    if (!S_ISREG(status.st_mode))
        return fail(DESKTOP_FILE_INVALID_ARGUMENT);
    // A name that is not valid UTF-8 cannot go into the JSON answer, so the converted relative
    // path takes its place.
    std::string name = target.filename().native();
    if (!is_valid_utf8(name))
        name = relative_text;
    boost::json::object saved;
    saved["content"] = request.content;
    saved["encoding"] = "utf8";
    saved["kind"] = "text";
    saved["mediaType"] = "text/plain";
    // In milliseconds since 1970.
    saved["modifiedAt"] = modified_millis(status);
    saved["name"] = name;
    saved["relativePath"] = relative_text;
    saved["size"] = static_cast<std::uint64_t>(status.st_size);
    return saved;
}

Result<boost::json::value, CommandError> phase_ten_list_team_run_directory(DesktopFileServices& services,
                                                                           const AgentRunDirectoryRequest& request)
{
    // The outer result tells whether the read worked, the inner one whether the run exists; the
    // two cases give different errors.
    auto run = lock_and_load_team_run(*services.database, request.run_id);
    if (!run)
        return fail(FILE_OPERATION_FAILED);
    if (!*run)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    const auto& team_run = **run;
    // A team run can be listed only in these two states, and only while its record names a
    // worktree that is not blank.
    bool listable = team_run.status == TeamRunStatus::awaiting_review || team_run.status == TeamRunStatus::ready_to_apply;
    if (!listable || !team_run.integration_worktree_path || trim(*team_run.integration_worktree_path).empty())
        return fail(DESKTOP_PATH_UNAVAILABLE);
    // The root comes from the run's record; the request contributes only the relative path below
    // it.
    return list_run_directory(*team_run.integration_worktree_path, request);
}

Result<boost::json::value, CommandError> phase_ten_list_agent_run_directory(DesktopFileServices& services,
                                                                            const AgentRunDirectoryRequest& request)
{
    auto run = lock_and_load_agent_run(*services.database, request.run_id);
    if (!run)
        return fail(FILE_OPERATION_FAILED);
    if (!*run)
        return fail(DESKTOP_PATH_UNAVAILABLE);
    const auto& agent_run = **run;
    // A run marked as cleaned, or one with a blank worktree path, is reported as unavailable
    // without looking at the disk.
    if (agent_run.cleaned_at || trim(agent_run.worktree_path).empty())
        return fail(DESKTOP_PATH_UNAVAILABLE);
    return list_run_directory(agent_run.worktree_path, request);
}

}  // namespace qm
