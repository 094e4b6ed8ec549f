#pragma once
// The git state of a workspace folder, read afresh on every call. Reading
// never fails: each git command that fails only empties its own field.

#include "common/json/record.h"
#include "process/process.h"

#include <boost/describe/class.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

inline constexpr const char* GIT_NOT_INITIALIZED = "Git not initialized";
inline constexpr const char* NO_COMMITS = "No commits";

// A stored workspace as the git code sees it: the folder, and the git fields
// that a refresh replaces.
struct GitWorkspace {
    std::string id;
    std::string path;
    std::string branch;
    std::string head_commit;
    std::int64_t dirty_files = 0;
    bool is_git_repository = false;
    std::optional<std::string> repository_path;
};

struct WorkspaceGitFileStatus {
    std::string index_status;
    std::string path;
    std::string working_tree_status;
    bool staged = false;
};
BOOST_DESCRIBE_STRUCT(WorkspaceGitFileStatus, (), (index_status, path, staged, working_tree_status))

struct WorkspaceGitStatus {
    std::int64_t ahead = 0;
    std::int64_t behind = 0;
    std::string branch = GIT_NOT_INITIALIZED;
    std::vector<WorkspaceGitFileStatus> files;
    bool has_remote = false;
    bool has_upstream = false;
    std::string head_commit = NO_COMMITS;
    bool is_repository = false;
    std::optional<std::string> remote_name;
    std::optional<std::string> remote_url;
    std::int64_t staged_count = 0;
    std::int64_t unstaged_count = 0;
    std::int64_t untracked_count = 0;
};
BOOST_DESCRIBE_STRUCT(WorkspaceGitStatus, (),
                      (ahead, behind, branch, files, has_remote, has_upstream, head_commit, is_repository, remote_name,
                       remote_url, staged_count, unstaged_count, untracked_count))

WorkspaceGitStatus read_git_status(const std::string& path, const CancelFlag& cancel);

// What `git status --porcelain=v2 --branch -z` says: the branch headers and
// one entry per changed path in git's order. Entries carry v1's columns (an
// unchanged side is a space), the path as stored (NUL-separated output is
// never quoted) and, for a rename or copy, the new path.
struct PorcelainStatus {
    // The commit of HEAD; empty before the first commit.
    std::string oid;
    // The branch name; empty on a detached HEAD.
    std::string head;
    std::optional<std::string> upstream;
    // Present when the upstream exists and could be compared.
    std::optional<std::pair<std::int64_t, std::int64_t>> ahead_behind;
    std::vector<WorkspaceGitFileStatus> files;
};

PorcelainStatus parse_porcelain_v2_status(std::string_view output);

// A copy of the workspace with its git fields read afresh.
GitWorkspace refresh_workspace_git_state(const GitWorkspace& workspace, const CancelFlag& cancel);

}  // namespace qm
