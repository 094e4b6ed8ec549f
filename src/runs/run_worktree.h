#pragma once
// Where a run works and what it keeps: its worktree on its own branch under
// <data>/worktrees, its run directory under <data>/agent-sessions (0700,
// files 0600), OpenCode's private state under <data>/opencode-runs, the skill
// block handed to agents in prompts, and the prompt that continues an
// interrupted run from its preserved worktree.

#include "common/command_error.h"
#include "common/result.h"
#include "process/process.h"
#include "run_records/lifecycle_batch.h"
#include "runs/run_records.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qm {

// The agent's enumerator name in lower case ("commandcode", "grokbuild", …).
std::string_view agent_slug(AgentKind agent);

struct RunWorktreeLocation {
    std::filesystem::path path;
    std::string branch;
};

// <data>/worktrees/<workspace>/<task>/<slug>-<run[0..8]> on the branch
// quillmarrow/<task[0..8]>/<slug>-<run[0..8]>; none when an id is empty or
// holds a slash or backslash.
std::optional<RunWorktreeLocation> run_worktree_location(std::string_view workspace_id, std::string_view task_id,
                                                         std::string_view slug,
                                                         const std::filesystem::path& data_directory,
                                                         const std::optional<std::string>& run_id);

struct RunWorktree {
    std::filesystem::path path;
    std::string branch;
    std::string base_commit;
};

// The worktree on a new branch from the workspace's HEAD; a text saying why
// not.
Result<RunWorktree, std::string> create_run_worktree(const std::filesystem::path& workspace,
                                                     const std::filesystem::path& worktrees_root,
                                                     const RunWorktreeLocation& location, const CancelFlag& cancel);

enum class RemoveWorktreeOutcome { done, refused };

// Removes the worktree and its branch (only a "quillmarrow/" branch). Never
// touches anything outside the worktrees root. A worktree folder that is
// already gone still has its registration pruned and its branch deleted.
Result<RemoveWorktreeOutcome, std::error_code> remove_run_worktree(const std::filesystem::path& workspace,
                                                                   const std::filesystem::path& worktrees_root,
                                                                   const std::filesystem::path& worktree_path,
                                                                   const std::string& branch, const CancelFlag& cancel);

// The run's own folder, <data>/agent-sessions/<run id>.
std::filesystem::path run_directory(const std::filesystem::path& data_directory, std::string_view run_id);

// Creates the folder with its parents, readable by the user only.
bool create_private_directory(const std::filesystem::path& directory);

// Writes `content` to a new or truncated regular file (0600); refuses to
// write through a link or over anything that is not a regular file.
bool write_private_file(const std::filesystem::path& path, std::string_view content);

struct RunFiles {
    std::filesystem::path schema;
    std::filesystem::path final_output;
};

// Codex's output schema and final-output files; failure kind 0 (an unusable
// schema) or 4 (a file error).
Result<std::optional<RunFiles>, int> write_agent_run_files(const std::optional<boost::json::value>& schema,
                                                           const std::filesystem::path& directory);

// The stored provider session id, or the run id when there is none.
std::string read_provider_session_id(const std::filesystem::path& directory, const std::string& run_id);

// The run's recent output says that the agent could not resume its session.
bool detect_resume_failure(const AgentRun& run);
// The run's stored events show that its agent has answered: more than the
// start of a session or of a turn, which an agent reports before its model
// has the task. Events pruned from their beginning count as an answer.
bool agent_has_answered(const AgentRun& run);

// <quillmarrow-skill name="slug" version="n">…</quillmarrow-skill>, after two
// line feeds.
std::string skill_block(const AssignedSkillBlock& skill);

inline constexpr std::string_view RESUME_PROMPT =
    "Resume the task from the preserved worktree and continue toward completion.";

// The prompt that continues an interrupted run: the task, the latest
// conversation and the new instruction. When the room is tight the context,
// then the skills, then the task's text are shortened; the instruction is
// always kept whole.
std::string build_continuation_prompt(const AgentTask& task, const AgentRun& run,
                                      const std::vector<AssignedSkillBlock>& skills, const std::string& instruction);

enum class OpencodeRunDirRemoval { removed, refused, failed };

OpencodeRunDirRemoval remove_opencode_run_dir(const std::filesystem::path& data_directory, std::string_view run_id);

// Cleaning up a run whose agent keeps its state apart (OpenCode) removes
// that state; for other agents nothing. Anything but a removal is an error,
// logged with what happened.
Result<void, CommandError> remove_isolated_run_state(const std::filesystem::path& data_directory, AgentKind agent,
                                                     std::string_view run_id);

}  // namespace qm
