#pragma once
// Folders as the project and workspace commands take them: made canonical
// (absolute, symbolic links resolved) before anything else looks at them;
// and the names a folder lists.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The canonical form of an existing path; none when it cannot be made.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);
// The canonical form of an existing directory (links followed); none otherwise.
std::optional<std::filesystem::path> canonical_directory(const std::filesystem::path& path);
// The path as text without a Windows verbatim prefix ("\\?\UNC\" → "\\",
// "\\?\" → "").
std::string strip_verbatim_path_prefix(const std::filesystem::path& path);
// The path as stored and sent: its text, invalid UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);
// Whether two paths differ component by component.
bool paths_differ(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `path` is `root` or lies below it, compared component by component
// without touching the disk ("/a/bc" is not under "/a/b"). A final "/" of
// either path does not count; an empty root holds nothing; a ".." after the
// root is never within. Canonicalise both first where links matter.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);
// The part of `path` below `root` by the same rule ("." and empty parts left
// out; empty for the root itself), or none when it is not within.
std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& root);
// Whether `path` lies below `root` and is not `root` itself.
bool path_is_strictly_within(const std::filesystem::path& path, const std::filesystem::path& root);

// The names of at most `limit` entries of `folder`, "." and ".." left out,
// in the order the folder lists them; none when it cannot be opened.
std::optional<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder, std::size_t limit);

}  // namespace qm
