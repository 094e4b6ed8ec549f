/*
 * Builds the review of a run's worktree by asking git what differs from the base commit, adding
 * the untracked files, and counting lines for each path. The caller's source is checked first,
 * then one combined git listing is parsed into statuses and counts, and the paths are filtered,
 * sorted and freed of duplicates before totals are taken. Added files are counted by reading them
 * through the bounded reader, the others from git's own numbers. Failures travel up as a kind with
 * an optional fixed sentence, while a run with nothing to compare yields an empty review.
 */
#include "run_review/run_review.h"

#include "common/file_stream.h"
#include "common/folders.h"
#include "common/json/record.h"
#include "common/log.h"
#include "common/text.h"
#include "git/git.h"
#include "process/process.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

namespace qm {

namespace {

constexpr std::size_t REVIEW_CAPTURE_LIMIT = 8 * 1024 * 1024;

RunReviewError review_error(RunReviewError::Kind kind, const char* message = nullptr) { return {kind, message}; }

// Accepts one leading plus sign, which from_chars would refuse, and requires the number to fill
// the whole text. "12" and "+12" give 12, while "12a", "+", empty text and a value beyond 64 bits
// give none.
std::optional<std::int64_t> read_count(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Git writes "-" in place of both counts for a binary file, which is kept apart from a real zero:
// "-" gives no counts and the binary flag. Text that is no number counts as 0.
NumstatCounts counts_of(std::string_view additions, std::string_view deletions)
{
    if (additions == "-" || deletions == "-")
        return {std::nullopt, std::nullopt, true};
    return {read_count(additions).value_or(0), read_count(deletions).value_or(0), false};
}

struct ChangedEntry {
    std::string status;
    std::string path;
};

// One `git diff --raw --numstat -z` listing: the raw entries give each
// changed path its status, the numstat entries its line counts (keyed by the
// path the raw entry uses: the new one of a rename or copy).
struct RawNumstatListing {
    std::vector<ChangedEntry> entries;
    std::map<std::string, NumstatCounts, std::less<>> counts;
    // The output ended inside an entry: the listing is incomplete.
    bool truncated = false;
};

// Walks the output once and tells the two entry forms apart by their first byte: raw entries begin
// with a colon, numstat entries with a digit or "-". The two halves are joined later by path, not
// by position.
RawNumstatListing parse_raw_numstat(std::string_view output)
{
    RawNumstatListing listing;
    // With -z every entry ends with a NUL; output that does not was cut.
    listing.truncated = !output.empty() && output.back() != '\0';
    std::size_t position = 0;
    // Returns a view into the output and steps past the NUL. For a last piece without a NUL the
    // position ends one beyond the size, which is why the end test uses >= and not equality.
    auto next_token = [&]() -> std::optional<std::string_view> {
        if (position >= output.size())
            return std::nullopt;
        auto end = output.find('\0', position);
        if (end == std::string_view::npos)
            end = output.size();
        auto token = output.substr(position, end - position);
        position = end + 1;
        return token;
    };
    while (position < output.size()) {
        if (output[position] == ':') {
            // The dereference holds because the loop condition guarantees at least one byte left.
            // The status letters are the last word of the header: one ending in " R087" gives
            // "R087".
            auto header = *next_token();
            auto space = header.rfind(' ');
            auto letters = space == std::string_view::npos ? header : header.substr(space + 1);
            auto first = next_token();
            if (!first) {
                listing.truncated = true;
                break;
            }
            std::string_view path = *first;
            // A rename or copy carries two paths, old then new. Both must be consumed to stay in
            // step with the entries, and the new one is kept.
            if (!letters.empty() && (letters.front() == 'R' || letters.front() == 'C')) {
                auto second = next_token();
                if (!second) {
                    listing.truncated = true;
                    break;
                }
                path = *second;
            }
            listing.entries.push_back({std::string(name_status_text(letters)), std::string(path)});
            continue;
        }
        // "<added>\t<deleted>\t<path>\0", or for a rename or copy
        // "<added>\t<deleted>\t\0<old>\0<new>\0".
        auto first_tab = output.find('\t', position);
        auto second_tab = first_tab == std::string_view::npos ? first_tab : output.find('\t', first_tab + 1);
        if (second_tab == std::string_view::npos) {
            listing.truncated = true;
            break;
        }
        // For "3\t1\ta.cpp" the tabs are at offsets 1 and 3, so the pieces are "3" and "1" and the
        // path starts at offset 4.
        auto counts = counts_of(output.substr(position, first_tab - position),
                                output.substr(first_tab + 1, second_tab - first_tab - 1));
        position = second_tab + 1;
        std::optional<std::string_view> path;
        // An empty path field marks a rename or copy. Its NUL is skipped, the old name is read and
        // dropped, and the new name becomes the key, matching the path chosen for the raw entry.
        if (position < output.size() && output[position] == '\0') {
            ++position;
            next_token();
            path = next_token();
        } else {
            path = next_token();
        }
        if (!path) {
            listing.truncated = true;
            break;
        }
        listing.counts.insert_or_assign(std::string(*path), counts);
    }
    return listing;
}

// Resolving the path needs it to exist, so a worktree deleted from disk is noticed here, before
// git is started in it.
Result<std::filesystem::path, RunReviewError> real_worktree(const std::string& worktree_path)
{
    std::error_code ec;
    auto real = std::filesystem::canonical(worktree_path, ec);
    if (ec)
        return tl::unexpected(review_error(RunReviewError::Kind::Unavailable, WORKTREE_UNAVAILABLE_MESSAGE));
    return real;
}

}  // namespace

RunReviewSource run_review_header(const AgentRun& run)
{
    RunReviewSource source;
    source.run_id = run.id;
    source.base_commit = run.base_commit;
    source.branch_name = run.branch_name;
    source.worktree_path = run.worktree_path;
    source.applied_at = run.applied_at;
    source.cleaned_at = run.cleaned_at;
    source.status = run.status;
    source.verification = run.verification;
    return source;
}

// Serves both as the answer when there is nothing to compare and as the base that a full review
// fills in. It has no files, zero totals, and cannot be applied.
RunReview empty_run_review(const RunReviewSource& source)
{
    RunReview review;
    review.base_commit = source.base_commit;
    review.branch_name = source.branch_name;
    review.run_id = source.run_id;
    review.verification = source.verification;
    return review;
}

bool review_can_apply(const RunReviewSource& source, std::size_t file_count)
{
    return file_count > 0 && !source.applied_at && !source.cleaned_at && source.status == AgentRunStatus::completed;
}

// Also used for the base commit, hence the characters of revision forms such as "HEAD~2". A
// leading "-" is refused because git would read the text as an option. Empty text passes, so
// callers must test for it themselves.
bool is_valid_branch_name(std::string_view text)
{
    if (text.size() > 128 || text.starts_with('-'))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-./_^~{}").find(c) != std::string_view::npos;
    });
}

