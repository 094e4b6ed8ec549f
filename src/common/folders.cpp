/*
 * Resolves paths on disk through the canonical functions and compares them purely by their
 * components in the others. path_below holds the containment rule, and both "within" tests are
 * built on it.
 */
#include "common/folders.h"

#include "common/text.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

namespace qm {

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path)
{
    if (path.empty())
        return std::nullopt;
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error)
        return std::nullopt;
    return canonical;
}

std::optional<std::filesystem::path> canonical_directory(const std::filesystem::path& path)
{
    auto canonical = canonical_path(path);
    std::error_code error;
    // The error_code overload returns false instead of throwing, so a folder that can't be
    // examined counts as no directory.
    if (!canonical || !std::filesystem::is_directory(*canonical, error))
        return std::nullopt;
    return canonical;
}

std::string strip_verbatim_path_prefix(const std::filesystem::path& path)
{
    auto text = utf8_lossy(path.native());
    // The longer prefix is tested first because it also begins with the shorter one:
    // "\\?\UNC\srv\x" loses 8 characters and becomes "\\srv\x", while "\\?\C:\x" loses 4 and
    // becomes "C:\x".
    if (text.starts_with("\\\\?\\UNC\\"))
        return "\\\\" + text.substr(8);
    if (text.starts_with("\\\\?\\"))
        return text.substr(4);
    return text;
}

std::string path_text(const std::filesystem::path& path) { return strip_verbatim_path_prefix(path); }

bool paths_differ(const std::filesystem::path& a, const std::filesystem::path& b)
{
    // Repeated separators don't count, but a final one does: "/a//b" equals "/a/b", while "/a/b/"
    // has an extra empty component.
    return !std::equal(a.begin(), a.end(), b.begin(), b.end());
}

namespace {

// The path without the empty last component that a final "/" leaves.
std::filesystem::path without_final_separator(const std::filesystem::path& path)
{
    // "/a/" becomes "/a"; the bare root "/" has no relative part and stays as it is.
    if (!path.has_filename() && path.has_relative_path())
        return path.parent_path();
    return path;
}

}  // namespace

std::optional<std::filesystem::path> path_below(const std::filesystem::path& path, const std::filesystem::path& root)
{
    if (root.empty())
        return std::nullopt;
    auto trimmed_root = without_final_separator(root);
    auto trimmed_path = without_final_separator(path);
    // Walks both paths together; unless the whole root was matched, the path lies elsewhere. With
    // root "/a/b", "/a/bc" stops at "b", while "/a/b/./c/" leaves "." and "c", giving "c".
    auto [root_end, path_at] = std::mismatch(trimmed_root.begin(), trimmed_root.end(), trimmed_path.begin(),
                                             trimmed_path.end());
    if (root_end != trimmed_root.end())
        return std::nullopt;
    std::filesystem::path rest;
    for (; path_at != trimmed_path.end(); ++path_at) {
        if (path_at->empty() || *path_at == ".")
            continue;
        // Without the disk, a ".." below the root may lead anywhere.
        if (*path_at == ".." || *path_at == "/")
            return std::nullopt;
        rest /= *path_at;
    }
    return rest;
}

bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root)
{
    return path_below(path, root).has_value();
}

bool path_is_strictly_within(const std::filesystem::path& path, const std::filesystem::path& root)
{
    auto below = path_below(path, root);
    return below && !below->empty();
}

std::optional<std::vector<std::string>> folder_entry_names(const std::filesystem::path& folder, std::size_t limit)
{
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), ::closedir);
    if (!directory)
        return std::nullopt;
    std::vector<std::string> names;
    // The limit counts only names kept, so "." and ".." use none of it; a limit of zero gives an
    // empty list.
    while (names.size() < limit) {
        auto* entry = ::readdir(directory.get());
        if (!entry)
            break;
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    return names;
}

}  // namespace qm
