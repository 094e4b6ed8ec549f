/*
 * Answers for one file of a run, either with its current text and metadata or with both sides of
 * its diff against the base commit. A diff takes the run side from the worktree on disk and the
 * base side from git, and uses the run's review to tell a deleted file from a path that cannot be
 * read. A side that does not exist is left empty, while a failed read ends the call with an error.
 * A binary file is refused as text, but in a diff it is only flagged and both texts are left out.
 */
#include "run_review/run_files.h"

#include "common/ascii.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/text.h"
#include "git/git.h"
#include "process/process.h"
#include "run_review/run_evidence.h"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace qm {

namespace {

namespace fs = std::filesystem;

// A base file larger than this is not shown in part: cut output counts as a git failure and the
// diff is refused.
constexpr std::size_t SHOW_CAPTURE_LIMIT = 8 * 1024 * 1024;

RunReviewError git_failed() { return RunReviewError{RunReviewError::Kind::GitFailed, nullptr}; }

enum class GitAnswer { yes, no };

// Runs git and tells a clean "no" (git ran to its end and exited non-zero)
// apart from a failure to get an answer at all (no start, a signal, a
// time-out, output cut at the capture limit).
Result<std::pair<GitAnswer, std::string>, RunReviewError> ask_git(const fs::path& directory,
                                                                  const std::vector<std::string>& arguments)
{
    GitOptions options;
    options.capture_limit = SHOW_CAPTURE_LIMIT;
    auto output = run_git_process(directory, arguments, options, new_cancel_flag());
    if (output)
        return std::pair{GitAnswer::yes, std::move(output->stdout_text)};
    const auto& failure = output.error();
    if (failure.kind == ProcessFailure::Kind::unsuccessful && failure.output.exited && !failure.output.timed_out &&
        !failure.output.cancelled && !failure.output.truncated)
        return std::pair{GitAnswer::no, std::string()};
    log::warn("run diff", git_failure_text(directory, arguments, failure));
    return tl::unexpected(git_failed());
}

// The path's bytes at the base commit; empty when the commit does not have it.
Result<std::string, RunReviewError> read_base_side(const fs::path& worktree, const std::string& base,
                                                   std::string_view path)
{
    // Git's own form for a file in a commit, such as "abc123:src/a.cpp".
    auto object = base + ":" + std::string(path);
    auto shown = TRY(ask_git(worktree, {"show", "--no-textconv", object}));
    if (shown.first == GitAnswer::yes)
        return std::move(shown.second);
    // `git show` said no: that is "absent" only when the object really is not
    // there; otherwise the base side could not be read.
    auto exists = TRY(ask_git(worktree, {"cat-file", "-e", object}));
    if (exists.first == GitAnswer::yes)
        return tl::unexpected(git_failed());
    return std::string();
}

bool has_nul_in_prefix(std::string_view bytes)
{
    // A NUL after the prefix goes unseen, so this test alone still lets such content pass as text.
    return bytes.substr(0, BINARY_SNIFF_BYTES).find('\0') != std::string_view::npos;
}

}  // namespace

Result<std::string, RunReviewError> read_run_text_file(const fs::path& worktree, std::string_view relative_path)
{
    auto file = TRY(read_run_worktree_file(worktree, relative_path));
    // This test comes first, so a file that is both binary and invalid UTF-8 gets the binary
    // message.
    if (file.binary)
        return tl::unexpected(RunReviewError{RunReviewError::Kind::Refused, RUN_FILE_BINARY_MESSAGE});
    if (!is_valid_utf8(file.bytes))
        return tl::unexpected(RunReviewError{RunReviewError::Kind::Refused, RUN_FILE_NOT_UTF8_MESSAGE});
    return std::move(file.bytes);
}

std::string language_for_path(std::string_view path)
{
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // "Makefile" has no dot and ".gitignore" has only a leading one, so both are plain text.
    // Otherwise the part after the last dot counts, whatever its case: "src/App.TSX" gives "tsx"
    // and so typescript.
    if (dot == std::string_view::npos || dot == 0 || !is_valid_utf8(name))
        return "plaintext";
    std::string extension = ascii_lower(name.substr(dot + 1));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> LANGUAGES{{
        {"ts", "typescript"},
        {"tsx", "typescript"},
        {"js", "javascript"},
        {"jsx", "javascript"},
        {"mjs", "javascript"},
        {"cjs", "javascript"},
        {"md", "markdown"},
        {"py", "python"},
        {"rs", "rust"},
        {"css", "css"},
        {"scss", "scss"},
        {"html", "html"},
        {"json", "json"},
        {"xml", "xml"},
        {"yaml", "yaml"},
        {"yml", "yaml"},
        {"", "plaintext"},
    }};
    // A name that ends in a dot, such as "notes.", has an empty extension. The table's empty entry
    // is skipped, so it ends at the fallback below.
    for (const auto& [known, language] : LANGUAGES)
        if (!known.empty() && known == extension)
            return std::string(language);
    return "plaintext";
}