bool has_parent_directory_piece(std::string_view path)
{
    std::size_t start = 0;
    // Running up to and including the size handles the piece after the last slash. "a/.." yields
    // "a" and then "..", which matches, while "a..b" is one piece and does not.
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

bool validate_run_relative_path(std::string_view path)
{
    if (path.empty() || path.size() > 4096 || path == ".")
        return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos)
        return false;
    return !path.starts_with('/') && !has_parent_directory_piece(path);
}

bool is_generated_artifact_path(std::string_view path)
{
    // The name must be the whole path or be followed by a slash: "node_modules/x" matches, but
    // "node_modules2" and "src/node_modules" do not.
    for (std::string_view name : {std::string_view("node_modules"), std::string_view(".quillmarrow-cache")})
        if (path == name || (path.starts_with(name) && path.size() > name.size() && path[name.size()] == '/'))
            return true;
    return false;
}

Result<std::string, RunReviewError> run_git_for_review(const std::filesystem::path& directory,
                                                       const std::vector<std::string>& arguments)
{
    // A listing cut at the limit would be read as a shorter, wrong review.
    GitOptions options;
    options.capture_limit = REVIEW_CAPTURE_LIMIT;
    // The cancel flag is new for each call and nothing here sets it, so a review in progress is
    // not cancelled through it.
    auto output = run_git_process(directory, arguments, options, new_cancel_flag());
    if (!output) {
        // Git's own failure text goes to the log, and the caller receives the kind without a
        // message.
        log::warn("review", git_failure_text(directory, arguments, output.error()));
        return tl::unexpected(review_error(RunReviewError::Kind::GitFailed));
    }
    return std::move(output->stdout_text);
}

