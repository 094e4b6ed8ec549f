#pragma once
// One file of a run's worktree as text, and one path side by side at the
// run's base commit and in the worktree.

#include "common/result.h"
#include "run_review/run_review.h"
#include "workspace_files/workspace_files.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace qm {

// The file as UTF-8 text; binary or non-UTF-8 content is refused.
Result<std::string, RunReviewError> read_run_text_file(const std::filesystem::path& worktree,
                                                       std::string_view relative_path);

// One text file of a worktree in the form the file commands answer with.
Result<WorkspaceFileContent, RunReviewError> run_file_content_reply(const std::filesystem::path& worktree,
                                                                    const std::string& relative_path);

// The editor language of a path from its lower-cased extension.
std::string language_for_path(std::string_view path);

struct RunDiff {
    std::string base_content;
    bool binary = false;
    std::string language;
    std::string path;
    std::string run_content;
};
BOOST_DESCRIBE_STRUCT(RunDiff, (), (base_content, binary, language, path, run_content))

// Both sides of `path`: the base side from `git show`, the run side from the
// worktree. A path that the base commit does not have reads as empty; any
// other failure of git (a time-out, output over the limit) fails the diff.
Result<RunDiff, RunReviewError> build_run_diff(const RunReviewSource& source, std::string_view path);

}  // namespace qm
