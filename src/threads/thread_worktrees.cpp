/*
 * Runs the git work behind a thread's private worktree: creating it from a snapshot of the
 * workspace, and moving it to a new base after changes are applied or undone. The three rebase
 * functions check the worktree, work out which paths to hold aside and which to put back, and hand
 * both lists to one rebuild function. That function copies the held paths to a backup folder
 * before it resets anything, and restores from it on failure. A backup left behind by an
 * interrupted rebuild is found by its folder name and put back by the recovery function.
 */
#include "threads/thread_worktrees.h"

#include "common/file_stream.h"
#include "common/log.h"
#include "git/git.h"
#include "git/worktree.h"
#include "run_review/run_review.h"
#include "run_review/worktree_transfer.h"

#include <stdlib.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace qm {

namespace fs = std::filesystem;

namespace {

// 32 MiB, or 33,554,432 bytes, for the captured output of one git process.
constexpr std::size_t THREAD_GIT_CAPTURE_LIMIT = 32 * 1024 * 1024;

std::string describe(const std::vector<std::string>& arguments)
{
    std::string text = "git";
    for (const auto& argument : arguments) {
        // The length is tested before an argument is added, so the text can pass 120 by the length
        // of one argument. This keeps a command with hundreds of paths readable in an error
        // message.
        if (text.size() > 120) {
            text += " …";
            break;
        }
        text += " " + argument;
    }
    return text;
}

// git with the given limit and environment; output cut at the capture limit
// is a failure, never a shorter answer. `raw` keeps trailing white space.
ThreadGitResult thread_git(const fs::path& directory, const std::vector<std::string>& arguments, int timeout_seconds,
                           const CancelFlag& cancel, const EnvironmentPairs& environment = {}, bool raw = false)
{
    GitOptions options;
    options.timeout_seconds = timeout_seconds;
    options.capture_limit = THREAD_GIT_CAPTURE_LIMIT;
    options.environment = environment;
    auto output = run_git_process(directory, arguments, options, cancel);
    if (!output) {
        const auto& failure = output.error();
        // Tested before the general failure, because cut output has a cause of its own that git's
        // error text would not explain.
        if (failure.output.truncated)
            return tl::unexpected(describe(arguments) + " printed more than the capture limit");
        auto stderr_text = std::string(trim(failure.output.stderr_text));
        return tl::unexpected(describe(arguments) + " failed in " + directory.string() + ": " +
                              (stderr_text.empty() ? failure.message : stderr_text));
    }
    if (raw)
        return std::move(output->stdout_text);
    return std::string(trim_end(output->stdout_text));
}

// Each -c setting holds for a single git process, so the user's configuration is left alone. Git
// takes these options only before the subcommand, which is why callers append "commit" or
// "commit-tree" after them. Signing is turned off so that a commit does not depend on the user's
// signing key.
std::vector<std::string> identity_arguments()
{
    return {"-c", std::string("user.name=") + APPLICATION_GIT_NAME,
            "-c", std::string("user.email=") + APPLICATION_GIT_EMAIL,
            "-c", "commit.gpgsign=false"};
}

// Commits what is staged in `directory` with the application's identity
// (hooks skipped: these are the application's own commits); HEAD when
// nothing is staged.
ThreadGitResult commit_staged_changes(const fs::path& directory, const std::string& message, const CancelFlag& cancel)
{
    auto staged = TRY(
        thread_git(directory, {"diff", "--cached", "--name-only", "-z"}, GIT_QUERY_TIMEOUT_SECONDS, cancel, {}, true));
    // git commit exits with an error when nothing is staged, which would turn an unchanged tree
    // into a failure. Skipping it makes the current HEAD the answer instead.
    if (!staged.empty()) {
        auto arguments = identity_arguments();
        arguments.insert(arguments.end(), {"commit", "--no-verify", "--quiet", "-m", message});
        TRY(thread_git(directory, arguments, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
    }
    return thread_git(directory, {"rev-parse", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel);
}

ThreadGitResult commit_all_changes(const fs::path& directory, const std::string& message, const CancelFlag& cancel)
{
    // With -A the staging covers deletions and untracked files as well as edits; files that git
    // ignores and does not track stay out.
    TRY(thread_git(directory, {"add", "-A", "--", "."}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
    return commit_staged_changes(directory, message, cancel);
}

std::string transfer_failure(const WorktreeError& error)
{
    switch (error.kind) {
    case WorktreeError::Kind::process:
        return "git failed: " + error.failure.message + " " + std::string(trim(error.failure.output.stderr_text));
    case WorktreeError::Kind::io: return "file error: " + error.error.message();
    case WorktreeError::Kind::invalid_input: break;
    }
    return "a path or revision was refused";
}

// std::unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a,
// b, b and then a, b.
void sort_unique(std::vector<std::string>& paths)
{
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// The workspace's staged, unstaged and untracked paths, generated artefacts
// left out, sorted.
Result<std::vector<std::string>, std::string> workspace_changed_paths(const fs::path& workspace,
                                                                      const CancelFlag& cancel)
{
    auto listed = list_uncommitted_paths(workspace, cancel);
    if (!listed)
        return tl::unexpected("listing the workspace's changes: " + transfer_failure(listed.error()));
    std::vector<std::string> paths;
    for (const auto& path : *listed)
        if (!is_generated_artifact_path(path))
            paths.push_back(path);
    return paths;
}

Result<void, std::string> sync_path(const fs::path& from, const fs::path& to, const std::string& path)
{
    auto synced = sync_worktree_path(from, to, path);
    if (!synced)
        return tl::unexpected("copying " + path + ": " + transfer_failure(synced.error()));
    return {};
}

// The path is resolved against both roots because a rebuild copies it in either direction.
// Generated artefacts are refused here, whereas workspace_changed_paths silently leaves them out.
Result<void, std::string> check_kept_path(const fs::path& worktree, const fs::path& workspace, const std::string& path)
{
    if (!validate_git_relative_path(path) || is_generated_artifact_path(path) ||
        !normalize_path_lexically(worktree, path) || !normalize_path_lexically(workspace, path))
        return tl::unexpected("refused path " + path);
    return {};
}

// The thread's changes held aside while its worktree is reset. It lives in a
// private folder beside the worktree (inside the application's data), so a
// copy that could not be put back survives for the user, and for the next
// start, to recover: "files" holds the copies, "paths" the NUL-separated
// list of every path held aside, so that a path the thread deleted is
// deleted again when the backup is put back.
class BackupStore {
public:
    static Result<BackupStore, std::string> create(const fs::path& worktree, const std::vector<std::string>& paths)
    {
        // mkdtemp replaces the six X characters in place, so the pattern must be a writable string
        // and afterwards holds the real folder name. A worktree folder named w1 gives
        // .thread-backup-w1- followed by six characters.
        auto pattern = (worktree.parent_path() / (backup_prefix(worktree) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            return tl::unexpected("the backup folder could not be made beside " + worktree.string());
        BackupStore store{fs::path(pattern)};
        std::error_code ec;
        fs::create_directory(store.files(), ec);
        std::string manifest;
        // A NUL cannot occur in a file name, so it separates the paths without any quoting, even
        // when a name contains a newline.
        for (const auto& path : paths)
            manifest += path + '\0';
        // Returning from here destroys the store, which removes the half-made folder.
        if (ec || !write_manifest(store.path_ / "paths", manifest))
            return tl::unexpected("the backup folder beside " + worktree.string() + " could not be written");
        return store;
    }
    // The moved-from path is cleared explicitly because the destructor deletes whatever folder
    // path_ names; without this, the old object could remove the backup that the new one owns.
    BackupStore(BackupStore&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    BackupStore& operator=(BackupStore&&) = delete;
    ~BackupStore()
    {
        // Empty after a move or after keep(), when this object no longer owns a folder.
        if (path_.empty())
            return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path files() const { return path_ / "files"; }
    // Leaves the folder on disk.
    fs::path keep() { return std::exchange(path_, fs::path()); }

    // Both create and recover_interrupted_rebuilds build the name from here, so a change to the
    // format would leave backups already on disk unfound.
    static std::string backup_prefix(const fs::path& worktree)
    {
        return ".thread-backup-" + worktree.filename().string() + "-";
    }

private:
    explicit BackupStore(fs::path path) : path_(std::move(path)) {}
    static bool write_manifest(const fs::path& file, const std::string& text)
    {
        OutputFileStream stream(file);
        stream << text;
        // Buffered text may reach the disk only at the flush, so the stream's state is read after
        // it.
        return static_cast<bool>(stream.flush());
    }
    fs::path path_;
};

// The thread's own uncommitted changes since its worktree's HEAD, sorted.
Result<std::vector<std::string>, std::string> thread_changed_paths(const fs::path& worktree, const std::string& head,
                                                                   const CancelFlag& cancel)
{
    auto changed = list_changed_paths_since(worktree, head, cancel);
    if (!changed)
        return tl::unexpected("listing the thread's changes: " + transfer_failure(changed.error()));
    sort_unique(*changed);
    return std::move(*changed);
}

// Resets the worktree to the workspace's state and puts `kept` back on top;
// the new base. Everything in `preserved` (the thread's changes, a superset
// of `kept`) is held aside first: when a step after the reset fails, the
// worktree goes back to its old HEAD with all of it, so the failure loses
// nothing; when even that fails, the backup stays on disk and the failure
// names it.
ThreadGitResult rebuild_with_kept_paths(const fs::path& worktree, const fs::path& workspace,
                                        const std::string& thread_head, const std::vector<std::string>& preserved,
                                        const std::vector<std::string>& kept, bool clean_after_reset,
                                        bool commit_listed_only, const std::string& message, const CancelFlag& cancel)
{
    // Everything up to the rebuild leaves the worktree as it is. An early return in these steps
    // therefore only destroys the store, which removes its folder. The workspace's HEAD and
    // changed paths are also read here, so that a failure to read them comes before the reset.
    auto backup = TRY(BackupStore::create(worktree, preserved));
    for (const auto& path : preserved)
        TRY(sync_path(worktree, backup.files(), path));
    auto head = TRY(thread_git(workspace, {"rev-parse", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel));
    auto listed = TRY(workspace_changed_paths(workspace, cancel));

    auto rebuild = [&]() -> ThreadGitResult {
        // Moves the thread's branch to the workspace's HEAD and discards tracked edits. A worktree
        // shares its repository's objects, so the commit is already known here.
        TRY(thread_git(worktree, {"reset", "--hard", head}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
        // The reset leaves untracked files in place. Without this step they would be swept into
        // the base commit by commit_all_changes; the partial apply skips it and stages only listed
        // paths instead.
        if (clean_after_reset)
            TRY(thread_git(worktree, {"clean", "-fd", "--", "."}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
        // The workspace's uncommitted state is laid over its HEAD, so the base matches what the
        // workspace holds now and not just its last commit.
        for (const auto& path : listed)
            TRY(sync_path(workspace, worktree, path));
        std::string base;
        if (commit_listed_only) {
            // The workspace has no changes to record, so its own HEAD serves as the base and no
            // commit is made.
            if (listed.empty()) {
                base = TRY(thread_git(worktree, {"rev-parse", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel));
            } else {
                // The listed paths are staged by name because untracked files of the thread may
                // still lie in the worktree; adding "." would make them part of the base and hide
                // them from the thread's changes.
                for (const auto& group : literal_pathspec_groups(listed)) {
                    std::vector<std::string> add{"add", "-A", "--"};
                    add.insert(add.end(), group.begin(), group.end());
                    TRY(thread_git(worktree, add, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
                }
                base = TRY(commit_staged_changes(worktree, message, cancel));
            }
        } else {
            base = TRY(commit_all_changes(worktree, message, cancel));
        }
        // Put back only after the base is committed, so these paths show as the thread's
        // uncommitted changes. If the workspace changed a.txt and the thread keeps b.txt, the base
        // contains a.txt and only b.txt differs from it.
        for (const auto& path : kept)
            TRY(sync_path(backup.files(), worktree, path));
        return base;
    };
    auto base = rebuild();
    // Leaving on success destroys the backup, whose copies are no longer needed.
    if (base)
        return base;

    auto restore = [&]() -> Result<void, std::string> {
        TRY(thread_git(worktree, {"reset", "--hard", thread_head}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
        // The failed rebuild may have copied untracked workspace files in, and the reset to the
        // old HEAD does not remove those.
        TRY(thread_git(worktree, {"clean", "-fd", "--", "."}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
        for (const auto& path : preserved)
            TRY(sync_path(backup.files(), worktree, path));
        return {};
    };
    if (auto restored = restore(); !restored) {
        // keep() has to come before the return, since the destructor would otherwise delete the
        // only remaining copy.
        auto kept_at = backup.keep();
        qm::log::errorf("thread worktree {}: the rebuild failed ({}) and its changes could not be put back ({}); they "
                        "are kept in {}",
                        worktree.string(), base.error(), restored.error(), kept_at.string());
        return tl::unexpected(base.error() + "; the thread's changes are kept in " + kept_at.string());
    }
    // The rebuild still counts as failed, so the caller gets no new base even though the worktree
    // was restored.
    return tl::unexpected(base.error() + "; the thread worktree was put back as it was");
}

}  // namespace

Result<DirectorySnapshot, std::string> snapshot_directory_tree(const fs::path& directory, const CancelFlag& cancel)
{
    auto scratch = create_temporary_git_index("quillmarrow-partial-baseline");
    if (!scratch)
        return tl::unexpected(std::string("the snapshot's scratch folder could not be made"));
    // Pointing git at a scratch index lets the steps below stage the whole directory without
    // touching what the user has staged.
    EnvironmentPairs environment{{"GIT_INDEX_FILE", scratch->index_file().string()}};
    auto head = thread_git(directory, {"rev-parse", "--verify", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel);
    // Starting from HEAD's tree keeps tracked files that an ignore rule matches, which "add" would
    // pass over in an empty index. A repository without a commit has no HEAD to read, so it starts
    // empty.
    if (head)
        TRY(thread_git(directory, {"read-tree", *head}, GIT_QUERY_TIMEOUT_SECONDS, cancel, environment));
    else
        TRY(thread_git(directory, {"read-tree", "--empty"}, GIT_QUERY_TIMEOUT_SECONDS, cancel, environment));
    TRY(thread_git(directory, {"add", "-A", "--", "."}, GIT_CHANGE_TIMEOUT_SECONDS, cancel, environment));
    auto tree = TRY(thread_git(directory, {"write-tree"}, GIT_QUERY_TIMEOUT_SECONDS, cancel, environment));
    // The scratch index moves into the result, so its lifetime follows the snapshot's.
    return DirectorySnapshot{std::move(*scratch), std::move(tree)};
}

Result<ThreadWorktree, std::string> create_thread_worktree(const fs::path& workspace, const fs::path& worktrees_root,
                                                           const fs::path& worktree_path, const std::string& branch,
                                                           const CancelFlag& cancel)
{
    auto snapshot = TRY(snapshot_directory_tree(workspace, cancel));
    // The snapshot works without a commit, but this step does not: a workspace whose HEAD has no
    // commit fails here.
    auto parent = TRY(thread_git(workspace, {"rev-parse", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel));
    auto arguments = identity_arguments();
    // commit-tree writes a commit object without moving a branch or changing the workspace's files
    // or index. Starting the worktree from it means that the user's uncommitted changes belong to
    // the base and do not count as the thread's work.
    arguments.insert(arguments.end(), {"commit-tree", snapshot.tree, "-p", parent, "-m", STARTING_SNAPSHOT_MESSAGE});
    auto commit = TRY(thread_git(workspace, arguments, GIT_QUERY_TIMEOUT_SECONDS, cancel));
    auto added = add_git_worktree(workspace, worktrees_root, {branch, worktree_path}, commit, cancel);
    if (!added)
        return tl::unexpected("git worktree add: " + transfer_failure(added.error()));
    return ThreadWorktree{commit, added->branch, added->path};
}

Result<void, std::string> check_thread_worktree(const fs::path& worktree, const fs::path& workspace,
                                                const std::string& branch, const CancelFlag& cancel)
{
    if (branch.size() <= 11 || !branch.starts_with("quillmarrow/"))
        return tl::unexpected("the thread branch " + branch + " is not one of the application's");
    std::error_code ec;
    // canonical resolves symbolic links and fails for a path that does not exist, so it serves
    // both as the existence test and as the preparation for the comparison below.
    auto real_worktree = fs::canonical(worktree, ec);
    if (ec)
        return tl::unexpected("the thread worktree " + worktree.string() + " is gone");
    auto real_workspace = fs::canonical(workspace, ec);
    if (ec)
        return tl::unexpected("the workspace " + workspace.string() + " is gone");
    // The rebase functions run a hard reset in the worktree; on the workspace itself that would
    // discard the user's own changes.
    if (same_path(real_worktree, real_workspace))
        return tl::unexpected(std::string("the thread worktree is the workspace itself"));
    auto current = TRY(thread_git(real_worktree, {"branch", "--show-current"}, GIT_QUERY_TIMEOUT_SECONDS, cancel));
    // With a detached HEAD git prints nothing here, so current is empty and the worktree is
    // refused as well.
    if (current != branch)
        return tl::unexpected("the thread worktree is on branch " + current + ", not " + branch);
    return {};
}

ThreadGitResult rebase_thread_after_apply(const fs::path& worktree, const fs::path& workspace,
                                          const std::string& branch, const std::string& message,
                                          const CancelFlag& cancel)
{
    TRY(check_thread_worktree(worktree, workspace, branch, cancel));
    auto thread_head = TRY(thread_git(worktree, {"rev-parse", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel));
    auto preserved = TRY(thread_changed_paths(worktree, thread_head, cancel));
    // The kept list is empty because a full apply leaves nothing pending for the thread. The
    // changed paths are still passed as preserved, so a failed rebuild can put them back.
    return rebuild_with_kept_paths(worktree, workspace, thread_head, preserved, {}, true, false, message, cancel);
}

ThreadGitResult rebase_thread_after_partial_apply(const fs::path& worktree, const fs::path& workspace,
                                                  const std::string& branch, const std::vector<std::string>& selected,
                                                  const std::string& message, const CancelFlag& cancel)
{
    if (selected.size() > MAX_SELECTED_THREAD_PATHS)
        return tl::unexpected(std::string("too many selected paths"));
    TRY(check_thread_worktree(worktree, workspace, branch, cancel));
    std::set<std::string> selection;
    for (const auto& path : selected) {
        TRY(check_kept_path(worktree, workspace, path));
        if (!selection.insert(path).second)
            return tl::unexpected("repeated path " + path);
    }
    auto thread_head = TRY(thread_git(worktree, {"rev-parse", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel));
    auto changed = TRY(thread_changed_paths(worktree, thread_head, cancel));
    // Unselected paths are checked too, since every changed path is copied to the backup and may
    // be copied back.
    for (const auto& path : changed)
        TRY(check_kept_path(worktree, workspace, path));
    std::vector<std::string> kept;
    for (const auto& path : changed) {
        if (!selection.contains(path)) {
            kept.push_back(path);
            continue;
        }
        // A selected path leaves the thread's changes only if the workspace now has the same
        // content. With a, b and c changed, a and b selected, and b different in the workspace,
        // kept becomes b and c.
        auto same = same_worktree_content(worktree, workspace, path);
        if (!same)
            return tl::unexpected("comparing " + path + ": " + transfer_failure(same.error()));
        if (!*same)
            kept.push_back(path);
    }
    return rebuild_with_kept_paths(worktree, workspace, thread_head, changed, kept, false, true, message, cancel);
}

ThreadGitResult rebase_thread_after_undo(const fs::path& worktree, const fs::path& workspace, const std::string& branch,
                                         const std::vector<std::string>& applied, const std::string& message,
                                         const CancelFlag& cancel)
{
    if (applied.size() > MAX_THREAD_OPERATION_PATHS)
        return tl::unexpected(std::string("too many applied paths"));
    TRY(check_thread_worktree(worktree, workspace, branch, cancel));
    auto thread_head = TRY(thread_git(worktree, {"rev-parse", "HEAD"}, GIT_QUERY_TIMEOUT_SECONDS, cancel));
    auto kept = TRY(thread_changed_paths(worktree, thread_head, cancel));
    // The applied paths are already part of the worktree's committed base, so they need not appear
    // among its changes. Adding them brings the thread's version back as uncommitted work after
    // the undo. Changes of b with applied paths a and b give b, a, b, which sort_unique turns into
    // a, b.
    kept.insert(kept.end(), applied.begin(), applied.end());
    sort_unique(kept);
    // Tested again because the union can pass the limit even when the applied list alone does not.
    if (kept.size() > MAX_THREAD_OPERATION_PATHS)
        return tl::unexpected(std::string("too many kept paths"));
    for (const auto& path : kept)
        TRY(check_kept_path(worktree, workspace, path));
    return rebuild_with_kept_paths(worktree, workspace, thread_head, kept, kept, true, false, message, cancel);
}

std::size_t recover_interrupted_rebuilds(const fs::path& worktree, const std::string& base_commit)
{
    std::size_t recovered = 0;
    std::error_code ec;
    auto prefix = BackupStore::backup_prefix(worktree);
    // If the parent folder cannot be opened, ec is set and the iterator equals the end, so the
    // result is 0.
    for (const auto& entry : fs::directory_iterator(worktree.parent_path(), ec)) {
        if (!entry.path().filename().string().starts_with(prefix) || !entry.is_directory(ec))
            continue;
        InputFileStream manifest(entry.path() / "paths");
        std::string listed((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
        auto cancel = new_cancel_flag();
        auto restore = [&]() -> Result<void, std::string> {
            // A list that could not be opened leaves the stream failed without end of file. The
            // test comes before the reset, so the worktree is not wiped when there is no list to
            // restore from.
            if (!manifest.good() && !manifest.eof())
                return tl::unexpected(std::string("its list of paths cannot be read"));
            TRY(thread_git(worktree, {"reset", "--hard", base_commit}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
            TRY(thread_git(worktree, {"clean", "-fd", "--", "."}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
            for (const auto& path : split_nul_separated(listed)) {
                // The list comes from disk, so each path passes the same check as in a rebase. No
                // workspace is known here, and the worktree stands in for both roots.
                TRY(check_kept_path(worktree, worktree, path));
                TRY(sync_path(entry.path() / "files", worktree, path));
            }
            return {};
        };
        if (auto restored = restore(); !restored) {
            qm::log::errorf("thread worktree {}: the backup {} of an interrupted rebuild could not be put back ({}); "
                            "it is kept",
                            worktree.string(), entry.path().string(), restored.error());
            // The folder stays, so a later call can try it again, and the other backups still get
            // their turn.
            continue;
        }
        fs::remove_all(entry.path(), ec);
        qm::log::warnf("thread worktree {}: put back from the backup of an interrupted rebuild", worktree.string());
        ++recovered;
    }
    return recovered;
}

Result<std::vector<std::string>, std::string> list_checkpoint_changed_paths(const fs::path& workspace,
                                                                            const std::string& from,
                                                                            const std::string& to,
                                                                            const CancelFlag& cancel)
{
    // Without rename detection a moved file is listed under both its old and its new name, so
    // neither side is missed. With -z the names come unquoted, and raw output keeps the end of the
    // listing intact for the test below.
    auto output = TRY(thread_git(workspace, {"diff", "--no-renames", "--name-only", "-z", from, to, "--", "."},
                                 GIT_QUERY_TIMEOUT_SECONDS, cancel, {}, true));
    // Every name ends with a NUL: anything after the last one is a name cut short.
    if (!output.empty() && output.back() != '\0')
        return tl::unexpected(std::string("the changed-path listing ends inside a name"));
    auto paths = split_nul_separated(output);
    if (paths.size() > MAX_THREAD_OPERATION_PATHS)
        return tl::unexpected(std::string("too many changed paths"));
    std::set<std::string> seen;
    // One refused or repeated path fails the whole listing, so a caller does not get a partial set
    // of changes.
    for (const auto& path : paths)
        if (!validate_git_relative_path(path) || is_generated_artifact_path(path) || !seen.insert(path).second)
            return tl::unexpected("refused changed path " + path);
    return paths;
}

Result<bool, std::string> path_differs_between(const fs::path& directory, const std::string& a, const std::string& b,
                                               const std::string& path, const CancelFlag& cancel)
{
    // The :(literal) prefix stops git from reading the path as a pattern: a file named a*.txt
    // would otherwise match ab.txt too. Without an exit-code option, git diff succeeds whether or
    // not there are differences, so the answer is read from the output.
    auto output = TRY(thread_git(directory, {"diff", "--name-only", a, b, "--", ":(literal)" + path},
                                 GIT_QUERY_TIMEOUT_SECONDS, cancel));
    return !output.empty();
}

}  // namespace qm
