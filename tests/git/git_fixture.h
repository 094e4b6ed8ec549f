#pragma once
// Real git repositories in temporary folders for the git tests, and a small
// in-memory stand-in for the workspace store.

#include "git/git_commands.h"
#include "process/process.h"
#include "support/temp_dir.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm::testing {

// Tests never read the machine's global or system git configuration.
inline void isolate_git_config()
{
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
}

// Runs git and returns its standard output; a failure fails loudly.
inline std::string git(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                       const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    auto request = process_request_new(directory);
    request.environment = environment;
    request.timeout = std::chrono::seconds(120);
    auto output = run_process("git", arguments, request, new_cancel_flag());
    if (!output) {
        std::string what = "git";
        for (const auto& a : arguments)
            what += " " + a;
        throw std::runtime_error(what + " failed: " + output.error().output.stderr_text);
    }
    return output->stdout_text;
}

// A fresh repository on branch main with a local identity.
inline std::filesystem::path make_repo(const std::filesystem::path& path, bool bare = false)
{
    isolate_git_config();
    std::filesystem::create_directories(path);
    if (bare) {
        git(path, {"init", "--bare", "-b", "main"});
        return path;
    }
    git(path, {"init", "-b", "main"});
    git(path, {"config", "user.name", "Test User"});
    git(path, {"config", "user.email", "test@example.invalid"});
    git(path, {"config", "commit.gpgsign", "false"});
    return path;
}

inline void commit_all(const std::filesystem::path& repo, const std::string& message)
{
    git(repo, {"add", "-A"});
    git(repo, {"commit", "-q", "-m", message});
}

// Writes the files and commits them.
inline void commit_files(const std::filesystem::path& repo,
                         const std::vector<std::pair<std::string, std::string>>& files)
{
    for (const auto& [path, text] : files)
        write_file(repo / path, text);
    commit_all(repo, "base");
}

// Hashes of what a user sees: HEAD, the current branch, the index and every
// file of the work tree (untracked ones included).
struct RepositoryState {
    std::string head;
    std::string branch;
    std::string index;
    std::string work_tree;
    bool operator==(const RepositoryState&) const = default;
};

inline RepositoryState repository_state(const std::filesystem::path& repo)
{
    RepositoryState state;
    auto head = run_process("git", {"rev-parse", "--verify", "HEAD"}, process_request_new(repo), new_cancel_flag());
    state.head = head ? head->stdout_text : "unborn";
    state.branch = git(repo, {"symbolic-ref", "-q", "HEAD"});
    state.index = git(repo, {"ls-files", "--stage", "-z"});
    state.work_tree = git(repo, {"ls-files", "-z", "--cached", "--others", "--exclude-standard"});
    for (auto& entry : std::filesystem::recursive_directory_iterator(repo)) {
        if (entry.path().string().find("/.git") != std::string::npos || !entry.is_regular_file())
            continue;
        state.work_tree += entry.path().string() + "\n" + read_file(entry.path()) + "\n";
    }
    return state;
}

// The workspace store as the commands see it, in memory; the snapshot names
// the selected workspace and lists the stored ones.
class FakeWorkspaces : public GitWorkspaceServices {
public:
    std::string add(const std::filesystem::path& folder, std::string id = "ws-1")
    {
        GitWorkspace workspace;
        workspace.id = id;
        workspace.path = folder.string();
        workspaces_[id] = workspace;
        return id;
    }

    const GitWorkspace& stored(const std::string& id) { return workspaces_.at(id); }

    Result<GitWorkspace, CommandError> load_workspace(const std::string& id) override
    {
        auto it = workspaces_.find(id);
        if (it == workspaces_.end())
            return tl::unexpected(CommandError{"WORKSPACE_NOT_FOUND", "The selected workspace no longer exists."});
        return it->second;
    }

    Result<void, CommandError> save_workspace(const GitWorkspace& workspace) override
    {
        ++saves;
        workspaces_[workspace.id] = workspace;
        return {};
    }

    Result<boost::json::value, CommandError> load_desktop_snapshot(const std::optional<std::string>& requested,
                                                                   DocumentForm) override
    {
        boost::json::array list;
        for (const auto& [id, workspace] : workspaces_) {
            boost::json::object entry;
            entry.emplace("id", id);
            entry.emplace("branch", workspace.branch);
            entry.emplace("headCommit", workspace.head_commit);
            entry.emplace("dirtyFiles", workspace.dirty_files);
            list.push_back(std::move(entry));
        }
        boost::json::object snapshot;
        snapshot.emplace("selectedWorkspaceId", requested ? boost::json::value(*requested) : nullptr);
        snapshot.emplace("workspaces", std::move(list));
        return snapshot;
    }

    int saves = 0;

private:
    std::map<std::string, GitWorkspace> workspaces_;
};

// A repository with one stored workspace on its folder.
struct WorkspaceRepo {
    TempDir dir;
    std::filesystem::path repo = make_repo(dir / "repo");
    FakeWorkspaces workspaces;
    std::string id = workspaces.add(repo);
};

inline std::string code_of(const CommandError& error) { return error.code; }

}  // namespace qm::testing
