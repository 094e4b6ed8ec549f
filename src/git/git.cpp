/*
 * Runs git as a child process and offers wrappers around run_git_process that differ in time
 * limit, capture limit and the type of error they return. For the GitError family, git_error_from
 * condenses a failed process, and git_error_to_command_error later logs it and picks the error to
 * report, with a full disk ahead of the other kinds. The splitting helpers at the end return views
 * into the text they are given, so that text must outlive the pieces.
 */
#include "git/git.h"

#include "common/log.h"
#include "common/scratch_folders.h"
#include "common/text.h"
#include "common/text_characters.h"
#include "git/git_errors.h"
#include "run_events/redaction.h"

#include <boost/json/value.hpp>

#include <sys/statvfs.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace qm {

namespace {

constexpr std::size_t GIT_COMMAND_CAPTURE_LIMIT = 32 * 1024 * 1024;
constexpr std::size_t GIT_IN_DIRECTORY_LIMIT = 4 * 1024 * 1024;
constexpr int GIT_IN_DIRECTORY_TIMEOUT_SECONDS = 10;

constexpr std::size_t LOGGED_STDERR_BYTES = 600;
// Less room than this left on a file system counts as full for git.
constexpr unsigned long long NEARLY_FULL_BYTES = 1024 * 1024;

// cut_off_fails decides whether output beyond capture_limit turns a run that otherwise succeeded
// into a failure.
GitOptions git_options(int timeout_seconds, std::size_t capture_limit, bool cut_off_fails)
{
    GitOptions options;
    options.timeout_seconds = timeout_seconds;
    options.capture_limit = capture_limit;
    options.cut_off_fails = cut_off_fails;
    return options;
}

GitError git_error_from(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                        const ProcessFailure& failure)
{
    GitError error;
    // The exit code is kept only when git itself ended the run and its output was complete.
    // Without one, git_error_to_command_error says that git did not run to its end.
    if (failure.kind == ProcessFailure::Kind::unsuccessful && failure.output.exited && !failure.output.truncated)
        error.exit_code = failure.output.exit_code;
    error.cause = git_failure_text(directory, arguments, failure);
    const auto& output = failure.output;
    // After a timeout or a cancellation stderr does not explain the failure, so words is left
    // unset. The text is not redacted yet; git_error_to_command_failure does that.
    if (failure.kind == ProcessFailure::Kind::unsuccessful && !output.timed_out && !output.cancelled)
        error.words = std::string(utf8_prefix(trim(output.stderr_text), LOGGED_STDERR_BYTES));
    error.disk_full = failed_for_want_of_space(failure.output.stderr_text, directory);
    return error;
}

// The code point that ends at `end` (exclusive) and its length in bytes; a
// stray byte is returned as itself.
std::pair<char32_t, std::size_t> last_code_point(std::string_view text, std::size_t end)
{
    std::size_t start = end - 1;
    // Steps back over at most three continuation bytes, as a UTF-8 character has no more than four
    // bytes. The caller must pass an end above 0.
    while (start > 0 && end - start < 4 && is_utf8_continuation(text[start]))
        --start;
    auto lead = static_cast<unsigned char>(text[start]);
    std::size_t length = end - start;
    // The lead byte tells how long the character should be; 0 marks a continuation byte that has
    // no lead. If this differs from the bytes found, only the last byte is taken.
    std::size_t expected = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (expected != length)
        return {static_cast<unsigned char>(text[end - 1]), 1};
    // The shifted mask strips the length bits from the lead byte. For C3 A9, expected is 2 and the
    // mask 1F, which leaves 03; adding the six bits 29 of the second byte gives E9, the letter é.
    char32_t c = expected == 1 ? lead : lead & (0x7F >> expected);
    for (std::size_t i = start + 1; i < end; ++i)
        c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    return {c, length};
}

// The pieces between separators; a final empty piece is no piece.
std::vector<std::string_view> split_at(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        // Without a further separator the piece runs to the end of the text, and start then moves
        // past it, which ends the loop. "a,,b," split at "," gives "a", an empty piece and "b".
        auto end = std::min(text.find(separator, start), text.size());
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

bool failed_for_want_of_space(std::string_view failure_text, const std::filesystem::path& directory)
{
    // strerror(ENOSPC) and strerror(EDQUOT), as git and the C library write
    // them, and git's own words for a write that stored nothing.
    for (std::string_view words : {"No space left on device", "Disk quota exceeded", "Out of diskspace"})
        if (failure_text.find(words) != std::string_view::npos)
            return true;
    auto nearly_full = [](const std::filesystem::path& folder) {
        struct statvfs space {};
        // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. The cast
        // keeps the product from overflowing where those fields are narrower. An empty path or a
        // failed statvfs counts as not full.
        return !folder.empty() && ::statvfs(folder.c_str(), &space) == 0 &&
               static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < NEARLY_FULL_BYTES;
    };
    // Git writes beside the repository and, for the application, into the
    // data folder: scratch indexes and the records of pending worktrees.
    return nearly_full(directory) || nearly_full(scratch_parent());
}

CommandError git_error_to_command_error(const GitError& error)
{
    std::string status = error.exit_code ? "git exited with status " + std::to_string(*error.exit_code)
                                         : std::string("git did not run to its end");
    log::error("git", error.cause.empty() ? status : status + ": " + redact_git_words(error.cause));
    // Tested before the kind, because an error with disk_full set may still carry any kind.
    if (error.disk_full)
        return GIT_COMMAND_DISK_FULL;
    switch (error.kind) {
    case GitErrorKind::not_git_repository: return NOT_GIT_REPOSITORY_ERROR;
    case GitErrorKind::invalid_git_input: return INVALID_GIT_INPUT_ERROR;
    case GitErrorKind::git_command_failed: break;
    }
    return GIT_COMMAND_FAILED_ERROR;
}

std::string redact_git_words(std::string_view words)
{
    std::string text(words);
    // The user information of each URL: everything between "://" and the
    // last "@" of the authority.
    for (auto scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        auto start = scheme + 3;
        auto end = text.find_first_of("/?#\"' \t\r\n<>", start);
        if (end == std::string::npos)
            end = text.size();
        // Searching backwards from the end of the authority finds its last "@", so a password that
        // contains "@" is covered in full. An "@" before start belongs to earlier text and is
        // ignored.
        auto at = text.rfind('@', end);
        if (at == std::string::npos || at < start)
            continue;
        text.replace(start, at - start, REDACTED);
    }
    // The second pass covers secrets outside URLs, which the loop above does not look at.
    return redact_secret_text(text);
}

GitCommandFailure git_error_to_command_failure(const GitError& error)
{
    return GitCommandFailure(git_error_to_command_error(error), redact_git_words(error.words));
}

Result<ProcessOutput, ProcessFailure> run_git_process(const std::filesystem::path& directory,
                                                      const std::vector<std::string>& arguments,
                                                      const GitOptions& options, const CancelFlag& cancel)
{
    auto request = process_request_new(directory);
    request.timeout = std::chrono::seconds(options.timeout_seconds);
    request.capture_limit = options.capture_limit;
    request.environment = options.environment;
    std::vector<std::string> full;
    // These are options of git itself and must come before the subcommand. With literal pathspecs,
    // characters such as "*" in a path argument stand for themselves.
    if (options.literal_pathspecs)
        full.push_back("--literal-pathspecs");
    // No hook can be found under /dev/null, so the repository's hooks do not run for this command.
    if (options.no_hooks)
        full.insert(full.end(), {"-c", "core.hooksPath=/dev/null"});
    full.insert(full.end(), arguments.begin(), arguments.end());
    auto output = run_process("git", full, request, cancel);
    // Without cut_off_fails a successful run is returned even if its output was cut, and the
    // caller can tell only from the truncated flag.
    if (output && output->truncated && options.cut_off_fails) {
        ProcessFailure failure;
        failure.output = std::move(*output);
        failure.message = "output exceeded the capture limit";
        return tl::unexpected(std::move(failure));
    }
    return output;
}

std::string git_failure_text(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                             const ProcessFailure& failure)
{
    // Only the first argument is named, which keeps commit messages and the like out of the text.
    std::string text = "git " + (arguments.empty() ? std::string() : arguments.front()) + " in " + directory.string();
    const auto& output = failure.output;
    // The order matters: a process stopped for time or by the user may have left stderr text that
    // would hide the real cause.
    std::string_view cause = output.timed_out   ? "timed out"
                             : output.cancelled ? "cancelled"
                             : output.truncated ? "output exceeded the capture limit"
                                                : trim(output.stderr_text);
    if (cause.empty())
        cause = failure.message;
    if (cause.size() > LOGGED_STDERR_BYTES)
        cause = cause.substr(0, LOGGED_STDERR_BYTES);
    return text + ": " + std::string(cause);
}

Result<std::string, GitError> run_git(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                                      int timeout_seconds, const EnvironmentPairs& environment,
                                      const CancelFlag& cancel)
{
    auto options = git_options(timeout_seconds, GIT_CAPTURE_LIMIT, false);
    options.environment = environment;
    auto output = run_git_process(directory, arguments, options, cancel);
    if (!output)
        return tl::unexpected(git_error_from(directory, arguments, output.error()));
    // Only the end is trimmed, since leading spaces can carry meaning in git's output.
    return std::string(trim_end(output->stdout_text));
}

std::optional<std::string> run_git_text(const std::filesystem::path& directory,
                                        const std::vector<std::string>& arguments, const CancelFlag& cancel)
{
    auto text = run_git(directory, arguments, GIT_QUERY_TIMEOUT_SECONDS, {}, cancel);
    // A refusal by git, a timeout and a cancellation all look alike to the caller, so this suits
    // questions where no answer is a usable answer.
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

std::vector<std::optional<std::string>> run_git_texts_together(const std::filesystem::path& directory,
                                                               const std::vector<std::vector<std::string>>& queries,
                                                               const CancelFlag& cancel)
{
    // Sized before any thread starts and never resized, so each helper writes its own element
    // without a lock.
    std::vector<std::optional<std::string>> answers(queries.size());
    // Joined when they go, even if a query here throws.
    std::vector<std::jthread> helpers;
    helpers.reserve(queries.size());
    // Query 0 is left for the calling thread, so three queries need two helpers.
    for (std::size_t i = 1; i < queries.size(); ++i) {
        try {
            helpers.emplace_back([&, i] { answers[i] = run_git_text(directory, queries[i], cancel); });
        } catch (const std::system_error&) {
            // No thread to spare: this query waits its turn here.
            answers[i] = run_git_text(directory, queries[i], cancel);
        }
    }
    if (!queries.empty())
        answers[0] = run_git_text(directory, queries[0], cancel);
    // Joins the helpers before the answers are returned. Their destructors would run only after
    // the return value is made, when a late answer could be lost.
    helpers.clear();
    return answers;
}

// Query and answer are handled separately, so this query can also be one of several in
// run_git_texts_together, with its answer passed to git_toplevel_from.
std::vector<std::string> git_toplevel_query() { return {"rev-parse", "--show-toplevel"}; }

std::optional<std::filesystem::path> git_toplevel_from(const std::optional<std::string>& answer)
{
    if (!answer || answer->empty())
        return std::nullopt;
    std::error_code ec;
    std::filesystem::path top(*answer);
    // With the error code a path that cannot be examined counts as no directory instead of
    // throwing.
    if (!std::filesystem::is_directory(top, ec))
        return std::nullopt;
    return top;
}

std::optional<std::filesystem::path> git_toplevel(const std::filesystem::path& directory, const CancelFlag& cancel)
{
    return git_toplevel_from(run_git_text(directory, git_toplevel_query(), cancel));
}

// Passes on the ProcessFailure itself, for callers that need more detail than a GitError holds,
// and captures up to 32 MiB.
Result<std::string, ProcessFailure> run_git_command(const std::filesystem::path& directory,
                                                    const std::vector<std::string>& arguments, int timeout_seconds,
                                                    const CancelFlag& cancel)
{
    auto output = TRY(
        run_git_process(directory, arguments, git_options(timeout_seconds, GIT_COMMAND_CAPTURE_LIMIT, false), cancel));
    return std::string(trim_end(output.stdout_text));
}

// The flag in the result is true when git succeeded and false when it ran to its end but reported
// failure. The latter is no error here, because some git commands answer a question through their
// exit status. The run cannot be cancelled from outside, as its cancel flag is created here.
Result<std::pair<std::string, bool>, CommandError> run_git_in_directory(const std::filesystem::path& directory,
                                                                        const std::vector<std::string>& arguments)
{
    std::vector<std::string> full{"-C", directory.string()};
    full.insert(full.end(), arguments.begin(), arguments.end());
    // With the bound as the capture limit, "truncated" is exactly "more than
    // the bound, or not read to the end", both of which fail this runner.
    auto output = run_git_process({}, full, git_options(GIT_IN_DIRECTORY_TIMEOUT_SECONDS, GIT_IN_DIRECTORY_LIMIT, true),
                                  new_cancel_flag());
    if (output)
        return std::pair{std::move(output->stdout_text), true};
    auto& failure = output.error();
    // A timeout, a cancellation or cut-off output leaves no complete answer, so these are errors
    // and not a false flag.
    if (failure.kind != ProcessFailure::Kind::unsuccessful || failure.output.timed_out || failure.output.cancelled ||
        failure.output.truncated) {
        // The text gets the caller's arguments and not the full list, so it names the subcommand
        // instead of "-C".
        log::warn("git", git_failure_text(directory, arguments, failure));
        return tl::unexpected(GIT_OPERATION_FAILED_ERROR);
    }
    // A full disk has to be caught before the return below, which would present it as an ordinary
    // refusal by git.
    if (failed_for_want_of_space(failure.output.stderr_text, directory)) {
        log::warn("git", git_failure_text(directory, arguments, failure));
        return tl::unexpected(GIT_OPERATION_DISK_FULL);
    }
    return std::pair{std::move(failure.output.stdout_text), false};
}

std::optional<std::string> git_query_text(const std::filesystem::path& directory,
                                          const std::vector<std::string>& arguments)
{
    auto result = run_git_in_directory(directory, arguments);
    // The first test covers runs without a usable answer, the second those where git reported
    // failure. Empty output from a successful run is still an answer.
    if (!result || !result->second)
        return std::nullopt;
    return std::string(trim(result->first));
}

Result<std::string, CommandError> run_git_for_agent_operation(const std::filesystem::path& directory,
                                                              const std::vector<std::string>& arguments)
{
    auto output = run_git_process(directory, arguments,
                                  git_options(GIT_QUERY_TIMEOUT_SECONDS, GIT_CAPTURE_LIMIT, false), new_cancel_flag());
    if (!output) {
        log::warn("agent operation", git_failure_text(directory, arguments, output.error()));
        return tl::unexpected(AGENT_OPERATION_FAILED);
    }
    // Returned untrimmed, unlike the text from run_git, so a final line end is still there.
    return std::move(output->stdout_text);
}

// Only a missing branch becomes "main"; a name that is present but empty stays empty.
std::string branch_or_main(const std::optional<std::string>& branch) { return branch.value_or("main"); }

std::string_view trim_end(std::string_view text)
{
    auto end = text.size();
    while (end > 0) {
        auto [c, length] = last_code_point(text, end);
        if (!is_white_space(c))
            break;
        // Goes back by a whole character, so a white-space character of several bytes is removed
        // completely.
        end -= length;
    }
    return text.substr(0, end);
}

std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    std::optional<std::size_t> piece_start;
    while (at < text.size()) {
        auto start = at;
        // next_code_point moves at past the character, so start still marks its first byte and is
        // where a finished piece ends.
        if (is_white_space(next_code_point(text, at))) {
            if (piece_start)
                pieces.push_back(text.substr(*piece_start, start - *piece_start));
            // With no piece open, further white space adds nothing, so a run of spaces gives no
            // empty pieces: " a  b" yields "a" and "b".
            piece_start.reset();
        } else if (!piece_start) {
            piece_start = start;
        }
    }
    if (piece_start)
        pieces.push_back(text.substr(*piece_start));
    return pieces;
}

std::vector<std::string_view> split_nul(std::string_view text) { return split_at(text, '\0'); }

std::vector<std::string_view> split_lines(std::string_view text)
{
    auto lines = split_at(text, '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // A "\r" is dropped only as part of a line end. "a\r\nb\r" gives "a" and "b\r", since no
        // "\n" follows the last one.
        bool ended = i + 1 < lines.size() || text.ends_with('\n');
        if (ended && lines[i].ends_with('\r'))
            lines[i].remove_suffix(1);
    }
    return lines;
}

}  // namespace qm
