#pragma once
// The review of a run's worktree: every file changed since the base commit
// with its status and line counts, the totals, whether the result can still be
// applied, and the run's verification. One builder serves agent runs, team
// runs and threads; each fills a RunReviewSource of its own. Also the small
// shared pieces of run files and diffs: the path and revision checks, the git
// runner, the listing parsers and the bounded file reader.

#include "common/result.h"
#include "run_review/run_context.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

// What a review is computed from.
struct RunReviewSource {
    std::string run_id;
    std::string base_commit;
    std::string branch_name;
    std::string worktree_path;
    std::optional<std::string> applied_at;
    std::optional<std::string> cleaned_at;
    // Team and thread callers pass a value on the same scale (a team review
    // passes completed).
    AgentRunStatus status = AgentRunStatus::completed;
    std::optional<RunVerification> verification;
};

struct RunReviewFile {
    // None for binary content.
    std::optional<std::int64_t> additions;
    bool binary = false;
    // None for binary content that git compared.
    std::optional<std::int64_t> deletions;
    std::string path;
    std::string status;
};
BOOST_DESCRIBE_STRUCT(RunReviewFile, (), (additions, binary, deletions, path, status))

struct RunReview {
    std::string base_commit;
    std::string branch_name;
    bool can_apply = false;
    std::vector<RunReviewFile> files;
    std::string run_id;
    std::int64_t total_additions = 0;
    std::int64_t total_deletions = 0;
    std::optional<RunVerification> verification;
};
// Members in the order of the review's JSON form.
BOOST_DESCRIBE_STRUCT(RunReview, (),
                      (base_commit, branch_name, can_apply, files, run_id, total_additions, total_deletions,
                       verification))

struct RunReviewError {
    enum class Kind { InvalidRequest, InvalidPath, InvalidRevision, Unavailable, Refused, Io, GitFailed };
    Kind kind = Kind::GitFailed;
    // The fixed sentence of the kind, where it has one.
    const char* message = nullptr;
};

inline constexpr const char* RUN_ID_EMPTY_MESSAGE = "The agent run id is empty.";
inline constexpr const char* WORKTREE_CLEANED_MESSAGE = "This agent run's worktree has already been cleaned up.";
inline constexpr const char* WORKTREE_UNAVAILABLE_MESSAGE = "This agent run's worktree is no longer available.";
inline constexpr const char* RUN_FILE_UNAVAILABLE_MESSAGE = "That file is not available in this agent run.";
inline constexpr const char* RUN_FILE_TOO_LARGE_MESSAGE = "The requested run file exceeds the read limit.";
inline constexpr const char* RUN_FILE_BINARY_MESSAGE = "The requested run file is binary.";
inline constexpr const char* RUN_FILE_NOT_UTF8_MESSAGE = "The requested run file is not UTF-8 text.";

inline constexpr std::uintmax_t RUN_FILE_READ_LIMIT = 4 * 1024 * 1024;
inline constexpr std::size_t BINARY_SNIFF_BYTES = 8000;

// The source of an agent run, all texts copied.
RunReviewSource run_review_header(const AgentRun& run);

RunReview empty_run_review(const RunReviewSource& source);

// The review of the worktree named by the source.
Result<RunReview, RunReviewError> build_worktree_review(const RunReviewSource& source);

// The review of an agent run: its header, then the same steps.
Result<RunReview, RunReviewError> build_run_review(const AgentRun& run);

// True when the run may still be applied: it is completed, neither applied nor
// cleaned up, and changed something. Exactly the state that apply accepts.
bool review_can_apply(const RunReviewSource& source, std::size_t file_count);

// At most 128 bytes, no leading "-", only ASCII letters, digits and - . / _ ^ ~ { }.
bool is_valid_branch_name(std::string_view text);

// True when a "/"-separated piece of the path is "..".
bool has_parent_directory_piece(std::string_view path);

// 1 to 4096 bytes, not ".", no backslash or NUL, not absolute, no ".." piece.
bool validate_run_relative_path(std::string_view path);

// "node_modules" and ".quillmarrow-cache" at the top level, and what lies below them.
bool is_generated_artifact_path(std::string_view path);

// git in `directory` with 30 s and 8 MiB a stream; its standard output, or
// GitFailed for a start failure, a non-zero exit, a signal, a time-out, and
// for output cut at the capture limit.
Result<std::string, RunReviewError> run_git_for_review(const std::filesystem::path& directory,
                                                       const std::vector<std::string>& arguments);

// `git diff --name-status -z` output as (path, status text) pairs in order.
std::vector<std::pair<std::string, std::string>> parse_name_status(std::string_view output);

struct NumstatCounts {
    std::optional<std::int64_t> additions;
    std::optional<std::int64_t> deletions;
    bool binary = false;
};

// The first line of `git diff --numstat` output.
NumstatCounts parse_numstat_line(std::string_view output);

// The status text of a name-status letter group.
std::string_view name_status_text(std::string_view letters);

// The accepted paths of a NUL-separated listing, in order.
std::vector<std::string> collect_changed_paths(std::string_view listing);

// Drops every file whose path equals the one before it.
void dedup_changed_files(std::vector<RunReviewFile>& sorted_files);

struct RunFileBytes {
    std::string bytes;
    bool binary = false;
};

// One file of a worktree, kept inside the worktree's real path and at most
// 4 MiB; a directory reads as empty binary content.
Result<RunFileBytes, RunReviewError> read_run_worktree_file(const std::filesystem::path& root,
                                                            std::string_view relative_path);

// Lines as git counts them: the pieces between line feeds, a final line feed
// starting no further line.
std::int64_t count_git_lines(std::string_view text);

}  // namespace qm
