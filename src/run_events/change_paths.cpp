/*
 * Rewrites absolute file paths in an event payload, in place, to paths below the first root that
 * contains them. The payload function visits a fixed set of keys and leaves each decision to
 * `path_inside_worktree`. The work is purely lexical: the disk is not consulted, so a root matches
 * only in a spelling that `roots` lists.
 */
#include "run_events/change_paths.h"

#include <boost/json/array.hpp>

#include <filesystem>

namespace qm {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

void rewrite(json::object& object, std::initializer_list<std::string_view> keys, const std::vector<std::string>& roots)
{
    for (auto key : keys)
        if (auto* value = object.if_contains(key); value && value->is_string())
            *value = path_inside_worktree(value->get_string(), roots);
}

void rewrite_changes(json::object& object, const std::vector<std::string>& roots)
{
    auto* changes = object.if_contains("changes");
    if (!changes || !changes->is_array())
        return;
    for (auto& change : changes->get_array())
        if (auto* entry = change.if_object())
            rewrite(*entry, {"path", "movePath"}, roots);
}

}  // namespace

std::string path_inside_worktree(std::string_view path, const std::vector<std::string>& roots)
{
    // Folding ".." first matters: below root /w/a, "/w/a/../b/x" becomes /w/b/x and counts as
    // outside.
    fs::path file = fs::path(path).lexically_normal();
    if (!file.is_absolute())
        return std::string(path);
    for (const auto& root : roots) {
        if (root.empty())
            continue;
        auto relative = file.lexically_relative(fs::path(root).lexically_normal());
        // Comparing the first component, not the leading characters, keeps a file named "..x"
        // inside.
        if (relative.empty() || relative == "." || *relative.begin() == "..")
            continue;
        return relative.generic_string();
    }
    return std::string(path);
}

void make_change_paths_worktree_relative(json::object& payload, const std::vector<std::string>& roots)
{
    rewrite(payload, {"path", "filePath", "file_path"}, roots);
    rewrite_changes(payload, roots);
    if (auto* item = payload.if_contains("item"); item && item->is_object())
        rewrite_changes(item->get_object(), roots);
}

}  // namespace qm
