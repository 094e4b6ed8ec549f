#pragma once
// How a run's result is previewed, decided from its worktree alone: a
// development-server command from a `package.json` script, or a static HTML
// page. Only reads the file system; starts nothing, writes nothing, keeps
// nothing. Every failure counts as "not found".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// At most 2048 changed paths, each at most 4096 bytes without NUL; a text of
// at most 65,536 bytes without NUL.
bool preview_inputs_valid(const std::vector<std::string>& changed_paths, std::string_view text);

// A relative folder that may be joined to a root: not absolute, no ".."
// component, no drive colon in its first component, at most 4096 bytes.
bool is_safe_preview_dir(std::string_view dir);

// The folders that may hold the application, best first (most changed paths
// and mentions, then deepest), the root ("") last; empty for invalid inputs.
std::vector<std::string> collect_preview_app_candidates(const std::vector<std::string>& changed_paths,
                                                        std::string_view text);

// The command that starts the application's development server, for a shell
// whose working folder is the worktree root, e.g.
// "cd -- 'apps/web' && corepack pnpm dev".
std::optional<std::string> detect_preview_command(std::string_view root, const std::vector<std::string>& changed_paths,
                                                  std::string_view text);

// The page to serve, relative to the root with "/" separators.
std::optional<std::string> find_static_preview_root(std::string_view root,
                                                    const std::vector<std::string>& changed_paths,
                                                    std::string_view text);

// `text` in single quotes for a POSIX shell: each "'" becomes '\''.
std::string shell_single_quoted(std::string_view text);

}  // namespace qm
