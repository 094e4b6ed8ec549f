#pragma once
// Configuration files that some agent programs read only from their working
// directory (.cursor/mcp.json, .grok/config.toml, …), and the guard that puts
// each of them back.
//
// Every file is reached through a walk of open folder descriptors from the
// work tree's root that never follows a link, written to a temporary file
// and renamed into place (0600; folders the walk makes are 0700), and held by
// a shared guard: when the last holder lets go, the file gets its earlier
// bytes and mode back, or is deleted with the folders made for it. A file the
// launch creates inside a git repository is listed in the repository's
// exclude file while it exists. Each guard is also written down in a journal
// folder, so that a start after a crash puts back what the crashed process
// still held.

#include "agent_launch/config_json.h"
#include "agent_launch/mcp_launch.h"
#include "agents/agent_kind.h"

#include <boost/json/object.hpp>

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// A file below a root: the canonical root and a path relative to it without
// "..", ".", or a link anywhere below the root.
struct ConfigFileTarget {
    std::filesystem::path root;
    std::filesystem::path relative;
    std::filesystem::path absolute() const { return root / relative; }
};

// What a guard restores; also its journal entry.
struct ConfigFileRecord {
    ConfigFileTarget target;
    std::string written;
    // None: the file did not exist.
    std::optional<std::string> previous;
    mode_t previous_mode = 0600;
    bool remove_parent = false;
    // Folders (relative to the root) the walk made for this file, deepest
    // first.
    std::vector<std::filesystem::path> created_folders;
    // The repository exclude file and the line added to it, if any.
    std::optional<std::filesystem::path> exclude_file;
    std::string exclude_line;
};

// One written file; releasing the last reference restores it.
class ConfigFileGuard {
public:
    ConfigFileGuard(ConfigFileRecord record, std::optional<std::filesystem::path> journal_entry);
    ~ConfigFileGuard();
    ConfigFileGuard(const ConfigFileGuard&) = delete;
    ConfigFileGuard& operator=(const ConfigFileGuard&) = delete;

    std::filesystem::path path() const { return record_.target.absolute(); }
    const std::string& written() const { return record_.written; }
    const std::optional<std::string>& previous() const { return record_.previous; }

private:
    ConfigFileRecord record_;
    std::optional<std::filesystem::path> journal_entry_;
};

// Several guards held and released together.
using ConfigFileGuards = std::vector<std::shared_ptr<ConfigFileGuard>>;

struct ProjectMcpConfig {
    // Appended to the agent's arguments.
    std::vector<std::string> arguments;
    // Added to the agent's environment (besides browser_mcp_environment).
    std::map<std::string, std::string> environment;
    std::shared_ptr<ConfigFileGuard> guard;
};

// Writes the agent's configuration file into the launch's root, for every
// agent whose record (agents/agent_facts.h) gives its tool servers a file.
// `environment` is the agent's environment, where Cline's own tool-server
// settings are looked up to be kept. None for any other kind, for an invalid
// launch and for every refused or failed write.
std::optional<ProjectMcpConfig> write_project_mcp_configs(AgentKind kind, const BrowserMcpLaunch& launch,
                                                          const std::map<std::string, std::string>& environment = {});

// {"mcpServers": {...}} merged into the JSON object at `relative` below
// `launch.root`: the browser server (hyphenated names for Gemini) and the
// connectors; other members and servers stay.
std::shared_ptr<ConfigFileGuard> write_standard_mcp_file(const BrowserMcpLaunch& launch,
                                                         const std::filesystem::path& relative, bool hyphenate);

// `relative` below the canonical `root`, with its parent folders made (0700)
// through the descriptor walk; none for an empty, absolute or ".." path, a
// link on the way, or a target that is a link.
std::optional<ConfigFileTarget> resolve_worktree_config_path(const std::filesystem::path& root,
                                                             const std::filesystem::path& relative);

// Writes `content` and registers the file; a live guard of the same path is
// shared when its content is the same, and refuses otherwise. None also for
// content or an existing file over `limit` bytes and for any failure.
std::shared_ptr<ConfigFileGuard> write_guarded_config_file(const ConfigFileTarget& target, const std::string& content,
                                                           bool remove_parent, std::size_t limit = MAX_CONFIG_TEXT);

// The JSON object in the file below the root: an empty object when the file
// is missing; none when it cannot be read, is over 32,768 bytes, or does not
// hold an object.
std::optional<boost::json::object> read_worktree_json_object(const ConfigFileTarget& target);

// Reads a file below the root without following links; none when missing,
// unreadable or over `limit` bytes.
std::optional<std::string> read_worktree_config_file(const ConfigFileTarget& target,
                                                     std::size_t limit = MAX_CONFIG_TEXT);

// Where guards are written down from now on (a private folder); empty turns
// the journal off.
void set_config_file_journal(const std::filesystem::path& folder);

// Puts back every file that the journal in `folder` still lists (a process
// that ended without releasing its guards) and empties it; the number of
// entries handled.
std::size_t restore_journaled_config_files(const std::filesystem::path& folder);

}  // namespace qm