std::string_view name_status_text(std::string_view letters)
{
    // The first letter decides, so the similarity score after it does not matter: "R087" is
    // "renamed". Empty text and other letters give "unknown".
    switch (letters.empty() ? '\0' : letters.front()) {
    case 'A': return "added";
    case 'C': return "copied";
    case 'D': return "deleted";
    case 'M': return "modified";
    case 'R': return "renamed";
    case 'T': return "type-changed";
    default: return "unknown";
    }
}

std::vector<std::pair<std::string, std::string>> parse_name_status(std::string_view output)
{
    std::vector<std::string_view> tokens;
    for (auto piece : split_nul(output))
        if (!piece.empty())
            tokens.push_back(piece);
    std::vector<std::pair<std::string, std::string>> entries;
    std::size_t i = 0;
    // Each record takes two tokens, or three for a rename or copy. The tokens M, a, R100, b, c
    // give a as modified and c as renamed. A single token left at the end has no path and is
    // dropped.
    while (i + 1 < tokens.size()) {
        auto letters = tokens[i];
        std::string_view path;
        std::string_view status = name_status_text(letters);
        char first = letters.empty() ? '\0' : letters.front();
        if ((first == 'R' || first == 'C') && i + 2 < tokens.size()) {
            path = tokens[i + 2];
            i += 3;
        } else {
            path = tokens[i + 1];
            i += 2;
        }
        // Refused paths are skipped after the index has moved on, so the records behind them are
        // still read correctly.
        if (validate_run_relative_path(path) && !is_generated_artifact_path(path))
            entries.emplace_back(std::string(path), std::string(status));
    }
    return entries;
}

NumstatCounts parse_numstat_line(std::string_view output)
{
    auto pieces = split_white_space(output);
    // Missing pieces count as "0", so empty output, which git gives for an unchanged file, means
    // no changes and not binary.
    std::string_view additions = pieces.size() > 0 ? pieces[0] : std::string_view("0");
    std::string_view deletions = pieces.size() > 1 ? pieces[1] : std::string_view("0");
    return counts_of(additions, deletions);
}

std::vector<std::string> collect_changed_paths(std::string_view listing)
{
    std::vector<std::string> paths;
    for (auto piece : split_nul(listing))
        if (!piece.empty() && !is_generated_artifact_path(piece) && validate_run_relative_path(piece))
            paths.emplace_back(piece);
    return paths;
}

void dedup_changed_files(std::vector<RunReviewFile>& sorted_files)
{
    // Neighbours alone are compared, so the list must already be sorted by path. The first of
    // equal paths survives, which makes the order among equals matter to the caller.
    auto last = std::unique(sorted_files.begin(), sorted_files.end(),
                            [](const RunReviewFile& a, const RunReviewFile& b) { return a.path == b.path; });
    sorted_files.erase(last, sorted_files.end());
}

std::int64_t count_git_lines(std::string_view text)
{
    if (text.empty())
        return 0;
    auto breaks = static_cast<std::int64_t>(std::count(text.begin(), text.end(), '\n'));
    // A last line without a line feed still counts: "a\nb" has one break and gives 2, and "a\nb\n"
    // has two and also gives 2.
    return text.back() == '\n' ? breaks : breaks + 1;
}

