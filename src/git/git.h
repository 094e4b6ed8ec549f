#pragma once
// Every git invocation of the back end goes through one of these runners:
// they fix the program, the capture limits and timeouts, and how a failure is
// reported.

#include "common/command_error.h"
#include "common/explained_command_error.h"
#include "common/folders.h"
#include "common/result.h"
#include "common/text.h"
#include "process/process.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// The git identity of the commits the application makes on the user's behalf.
inline constexpr const char* APPLICATION_GIT_NAME = "Quillmarrow";
inline constexpr const char* APPLICATION_GIT_EMAIL = "quillmarrow@localhost";

// Time limits: queries, and operations that change a repository.
inline constexpr int GIT_QUERY_TIMEOUT_SECONDS = 30;
inline constexpr int GIT_CHANGE_TIMEOUT_SECONDS = 120;

enum class GitErrorKind { not_git_repository, invalid_git_input, git_command_failed };

struct GitError {
    GitErrorKind kind = GitErrorKind::git_command_failed;
    // git's exit status when it ran and exited.
    std::optional<int> exit_code;
    // What went wrong, for the log: git's standard error or the refusal.
    std::string cause;
    // git's own words (its standard error, trimmed and bounded) when it ran
    // and failed; empty otherwise. Not yet redacted.
    std::string words;
    // git said the disk was full: the reply names that cause.
    bool disk_full = false;
};

// Whether a git failure came from a full disk: its text (git's standard
// error, or one that quotes it or a system error) says so, or the file
// system that holds `directory` or the application's scratch folders (in
// its data folder) has less than a mebibyte left (git does not always name
// the cause, e.g. "couldn't write '….lock'").
bool failed_for_want_of_space(std::string_view failure_text, const std::filesystem::path& directory);

inline GitError not_git_repository() { return {GitErrorKind::not_git_repository, std::nullopt, {}}; }
inline GitError invalid_git_input(std::string cause = {})
{
    return {GitErrorKind::invalid_git_input, std::nullopt, std::move(cause)};
}

// The command error of a git failure; its cause goes to the log.
CommandError git_error_to_command_error(const GitError& error);

// git's words with credentials taken out: the user information of every URL
// (a password, or a token given as the user name) and whatever the shared
// secret redaction finds (tokens, "password=…", key blocks).
std::string redact_git_words(std::string_view words);

// The failure of a git command that changes the repository: its command
// error, whose message is followed by git's own words (redacted), so that a
// rejected push or a pull that cannot fast-forward says why.
struct GitCommandFailure : ExplainedCommandError {
    using ExplainedCommandError::ExplainedCommandError;
};

// git_error_to_command_error, with git's words redacted.
GitCommandFailure git_error_to_command_failure(const GitError& error);

using EnvironmentPairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t GIT_CAPTURE_LIMIT = 8 * 1024 * 1024;

// How one git run is made; the defaults suit a query.
struct GitOptions {
    int timeout_seconds = GIT_QUERY_TIMEOUT_SECONDS;
    // Most bytes kept of each output stream.
    std::size_t capture_limit = GIT_CAPTURE_LIMIT;
    // Output beyond the capture limit fails the run (as an unsuccessful
    // ProcessFailure whose output says `truncated`) instead of coming back
    // cut off.
    bool cut_off_fails = true;
    // Pathspecs name files literally: "*", "[" or a leading ":" mean themselves.
    bool literal_pathspecs = false;
    // The repository's hooks do not run.
    bool no_hooks = false;
    // Set on top of the inherited environment.
    EnvironmentPairs environment;
};

// The one way the back end runs git: `git arguments…` in `directory`. Every
// runner below is this call with its own options and its own reading of the
// outcome.
Result<ProcessOutput, ProcessFailure> run_git_process(const std::filesystem::path& directory,
                                                      const std::vector<std::string>& arguments,
                                                      const GitOptions& options, const CancelFlag& cancel);

// A failed git run as a log line: the subcommand, the folder and git's
// standard error (or why it gave none).
std::string git_failure_text(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                             const ProcessFailure& failure);

// git with an 8 MiB capture limit; standard output without trailing white
// space, or gitCommandFailed (standard error is dropped).
Result<std::string, GitError> run_git(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                                      int timeout_seconds, const EnvironmentPairs& environment,
                                      const CancelFlag& cancel);

// run_git with the query limit and no environment; nothing on any failure.
std::optional<std::string> run_git_text(const std::filesystem::path& directory,
                                        const std::vector<std::string>& arguments, const CancelFlag& cancel);

// run_git_text for each argument list, all started at once in `directory`
// (the first on the calling thread), answered in the same order: queries
// that need not wait for each other take as long as the slowest of them.
std::vector<std::optional<std::string>> run_git_texts_together(const std::filesystem::path& directory,
                                                               const std::vector<std::vector<std::string>>& queries,
                                                               const CancelFlag& cancel);

// The arguments of the query that names the repository's top-level directory.
std::vector<std::string> git_toplevel_query();

// The top-level directory in the answer to git_toplevel_query, when git
// named one that exists.
std::optional<std::filesystem::path> git_toplevel_from(const std::optional<std::string>& answer);

// The repository's top-level directory, when git names one that exists.
std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& directory, const CancelFlag& cancel);

// git with a 32 MiB capture limit; the failure is returned whole so that the
// caller can read git's standard error and exit status.
Result<std::string, ProcessFailure> run_git_command(const std::filesystem::path& directory,
                                                    const std::vector<std::string>& arguments, int timeout_seconds,
                                                    const CancelFlag& cancel);

// `git -C directory arguments…` with a 10-second limit and a 4 MiB bound per
// stream (more is a failure, not a truncation): standard output and whether
// git exited with status 0, or GIT_OPERATION_FAILED; GIT_OPERATION_DISK_FULL
// when git failed for want of disk space.
Result<std::pair<std::string, bool>, CommandError> run_git_in_directory(const std::filesystem::path& directory,
                                                                        const std::vector<std::string>& arguments);

// The trimmed standard output when git exited with status 0; never fails.
std::optional<std::string> git_query_text(const std::filesystem::path& directory,
                                          const std::vector<std::string>& arguments);

// git for the agent-run diff code: the untrimmed standard output, or
// OPERATION_FAILED "The agent operation could not be completed.".
Result<std::string, CommandError> run_git_for_agent_operation(const std::filesystem::path& directory,
                                                              const std::vector<std::string>& arguments);

std::string branch_or_main(const std::optional<std::string>& branch);

// `text` without trailing (Unicode) white space.
std::string_view trim_end(std::string_view text);

// The pieces of `text` between runs of (Unicode) white space.
std::vector<std::string_view> split_white_space(std::string_view text);
// The pieces of `text` between NUL bytes; a final empty piece is dropped.
std::vector<std::string_view> split_nul(std::string_view text);
// The lines of `text`: split at "\n", a "\r" before it dropped, a final empty
// piece dropped.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace qm
