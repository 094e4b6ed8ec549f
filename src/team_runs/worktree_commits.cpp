/*
 * Runs git step by step in a worktree: optionally stage everything, ask what is staged, commit
 * only if that answer is non-empty, then read back HEAD. A failed step ends the sequence at once,
 * and what earlier steps did, such as staging, stays in place.
 */
#include "team_runs/worktree_commits.h"

#include "common/text.h"
#include "git/git.h"

namespace qm {

std::string application_commit_message(const std::string& message)
{
    std::string line;
    std::size_t pos = 0;
    std::size_t characters = 0;
    while (pos < message.size() && characters < 200) {
        auto start = pos;
        next_code_point(message, pos);
        // Moves on by at least one byte, so the loop ends even if the decoder did not advance.
        if (pos <= start)
            pos = start + 1;
        auto piece = std::string_view(message).substr(start, pos - start);
        // Replaced one by one: a CR LF pair becomes two spaces and counts as two of the 200
        // characters.
        line += (piece == "\r" || piece == "\n") ? std::string_view(" ") : piece;
        ++characters;
    }
    return line;
}

Result<std::string, ProcessFailure> commit_all_changes(const std::filesystem::path& worktree,
                                                       const std::string& message, const CancelFlag& cancel)
{
    TRY(run_git_command(worktree, {"add", "-A"}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
    return commit_staged_changes(worktree, message, cancel);
}

Result<std::string, ProcessFailure> commit_staged_changes(const std::filesystem::path& worktree,
                                                          const std::string& message, const CancelFlag& cancel)
{
    auto staged = TRY(
        run_git_command(worktree, {"diff", "--cached", "--name-only"}, GIT_QUERY_TIMEOUT_SECONDS, cancel));
    // git commit exits with an error when nothing is staged, so that case goes straight to
    // rev-parse.
    if (!staged.empty()) {
        TRY(run_git_command(worktree,
                            {"-c", std::string("user.name=") + APPLICATION_GIT_NAME, "-c",
                             std::string("user.email=") + APPLICATION_GIT_EMAIL, "commit", "-m",
                             application_commit_message(message)},
                            GIT_CHANGE_TIMEOUT_SECONDS, cancel));
    }
    return run_git_command(worktree, {"rev-parse", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel);
}

}  // namespace qm
