/*
 * Turns one workspace file into a diff and a one-word state, by asking git for its status and
 * then, for a changed tracked file, for the diff against HEAD. An untracked file has no such diff,
 * so the text already read goes through new_file_diff. Path and read errors reach the caller as
 * errors, while a git failure becomes part of a normal answer.
 */
#include "git/git_diff.h"

#include "git/git.h"
#include "workspace_files/workspace_files.h"

namespace qm {

Result<WorkspaceFileDiff, CommandError> get_workspace_file_diff(const std::filesystem::path& root,
                                                                std::string_view relative_path)
{
    auto file = TRY(resolve_workspace_file_path(root, relative_path, false));
    // Read first, so that a file git cannot show as text is named as such.
    auto content = TRY(read_resolved_workspace_file(file));

    // The path is a literal pathspec: "*", "?" or a leading ":" in a name
    // never widen what git looks at.
    GitOptions options;
    options.cut_off_fails = false;
    options.literal_pathspecs = true;
    auto cancel = new_cancel_flag();
    auto status = run_git_process(root,
                                  {"-c", "core.quotepath=false", "status", "--porcelain=v1", "-z",
                                   "--untracked-files=all", "--", file.relative_path},
                                  options, cancel);
    if (!status)
        return WorkspaceFileDiff{"", "unavailable"};
    auto reported = trim_end(status->stdout_text);
    if (reported.empty())
        return WorkspaceFileDiff{"", "clean"};
    if (reported.starts_with("??")) {
        if (content.kind != "text")
            return WorkspaceFileDiff{"Binary untracked file", "untracked"};
        return WorkspaceFileDiff{new_file_diff(file.relative_path, content.content), "untracked"};
    }
    // Comparing with HEAD puts staged and unstaged changes into one diff. If this call fails, the
    // answer is still "modified", with an empty diff.
    auto diff = run_git_process(root, {"diff", "HEAD", "--no-ext-diff", "--", file.relative_path}, options, cancel);
    return WorkspaceFileDiff{diff ? std::move(diff->stdout_text) : std::string(), "modified"};
}

std::string new_file_diff(std::string_view path, std::string_view text)
{
    auto lines = split_lines(text);
    std::string p(path);
    std::string diff = "diff --git a/" + p + " b/" + p + "\nnew file mode 100644\n--- /dev/null\n+++ b/" + p +
                       "\n@@ -0,0 +1," + std::to_string(lines.size()) + " @@";
    if (lines.empty())
        return diff + "\n";
    for (auto line : lines) {
        // The newline goes before each line, so the lines "a" and "b" follow "@@ -0,0 +1,2 @@" as
        // "\n+a\n+b", with no newline at the end.
        diff += "\n+";
        diff += line;
    }
    return diff;
}

}  // namespace qm
