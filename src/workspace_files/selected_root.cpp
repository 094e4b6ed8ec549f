/*
 * Turns request text and folder paths into checked paths. normalize_relative_request_path judges
 * the text alone and never looks at the disk, while the two canonical functions resolve links
 * through the file system and so need the path to exist. Joining a normalised path to its root is
 * left to the caller.
 */
#include "workspace_files/selected_root.h"

#include "common/path_prefix.h"
#include "common/text_pieces.h"
#include "workspace_files/file_errors.h"

#include <algorithm>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_RELATIVE_PATH = 4096;

}  // namespace

Result<fs::path, CommandError> canonical_selected_root(std::string_view path)
{
    if (path.empty() || !path.starts_with('/'))
        return tl::unexpected(DESKTOP_PATH_OUTSIDE_ROOT);
    std::error_code error;
    fs::path canonical = fs::canonical(fs::path(std::string(path)), error);
    if (error || !fs::is_directory(canonical, error) || error)
        return tl::unexpected(DESKTOP_PATH_UNAVAILABLE);
    return canonical;
}

Result<std::string, CommandError> normalize_relative_request_path(std::string_view text, bool allow_empty)
{
    if (text.size() > MAX_RELATIVE_PATH)
        return tl::unexpected(DESKTOP_PATH_OUTSIDE_ROOT);
    if (text.empty()) {
        if (allow_empty)
            return std::string();
        return tl::unexpected(DESKTOP_PATH_OUTSIDE_ROOT);
    }
    if (text.find('\0') != std::string_view::npos)
        return tl::unexpected(DESKTOP_PATH_OUTSIDE_ROOT);
    // Backslashes are converted before the checks below, so "..\a" is seen as the pieces ".." and
    // "a" and refused.
    std::string unified(text);
    std::replace(unified.begin(), unified.end(), '\\', '/');
    if (unified.starts_with('/'))
        return tl::unexpected(DESKTOP_PATH_OUTSIDE_ROOT);
    // Only a piece that is exactly ".." is refused; "a..b" passes, and so does ".".
    for (auto part : split_text(unified, '/'))
        if (part.empty() || part == "..")
            return tl::unexpected(DESKTOP_PATH_OUTSIDE_ROOT);
    return unified;
}

Result<fs::path, CommandError> canonical_path_inside_root(const fs::path& root, const fs::path& path)
{
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error)
        return tl::unexpected(error == std::errc::no_such_file_or_directory ? DESKTOP_PATH_UNAVAILABLE
                                                                            : FILE_OPERATION_FAILED);
    // Compared after links are resolved, so a link inside the root that points elsewhere is
    // refused. `root` must itself be canonical, or paths under it would not match.
    if (!path_has_prefix(root, canonical))
        return tl::unexpected(DESKTOP_PATH_ESCAPE);
    return canonical;
}

}  // namespace qm
