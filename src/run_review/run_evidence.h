#pragma once
// Whether a run's recorded verification still describes its worktree: the
// worktree fingerprint, the refresh that marks a verification stale once the
// worktree moved on, and the repair request sent to the agent for a failed
// check.

#include "common/command_error.h"
#include "common/result.h"
#include "run_review/run_context.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// SHA-256 (lower-case hex) over HEAD, the whole binary diff against HEAD and
// every untracked file's blob id. The diff is hashed from a file, so it is
// covered whole whatever its size.
Result<std::string, CommandError> compute_worktree_fingerprint(const std::filesystem::path& worktree);

// SHA-256 of the bytes as 64 lower-case hexadecimal characters.
std::string content_sha256_hex(std::string_view bytes);

// Top-level node_modules and .quillmarrow-cache stay out of the fingerprint.
bool is_fingerprinted_path(std::string_view path);

// Marks the verification and its finished checks stale when the worktree no
// longer matches the recorded fingerprint, and reloads it into `run`. A run
// without verification, or one still running, is left alone.
Result<void, CommandError> refresh_verification_staleness(Database& database, AgentRun& run);

// The last 3,000 bytes of the trimmed output, starting on a character
// boundary; a fixed sentence when nothing is left.
std::string diagnostic_tail(std::string_view output);

// The message that asks the agent to repair the failed check.
std::string repair_prompt(const VerificationCheck& check);

// 1 to 80 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_check_id(std::string_view id);

}  // namespace qm
