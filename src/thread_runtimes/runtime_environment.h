#pragma once
// What a thread runtime proves and prepares before it starts an agent: the
// thread's worktree and its git metadata where they must be, a private
// runtime folder beside the worktree with the caches and temporary folder
// that the agent and its tools use, and programs that can be started
// directly (no script interpreter in between).

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

struct ThreadRuntimeEnvironment {
    // <data>/worktrees/<workspace>/<thread>/runtime, canonical.
    std::filesystem::path runtime_directory;
    // TEMP, TMP, TMPDIR and the package managers' cache variables, in order.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Why a thread's browser tool server cannot be offered, with the reason
// when the application's own program file is what is missing.
std::string browser_bridge_unavailable_text();

// Valid UTF-8, 1 to 4,096 bytes, absolute, without NUL, CR or LF.
bool is_safe_path_text(std::string_view text);

// The canonical form of an absolute path naming an existing directory.
std::optional<std::filesystem::path> resolve_existing_directory(std::string_view path);

// A regular file (links followed) with an execute bit whose extension is
// not one of the shell and script types.
bool is_directly_executable(const std::filesystem::path& path);

// Creates `path` (0700) when missing, never through a symbolic link, and
// makes an existing one private too.
Result<void, std::string> make_private_directory(const std::filesystem::path& path);

// The agents whose worktrees hold a runtime folder.
bool is_thread_agent_directory_name(std::string_view name);

// Creates (0700, never through a symbolic link) the runtime folder and its
// twelve cache folders; what they already hold stays.
Result<ThreadRuntimeEnvironment, std::string> prepare_thread_runtime_environment(
    const std::filesystem::path& data_directory, std::string_view workspace_id, std::string_view thread_id,
    std::string_view agent_directory, const std::filesystem::path& worktree);

// The folders Codex must be able to write to commit on the thread's branch:
// the worktree's git folder, the common objects folder, and the folders of
// the branch's ref and reflog.
Result<std::vector<std::filesystem::path>, std::string> check_thread_git_metadata(
    std::string_view branch_name, const std::filesystem::path& worktree);

}  // namespace qm
