#pragma once
// Tool-server configuration files that some agent programs read only from
// their working directory (.cursor/mcp.json, .grok/config.toml, …). Each file
// is held by a shared guard; when the last holder lets go, the file is put
// back as it was, or deleted when the launch created it. Files the launch
// creates inside a git repository are also listed in the repository's
// info/exclude while they exist, so that they never show up in git status
// or in checkpoints.

#include "agents/agent_kind.h"
#include "agents/launch/mcp_launch.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// One written file; releasing the last reference restores it.
class ConfigFileGuard {
public:
    ConfigFileGuard(std::filesystem::path path, std::string written, std::optional<std::string> previous,
                    bool remove_parent);
    ~ConfigFileGuard();
    ConfigFileGuard(const ConfigFileGuard&) = delete;
    ConfigFileGuard& operator=(const ConfigFileGuard&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::string& written() const { return written_; }
    const std::optional<std::string>& previous() const { return previous_; }

    // The line this guard added to a repository's exclude file, removed again
    // on release.
    void set_exclude_entry(std::filesystem::path exclude_file, std::string line);
    const std::optional<std::pair<std::filesystem::path, std::string>>& exclude_entry() const
    {
        return exclude_entry_;
    }

private:
    std::filesystem::path path_;
    std::string written_;
    std::optional<std::string> previous_;
    bool remove_parent_;
    std::optional<std::pair<std::filesystem::path, std::string>> exclude_entry_;
};

struct ProjectMcpConfig {
    // Appended to the agent's arguments.
    std::vector<std::string> arguments;
    std::shared_ptr<ConfigFileGuard> guard;
};

// Writes the agent's configuration file into the launch's root: cline,
// cursor, droid, grok, antigravity, omp and command-code. None for any other
// kind, for an invalid launch and for every refused or failed write.
std::optional<ProjectMcpConfig> write_project_mcp_configs(AgentKind kind, const BrowserMcpLaunch& launch);

// `relative` under the canonical `root`, with its parent folders created;
// none for an absolute or ".." path, a parent outside the root, or a target
// that is a symbolic link.
std::optional<std::filesystem::path> resolve_worktree_config_path(const std::filesystem::path& root,
                                                                  const std::filesystem::path& relative);

// Writes `content` and registers the file; a live guard of the same path is
// shared when its content is the same, and refuses otherwise. A file that did
// not exist is excluded from the git repository around `root`, if any.
std::shared_ptr<ConfigFileGuard> write_guarded_config_file(const std::filesystem::path& path,
                                                           const std::string& content, bool remove_parent,
                                                           const std::filesystem::path& root = {});

}  // namespace qm