// Checks the text of the path first, then where it really leads, then what it is and how large,
// and opens the file last. Each stage has its own error kind, so callers can tell a bad path from
// a missing or oversized file.
Result<RunFileBytes, RunReviewError> read_run_worktree_file(const std::filesystem::path& root,
                                                            std::string_view relative_path)
{
    if (!validate_run_relative_path(relative_path))
        return tl::unexpected(review_error(RunReviewError::Kind::InvalidPath));
    std::error_code ec;
    // The root is resolved as well, since comparing a resolved target with a root that still
    // contains symbolic links could reject files that are inside.
    auto real_root = std::filesystem::canonical(root, ec);
    if (ec)
        return tl::unexpected(review_error(RunReviewError::Kind::Unavailable, WORKTREE_UNAVAILABLE_MESSAGE));
    auto joined = real_root / std::filesystem::path(std::string(relative_path));
    auto target = std::filesystem::canonical(joined, ec);
    if (!ec) {
        // The target has its symbolic links followed by now, so a link in the worktree that leads
        // outside is refused even though its text passed the path check.
        if (!path_is_within(target, real_root))
            return tl::unexpected(review_error(RunReviewError::Kind::InvalidPath));
    } else {
        // The path did not resolve, usually because the file is missing. Its parent must still
        // resolve inside the root, and the existence test below then reports a missing file as
        // unavailable.
        auto parent = joined.parent_path();
        if (parent.empty())
            return tl::unexpected(review_error(RunReviewError::Kind::InvalidPath));
        auto real_parent = std::filesystem::canonical(parent, ec);
        if (ec || !path_is_within(real_parent, real_root))
            return tl::unexpected(review_error(RunReviewError::Kind::Unavailable, RUN_FILE_UNAVAILABLE_MESSAGE));
        target = joined;
    }
    auto status = std::filesystem::status(target, ec);
    if (ec || !std::filesystem::exists(status))
        return tl::unexpected(review_error(RunReviewError::Kind::Unavailable, RUN_FILE_UNAVAILABLE_MESSAGE));
    // An entry in a listing can be a directory, for example a submodule. Marking it binary makes
    // the review show no added line count for it instead of failing.
    if (std::filesystem::is_directory(status))
        return RunFileBytes{"", true};
    auto size = std::filesystem::file_size(target, ec);
    if (ec)
        return tl::unexpected(review_error(RunReviewError::Kind::Unavailable, RUN_FILE_UNAVAILABLE_MESSAGE));
    if (size > RUN_FILE_READ_LIMIT)
        return tl::unexpected(review_error(RunReviewError::Kind::Refused, RUN_FILE_TOO_LARGE_MESSAGE));
    InputFileStream in(target);
    if (!in)
        return tl::unexpected(review_error(RunReviewError::Kind::Io));
    RunFileBytes file;
    // Bounded again while reading: the file may have grown since its size was read.
    file.bytes.resize(static_cast<std::size_t>(RUN_FILE_READ_LIMIT) + 1);
    // A file shorter than the buffer ends the read with the end and fail bits set. That is the
    // normal case, so the test below asks for bad() alone.
    in.read(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
    if (in.bad())
        return tl::unexpected(review_error(RunReviewError::Kind::Io));
    // Shrinks the buffer to what was read. The one spare byte shows an overrun: 4194304 bytes
    // pass, while 4194305 are refused.
    file.bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (file.bytes.size() > RUN_FILE_READ_LIMIT)
        return tl::unexpected(review_error(RunReviewError::Kind::Refused, RUN_FILE_TOO_LARGE_MESSAGE));
    // A NUL beyond the first 8000 bytes goes unnoticed, and such a file is treated as text.
    auto sniff = std::string_view(file.bytes).substr(0, BINARY_SNIFF_BYTES);
    file.binary = sniff.find('\0') != std::string_view::npos;
    return file;
}

Result<RunReview, RunReviewError> build_worktree_review(const RunReviewSource& source)
{
    if (source.run_id.empty())
        return tl::unexpected(review_error(RunReviewError::Kind::InvalidRequest, RUN_ID_EMPTY_MESSAGE));
    // A run without a base commit or worktree has nothing to compare, which is an empty review and
    // no error. This must come before the revision check, which lets empty text through.
    if (source.base_commit.empty() || source.worktree_path.empty())
        return empty_run_review(source);
    if (!is_valid_branch_name(source.base_commit))
        return tl::unexpected(review_error(RunReviewError::Kind::InvalidRevision));
    // Tested before the path is resolved, so that a cleaned run gets its own sentence and not the
    // general one for a missing worktree.
    if (source.cleaned_at)
        return tl::unexpected(review_error(RunReviewError::Kind::Unavailable, WORKTREE_CLEANED_MESSAGE));
    auto worktree = TRY(real_worktree(source.worktree_path));

    // Unlike the git calls below, a failure here does not fail the review: a directory that git
    // does not accept as a work tree gives an empty one.
    auto inside = run_git_for_review(worktree, {"rev-parse", "--is-inside-work-tree"});
    if (!inside || trim(*inside) != "true")
        return empty_run_review(source);

    // One listing gives both the statuses (as --name-status would) and the
    // line counts of every tracked change, instead of one numstat per file.
    auto listing_text = TRY(run_git_for_review(worktree, {"diff", "--raw", "--numstat", "--find-renames", "-z",
                                                          source.base_commit, "--", "."}));
    auto listing = parse_raw_numstat(listing_text);
    // A listing cut inside an entry would silently drop changed files from
    // the review, and with them from an apply.
    if (listing.truncated)
        return tl::unexpected(review_error(RunReviewError::Kind::GitFailed));
    std::vector<RunReviewFile> files;
    // Entries are moved from here on, so the listing's entries are spent afterwards, while its
    // counts are still needed below.
    for (auto& entry : listing.entries) {
        if (!validate_run_relative_path(entry.path) || is_generated_artifact_path(entry.path))
            continue;
        RunReviewFile file;
        file.path = std::move(entry.path);
        file.status = std::move(entry.status);
        files.push_back(std::move(file));
    }

    // A diff against a commit leaves out untracked files, so new files that were never staged come
    // from this second listing. Ignored files stay out through --exclude-standard.
    auto untracked = TRY(run_git_for_review(worktree, {"ls-files", "--others", "--exclude-standard", "-z"}));
    // The keys are views into the paths held by the files vector. New entries therefore go into a
    // separate vector, since growing this one during the loop could leave the views dangling.
    std::map<std::string_view, bool, std::less<>> listed;
    for (const auto& file : files)
        listed.emplace(file.path, true);
    std::vector<RunReviewFile> added;
    for (auto& path : collect_changed_paths(untracked)) {
        // A file removed from the index but still on disk can be in both listings, as deleted in
        // the diff and as untracked here. The diff's entry wins.
        if (listed.contains(path))
            continue;
        RunReviewFile file;
        file.path = std::move(path);
        file.status = "added";
        file.deletions = 0;
        added.push_back(std::move(file));
    }
    // Untracked entries are appended after the tracked ones; the stable sort
    // keeps a tracked entry first when both name the same path.
    std::move(added.begin(), added.end(), std::back_inserter(files));
    std::stable_sort(files.begin(), files.end(),
                     [](const RunReviewFile& a, const RunReviewFile& b) { return a.path < b.path; });
    dedup_changed_files(files);

    for (auto& file : files) {
        if (file.status == "added") {
            // Untracked files have no numstat entry, so all added files are counted from their
            // content. One that cannot be read, or is over the read limit, fails the whole review
            // and is not left out silently.
            auto content = TRY(read_run_worktree_file(worktree, file.path));
            file.binary = content.binary;
            file.deletions = 0;
            if (content.binary)
                file.additions = std::nullopt;
            else
                file.additions = count_git_lines(content.bytes);
            continue;
        }
        NumstatCounts counts;
        if (auto found = listing.counts.find(file.path); found != listing.counts.end()) {
            counts = found->second;
        } else {
            // Used when the combined listing has no counts for the path. The ":(literal)" prefix
            // keeps git from reading characters such as * or [ as a pattern, so "a[1].txt" names
            // just that file.
            auto single = TRY(run_git_for_review(worktree, {"diff", "--numstat", source.base_commit, "--",
                                                            ":(literal)" + file.path}));
            counts = parse_numstat_line(single);
        }
        file.additions = counts.additions;
        file.deletions = counts.deletions;
        file.binary = counts.binary;
    }

    auto review = empty_run_review(source);
    // Binary files have no counts and add 0, so files with 3, none and 5 additions total 8.
    for (const auto& file : files) {
        review.total_additions += file.additions.value_or(0);
        review.total_deletions += file.deletions.value_or(0);
    }
    // The count is taken after filtering, so a run that changed nothing outside the generated
    // folders cannot be applied. It must be read before the list is moved into the review.
    review.can_apply = review_can_apply(source, files.size());
    review.files = std::move(files);
    return review;
}

Result<RunReview, RunReviewError> build_run_review(const AgentRun& run)
{
    return build_worktree_review(run_review_header(run));
}

}  // namespace qm
