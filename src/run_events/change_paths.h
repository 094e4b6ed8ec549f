#pragma once
// Agents name the files they change by the absolute path they wrote to; the
// user reads them as paths inside the run's or thread's worktree.

#include <boost/json/object.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The path below one of `roots` (absolute worktree paths, as given and as
// resolved), "/"-separated; the path itself when it lies outside them all,
// is relative already, or is a root itself.
std::string path_inside_worktree(std::string_view path, const std::vector<std::string>& roots);

// The same for every path a file change names: "path", "filePath" and
// "file_path" of the payload, and "path" and "movePath" of each entry of its
// own or its item's "changes".
void make_change_paths_worktree_relative(boost::json::object& payload, const std::vector<std::string>& roots);

}  // namespace qm