Result<RunDiff, RunReviewError> build_run_diff(const RunReviewSource& source, std::string_view path)
{
    if (source.base_commit.empty() || source.worktree_path.empty())
        return tl::unexpected(RunReviewError{RunReviewError::Kind::Unavailable, WORKTREE_UNAVAILABLE_MESSAGE});
    if (source.cleaned_at)
        return tl::unexpected(RunReviewError{RunReviewError::Kind::Unavailable, WORKTREE_CLEANED_MESSAGE});
    // The stored base becomes part of git's arguments further down, so its form is checked before
    // any git call is made with it.
    if (!is_valid_branch_name(source.base_commit))
        return tl::unexpected(RunReviewError{RunReviewError::Kind::InvalidRevision, nullptr});
    std::error_code ec;
    auto worktree = fs::canonical(source.worktree_path, ec);
    if (ec)
        return tl::unexpected(RunReviewError{RunReviewError::Kind::Unavailable, WORKTREE_UNAVAILABLE_MESSAGE});

    auto review = TRY(build_worktree_review(source));
    // Points into review.files, so the review must stay alive and unchanged while this is used. It
    // stays null when the review does not list the path.
    const RunReviewFile* reviewed = nullptr;
    for (const auto& file : review.files)
        if (file.path == path)
            reviewed = &file;

    RunFileBytes run_side;
    auto read = read_run_worktree_file(worktree, path);
    if (read) {
        run_side = std::move(*read);
    } else {
        // The kind is compared first because other errors can carry a null message, which must not
        // be compared as text. A missing file is accepted only when the review calls it deleted;
        // run_side then stays empty and the diff shows the base text against nothing.
        bool gone = read.error().kind == RunReviewError::Kind::Unavailable &&
                    read.error().message == std::string_view(RUN_FILE_UNAVAILABLE_MESSAGE);
        bool deleted = reviewed && reviewed->status == "deleted";
        if (!(gone && deleted))
            return tl::unexpected(read.error());
    }

    auto base_bytes = TRY(read_base_side(worktree, source.base_commit, path));
    bool base_binary = has_nul_in_prefix(base_bytes);

    RunDiff diff;
    // One binary side is enough to leave out both texts, as is the review's own binary flag.
    diff.binary = run_side.binary || base_binary || (reviewed && reviewed->binary);
    // An unlisted path is refused only when both sides are empty. An unchanged file with content
    // is still answered, with the same text on both sides.
    if (!reviewed && base_bytes.empty() && run_side.bytes.empty())
        return tl::unexpected(RunReviewError{RunReviewError::Kind::Unavailable, RUN_FILE_UNAVAILABLE_MESSAGE});
    if (!diff.binary) {
        // Invalid UTF-8 is replaced here instead of refused, so a file that read_run_text_file
        // turns away can still be shown as a diff.
        diff.base_content = utf8_lossy(base_bytes);
        diff.run_content = utf8_lossy(run_side.bytes);
    }
    diff.language = language_for_path(path);
    diff.path = std::string(path);
    return diff;
}

Result<WorkspaceFileContent, RunReviewError> run_file_content_reply(const std::filesystem::path& worktree,
                                                                    const std::string& relative_path)
{
    auto content = TRY(read_run_text_file(worktree, relative_path));
    auto full = worktree / relative_path;
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0)
        return tl::unexpected(RunReviewError{RunReviewError::Kind::Io, nullptr});
    // Stays 0 for a time before 1970, which the unsigned type could not hold. Otherwise
    // 1,700,000,000 s and 123,456,789 ns give 1,700,000,000,123.
    std::uint64_t modified_ms = 0;
    if (info.st_mtim.tv_sec >= 0)
        modified_ms = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    auto slash = relative_path.rfind('/');
    auto last = slash == std::string::npos ? relative_path : relative_path.substr(slash + 1);
    // Falls back to the whole relative path when its last part is empty or not valid UTF-8.
    auto name = (!last.empty() && is_valid_utf8(last)) ? last : relative_path;

    // Has to be computed before the content is moved into the reply. It depends on the text alone,
    // so saving the same text again changes the time but not the revision.
    auto revision = content_sha256_hex(content);
    return WorkspaceFileContent{std::move(content),
                                "utf8",
                                "text",
                                "text/plain",
                                modified_ms,
                                name,
                                relative_path,
                                std::move(revision),
                                static_cast<std::uint64_t>(info.st_size)};
}

}  // namespace qm
