/*
 * Carries a run's changes from its worktree into another one through git patches and file copies.
 * apply_worktree_changes lists what both sides changed and sorts the run's paths: those the target
 * did not touch go into a binary patch, those with equal content on both sides drop out, and the
 * rest are conflicts, which use_run copies over one by one. The source is staged before the patch
 * is written, because the final listing and the patch are both read from its index. Comparing and
 * copying share read_entry_pair, which looks a path up under both roots without following a final
 * link.
 */
#include "run_review/worktree_transfer.h"

#include "common/file_stream.h"
#include "common/log.h"
#include "git/checkpoints.h"
#include "git/git.h"
#include "run_review/run_review.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

namespace qm {

namespace {

namespace fs = std::filesystem;

// Bounds what is captured from git's standard output, which means path listings; write_patch sends
// its patches to files with --output, so their size does not count here.
constexpr std::size_t TRANSFER_CAPTURE_LIMIT = 32 * 1024 * 1024;
// Far below Linux's argument limits, so a group of paths always fits.
constexpr std::size_t PATHSPEC_GROUP_BYTES = 256 * 1024;
constexpr std::size_t COMPARE_CHUNK = 16 * 1024;
// The UTF-8 bytes of U+FFFD. A file whose real name contains that character cannot be told apart
// from a damaged name and is refused as well.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

WorktreeError invalid_input() { return WorktreeError{WorktreeError::Kind::invalid_input, {}, {}}; }
WorktreeError io_error(std::error_code error) { return WorktreeError{WorktreeError::Kind::io, {}, error}; }

// git through the process runner; a listing cut at the capture limit is a
// failure, never a shorter listing.
Result<std::string, WorktreeError> run_transfer_git(const fs::path& directory,
                                                    const std::vector<std::string>& arguments, int timeout_seconds,
                                                    const CancelFlag& cancel)
{
    GitOptions options;
    options.timeout_seconds = timeout_seconds;
    options.capture_limit = TRANSFER_CAPTURE_LIMIT;
    auto output = run_git_process(directory, arguments, options, cancel);
    if (!output) {
        log::warn("transfer", git_failure_text(directory, arguments, output.error()));
        return tl::unexpected(WorktreeError{WorktreeError::Kind::process, std::move(output.error()), {}});
    }
    return std::move(output->stdout_text);
}

// Runs `git <prefix> <group>` once per pathspec group.
Result<void, WorktreeError> run_for_path_groups(const fs::path& directory, const std::vector<std::string>& prefix,
                                                const std::vector<std::string>& paths, int timeout_seconds,
                                                const CancelFlag& cancel)
{
    // An empty list makes no groups, so git does not run at all; with nothing after `--`, `git add
    // -A` would stage the whole tree. The first failure ends the loop and leaves the earlier
    // groups done.
    for (auto& group : literal_pathspec_groups(paths)) {
        auto arguments = prefix;
        arguments.insert(arguments.end(), group.begin(), group.end());
        TRY(run_transfer_git(directory, arguments, timeout_seconds, cancel));
    }
    return {};
}

// Brings a listing into the form select_paths needs. Duplicates do occur: a path that is in the
// base commit and on disk but was dropped from the index is listed by git once as deleted and once
// as untracked.
void sort_unique(std::vector<std::string>& paths)
{
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// The listing must be sorted, since each selected path is looked up by binary search, and one
// unknown path refuses the whole selection. No selection means everything, while a present but
// empty one keeps nothing. The result follows the listing's order: {a, b, c} with the selection
// {c, a, c} gives {a, c}.
Result<std::vector<std::string>, WorktreeError> select_paths(const std::vector<std::string>& listing,
                                                             const std::optional<std::vector<std::string>>& selection)
{
    if (!selection)
        return listing;
    for (const auto& path : *selection)
        if (!std::binary_search(listing.begin(), listing.end(), path))
            return tl::unexpected(invalid_input());
    std::vector<std::string> kept;
    for (const auto& path : listing)
        if (std::find(selection->begin(), selection->end(), path) != selection->end())
            kept.push_back(path);
    return kept;
}

Result<void, WorktreeError> remove_entry(const fs::path& path)
{
    std::error_code ec;
    // Takes a folder with its content, deletes a link rather than what it points to, and treats a
    // missing entry as success.
    fs::remove_all(path, ec);
    if (ec)
        return tl::unexpected(io_error(ec));
    return {};
}

// A symbolic link recreated with the same target text.
Result<void, WorktreeError> copy_link(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    auto link = fs::read_symlink(source, ec);
    if (ec)
        return tl::unexpected(io_error(ec));
    // The link text is not resolved, so a relative link is read from its new place. This call
    // fails on an existing entry, which is why sync_worktree_path clears the target first.
    fs::create_symlink(link, target, ec);
    if (ec)
        return tl::unexpected(io_error(ec));
    return {};
}

// copy_file follows a link at the source, so callers must sort links out before they come here. A
// source that is not a regular file, such as a pipe, ends in an io error.
Result<void, WorktreeError> copy_regular_file(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return tl::unexpected(io_error(ec));
    return {};
}

// The entry `path` names under `root`: every folder on the way must stay
// inside the root, while the final entry itself is not followed, since a link
// there is compared or copied as a link.
Result<fs::path, WorktreeError> resolve_entry_in_root(const fs::path& root, std::string_view path)
{
    // git lists an untracked nested repository with a trailing slash, and filename() of such a
    // path is empty. "src/lib/" is therefore cut to "src/lib" and then split into the parent
    // "src", which is resolved, and the name "lib", which is only appended.
    while (path.size() > 1 && path.ends_with('/'))
        path.remove_suffix(1);
    fs::path relative{std::string(path)};
    auto name = relative.filename();
    // The name is appended without being resolved, so it must be a real child of the parent; "."
    // and ".." would name another folder.
    if (name.empty() || name == "." || name == "..")
        return tl::unexpected(invalid_input());
    auto parent = relative.parent_path();
    if (parent.empty())
        return TRY(resolve_path_in_root(root, ".")) / name;
    return TRY(resolve_path_in_root(root, parent)) / name;
}

// An entry's type without following a final link; a missing entry reads as
// not found, any other failure is Io.
Result<fs::file_status, WorktreeError> entry_status(const fs::path& path)
{
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    // not_a_directory counts as missing too: where `a` is a file on one side, `a/b` cannot exist
    // there, and that is a difference to report, not a failure.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return tl::unexpected(io_error(ec));
    return status;
}

// One relative path under both roots, with what each side holds there.
struct EntryPair {
    fs::path source;
    fs::path target;
    fs::file_status source_status;
    fs::file_status target_status;
};

Result<EntryPair, WorktreeError> read_entry_pair(const fs::path& source_root, const fs::path& target_root,
                                                 std::string_view path)
{
    // Checked before any join, because appending an absolute path to a root with `/` would discard
    // the root.
    if (!validate_git_relative_path(path))
        return tl::unexpected(invalid_input());
    EntryPair pair;
    pair.source = TRY(resolve_entry_in_root(source_root, path));
    pair.target = TRY(resolve_entry_in_root(target_root, path));
    pair.source_status = TRY(entry_status(pair.source));
    pair.target_status = TRY(entry_status(pair.target));
    return pair;
}

struct PatchFiles {
    // The patch files lie in this folder's directory, so it travels with their names and has to be
    // kept until git has read them.
    TemporaryGitIndex folder;
    std::vector<std::string> files;
};

}  // namespace

bool validate_git_relative_path(std::string_view path)
{
    return !path.empty() && !path.starts_with('/') && path.find('\0') == std::string_view::npos &&
           !has_parent_directory_piece(path);
}

std::vector<std::string> split_nul_separated(std::string_view text)
{
    std::vector<std::string> pieces;
    // With -z git ends every path with a NUL, so the text after the last one is empty and names no
    // file.
    for (auto piece : split_nul(text))
        if (!piece.empty())
            pieces.emplace_back(piece);
    return pieces;
}

bool same_path(const fs::path& a, const fs::path& b)
{
    // Comparing pieces makes `a//b` equal to `a/b`. It works on the text alone: links and `..` are
    // not resolved, and `a/` still differs from `a` by its empty last piece.
    return a.native() == b.native() || std::equal(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<std::vector<std::string>> literal_pathspec_groups(const std::vector<std::string>& paths)
{
    std::vector<std::vector<std::string>> groups;
    std::size_t bytes = 0;
    for (const auto& path : paths) {
        auto spec = ":(literal)" + path;
        // The added byte is the argument's terminating NUL. `src/a.cpp` becomes 19 bytes with its
        // prefix and counts as 20, so 13107 such paths fill 262140 of the 262144 bytes and the
        // next one opens a new group. Groups are opened with a path at hand, so none is empty, and
        // a path longer than the limit gets a group to itself.
        if (groups.empty() || bytes + spec.size() + 1 > PATHSPEC_GROUP_BYTES) {
            groups.emplace_back();
            bytes = 0;
        }
        bytes += spec.size() + 1;
        groups.back().push_back(std::move(spec));
    }
    return groups;
}

Result<std::set<std::string>, WorktreeError> list_uncommitted_paths(const fs::path& root, const CancelFlag& cancel)
{
    std::set<std::string> paths;
    // Index against HEAD, working tree against index, then untracked files that are not ignored. A
    // change that was staged and not touched since shows only in the first, an unstaged edit only
    // in the second. With renames off, a moved file appears under both its old and its new name.
    // diff names paths from the top of the worktree and ls-files from the current directory, so
    // `root` must be that top for the names to agree.
    for (const auto& arguments : std::array<std::vector<std::string>, 3>{{
             {"diff", "--cached", "--no-renames", "--name-only", "-z", "--"},
             {"diff", "--no-renames", "--name-only", "-z", "--"},
             {"ls-files", "--others", "--exclude-standard", "-z"},
         }}) {
        auto output = TRY(run_transfer_git(root, arguments, GIT_QUERY_TIMEOUT_SECONDS, cancel));
        for (auto& path : split_nul_separated(output))
            if (validate_git_relative_path(path))
                paths.insert(std::move(path));
    }
    return paths;
}

Result<std::vector<std::string>, WorktreeError> list_changed_paths_since(const fs::path& root, const std::string& base,
                                                                         const CancelFlag& cancel)
{
    // Without --cached the base is compared with the working tree, so the run's commits and its
    // staged and unstaged edits come out in one listing. Files that git does not track are missing
    // from it, hence the second call.
    auto tracked = TRY(run_transfer_git(root, {"diff", "--no-renames", "--name-only", "-z", base, "--", "."},
                                        GIT_QUERY_TIMEOUT_SECONDS, cancel));
    auto untracked = TRY(run_transfer_git(root, {"ls-files", "--others", "--exclude-standard", "-z"},
                                          GIT_QUERY_TIMEOUT_SECONDS, cancel));
    std::vector<std::string> paths;
    for (const auto* output : {&tracked, &untracked})
        for (auto& path : split_nul_separated(*output))
            if (!is_generated_artifact_path(path) && validate_git_relative_path(path))
                paths.push_back(std::move(path));
    return paths;
}

Result<PartitionedPaths, WorktreeError> partition_changed_paths(const fs::path& source_root,
                                                                const fs::path& target_root,
                                                                const std::set<std::string>& target_paths,
                                                                const std::vector<std::string>& paths)
{
    PartitionedPaths parts;
    // Say the run changed a, b and c, and the target has its own changes in b and c. Then a is
    // clean; if b has the same content on both sides it lands in neither list, as there is nothing
    // left to carry; c differs and is a conflict. Both lists keep the order of `paths`.
    for (const auto& path : paths) {
        if (!target_paths.contains(path)) {
            parts.clean.push_back(path);
            continue;
        }
        if (!TRY(same_worktree_content(source_root, target_root, path)))
            parts.conflicts.push_back(path);
    }
    return parts;
}

// Different sizes settle the answer without reading. Otherwise both files are read in step: 40000
// bytes take chunks of 16384, 16384 and 7232, and the short third read sets eof and ends the loop.
Result<bool, WorktreeError> same_file_content(const fs::path& a, const fs::path& b)
{
    std::error_code ec;
    auto size_a = fs::file_size(a, ec);
    if (ec)
        return tl::unexpected(io_error(ec));
    auto size_b = fs::file_size(b, ec);
    if (ec)
        return tl::unexpected(io_error(ec));
    if (size_a != size_b)
        return false;
    InputFileStream in_a(a);
    InputFileStream in_b(b);
    if (!in_a || !in_b)
        return tl::unexpected(io_error(std::make_error_code(std::errc::io_error)));
    std::array<char, COMPARE_CHUNK> chunk_a{};
    std::array<char, COMPARE_CHUNK> chunk_b{};
    while (true) {
        in_a.read(chunk_a.data(), chunk_a.size());
        in_b.read(chunk_b.data(), chunk_b.size());
        // Only bad() means a failed read; the short last read sets the fail and eof bits in the
        // normal course of things.
        if (in_a.bad() || in_b.bad())
            return tl::unexpected(io_error(std::make_error_code(std::errc::io_error)));
        auto count_a = in_a.gcount();
        auto count_b = in_b.gcount();
        if (count_a != count_b || !std::equal(chunk_a.begin(), chunk_a.begin() + count_a, chunk_b.begin()))
            return false;
        // A file of exactly 16384 bytes fills the first chunk without reaching eof, so the loop
        // ends on the next read with a count of 0. The check on the second stream catches a file
        // that grew after the sizes were taken.
        if (count_a == 0 || in_a.eof())
            return in_b.eof() || in_b.peek() == std::char_traits<char>::eof();
    }
}

Result<bool, WorktreeError> same_worktree_content(const fs::path& source_root, const fs::path& target_root,
                                                  std::string_view path)
{
    auto entry = TRY(read_entry_pair(source_root, target_root, path));
    bool source_exists = fs::exists(entry.source_status);
    bool target_exists = fs::exists(entry.target_status);
    if (!source_exists || !target_exists)
        return source_exists == target_exists;
    if (fs::is_regular_file(entry.source_status) && fs::is_regular_file(entry.target_status))
        return same_file_content(entry.source, entry.target);
    if (fs::is_symlink(entry.source_status) && fs::is_symlink(entry.target_status)) {
        std::error_code ec;
        auto link_a = fs::read_symlink(entry.source, ec);
        if (ec)
            return tl::unexpected(io_error(ec));
        auto link_b = fs::read_symlink(entry.target, ec);
        if (ec)
            return tl::unexpected(io_error(ec));
        return same_path(link_a, link_b);
    }
    // Left are entries of different kinds and pairs of folders. Folders count as different without
    // a look inside, so a folder path that the target lists as changed becomes a conflict.
    return false;
}

Result<void, WorktreeError> copy_dir_recursive(const fs::path& source, const fs::path& target)
{
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec)
        return tl::unexpected(io_error(ec));
    // A failure to open the folder or to advance stops the loop through `ec`, as the normal end
    // does, so only the check after the loop tells a full copy from a broken one.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
        auto status = it->symlink_status(ec);
        if (ec)
            return tl::unexpected(io_error(ec));
        auto destination = target / it->path().filename();
        if (fs::is_symlink(status))
            TRY(copy_link(it->path(), destination));
        else if (fs::is_directory(status))
            TRY(copy_dir_recursive(it->path(), destination));
        else
            TRY(copy_regular_file(it->path(), destination));
    }
    if (ec)
        return tl::unexpected(io_error(ec));
    return {};
}

Result<void, WorktreeError> sync_worktree_path(const fs::path& source_root, const fs::path& target_root,
                                               std::string_view path)
{
    auto entry = TRY(read_entry_pair(source_root, target_root, path));
    bool target_exists = fs::exists(entry.target_status);
    if (!fs::exists(entry.source_status)) {
        if (target_exists)
            TRY(remove_entry(entry.target));
        return {};
    }
    std::error_code ec;
    fs::create_directories(entry.target.parent_path(), ec);
    if (ec)
        return tl::unexpected(io_error(ec));
    // The old entry goes first because the copies cannot replace every kind: a link cannot be
    // created over an existing entry, a file cannot be copied onto a folder, and copying onto a
    // link would write to the file it points to.
    if (target_exists)
        TRY(remove_entry(entry.target));
    // A link travels as the link itself: following it could copy a file from
    // outside the run's worktree into the user's workspace.
    if (fs::is_symlink(entry.source_status))
        return copy_link(entry.source, entry.target);
    if (fs::is_directory(entry.source_status))
        return copy_dir_recursive(entry.source, entry.target);
    return copy_regular_file(entry.source, entry.target);
}

namespace {

// The binary patch of `paths` against the base, from the source's index, as
// one or more files in a private temporary folder.
Result<PatchFiles, WorktreeError> write_patch(const WorktreeChangeSource& source, const std::vector<std::string>& paths,
                                              const CancelFlag& cancel)
{
    auto folder = create_temporary_git_index("quillmarrow-apply");
    if (!folder)
        return tl::unexpected(io_error(std::make_error_code(std::errc::io_error)));
    PatchFiles patch{std::move(*folder), {}};
    // Leaves `files` empty, which the caller sees as a total size of 0 and takes as nothing to
    // apply.
    if (paths.empty())
        return patch;
    std::size_t index = 0;
    for (auto& group : literal_pathspec_groups(paths)) {
        auto file = (patch.folder.directory() / ("patch-" + std::to_string(index++))).string();
        // Renames stay off so that a rename split between clean and
        // conflicting paths cannot produce a patch that names both; prefixes
        // and filters are fixed so that the user's diff settings cannot
        // change the patch.
        std::vector<std::string> arguments{
            "diff",       "--cached",        "--binary",        "--no-renames",     "--no-ext-diff",    "--no-textconv",
            "--no-color", "--src-prefix=a/", "--dst-prefix=b/", "--output=" + file, source.base_commit, "--"};
        arguments.insert(arguments.end(), group.begin(), group.end());
        // Reads the index, so the source's changes must have been staged before. git writes the
        // patch itself, one file per group: patch-0, patch-1 and so on.
        TRY(run_transfer_git(source.worktree_path, arguments, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
        patch.files.push_back(std::move(file));
    }
    return patch;
}

Result<void, WorktreeError> take_run_versions(const WorktreeChangeSource& source, const fs::path& target_root,
                                              const std::vector<std::string>& conflicts, const CancelFlag& cancel)
{
    if (conflicts.empty())
        return {};
    for (const auto& path : conflicts)
        TRY(sync_worktree_path(source.worktree_path, target_root, path));
    // -A also stages the deletion of a path that the run removed, which sync_worktree_path has
    // just taken from the target's disk.
    return run_for_path_groups(target_root, {"add", "-A", "--"}, conflicts, GIT_CHANGE_TIMEOUT_SECONDS, cancel);
}

Result<ApplyOutcome, WorktreeError> transfer_worktree_paths(const PartitionedPaths& parts,
                                                            const WorktreeChangeSource& source,
                                                            const CancelFlag& cancel, ConflictStrategy strategy,
                                                            const fs::path& target_root)
{
    auto patch = TRY(write_patch(source, parts.clean, cancel));
    std::uintmax_t size = 0;
    for (const auto& file : patch.files) {
        std::error_code ec;
        size += fs::file_size(file, ec);
        if (ec)
            return tl::unexpected(io_error(ec));
    }
    // git apply rejects empty input as an invalid patch, so it is run only when there are bytes to
    // apply.
    if (size > 0) {
        // --check writes nothing, so a patch that does not fit leaves the target as it was, and
        // the clean paths are then reported as the conflicts.
        std::vector<std::string> check{"apply", "--check", "--whitespace=nowarn"};
        check.insert(check.end(), patch.files.begin(), patch.files.end());
        if (!run_transfer_git(target_root, check, GIT_CHANGE_TIMEOUT_SECONDS, cancel))
            return ApplyOutcome{parts.clean, "conflicts"};
        // Without --index only the working tree changes, so these paths arrive unstaged, unlike
        // those from take_run_versions. The whitespace option overrides a user setting that could
        // rewrite lines while applying.
        std::vector<std::string> apply{"apply", "--whitespace=nowarn"};
        apply.insert(apply.end(), patch.files.begin(), patch.files.end());
        TRY(run_transfer_git(target_root, apply, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
        if (strategy == ConflictStrategy::use_run)
            TRY(take_run_versions(source, target_root, parts.conflicts, cancel));
        return ApplyOutcome{parts.conflicts, "applied"};
    }
    if (strategy == ConflictStrategy::use_run) {
        TRY(take_run_versions(source, target_root, parts.conflicts, cancel));
        return ApplyOutcome{parts.conflicts, "applied"};
    }
    return ApplyOutcome{parts.conflicts, parts.conflicts.empty() ? "empty" : "applied"};
}

}  // namespace

Result<ApplyOutcome, WorktreeError> apply_worktree_changes(const WorktreeChangeSource& source,
                                                           const fs::path& target_root, ConflictStrategy strategy,
                                                           const CancelFlag& cancel,
                                                           const std::optional<std::vector<std::string>>& selection)
{
    // A source with either mark set is refused. The base commit must not be empty, since it is
    // handed to git as the revision to compare with.
    if (source.applied_at || source.cleaned_at || source.base_commit.empty())
        return tl::unexpected(invalid_input());
    auto target_paths = TRY(list_uncommitted_paths(target_root, cancel));
    auto run_paths = TRY(list_changed_paths_since(source.worktree_path, source.base_commit, cancel));
    // git's listings reach us as UTF-8 with invalid bytes replaced; such a
    // name no longer names the file, and its change would silently stay
    // behind. Refuse the transfer before anything changes instead.
    for (const auto& path : run_paths)
        if (path.find(REPLACEMENT_CHARACTER) != std::string::npos) {
            qm::log::warnf("transfer refused: a changed path is not valid UTF-8");
            return tl::unexpected(invalid_input());
        }
    sort_unique(run_paths);
    run_paths = TRY(select_paths(run_paths, selection));
    // This first pass only reads, so an abort leaves both worktrees and their indexes unchanged.
    auto first = TRY(partition_changed_paths(source.worktree_path, target_root, target_paths, run_paths));
    if (strategy == ConflictStrategy::abort && !first.conflicts.empty())
        return ApplyOutcome{first.conflicts, "conflicts"};

    // Changes the source's index, not its files. Untracked files and deletions now stand there
    // beside the edits, so one `diff --cached` covers them all. The whole worktree is staged, even
    // when only some paths were selected.
    TRY(run_transfer_git(source.worktree_path, {"add", "-A"}, GIT_CHANGE_TIMEOUT_SECONDS, cancel));
    auto staged = TRY(
        run_transfer_git(source.worktree_path,
                         {"diff", "--cached", "--no-renames", "--name-only", "-z", source.base_commit, "--", "."},
                         GIT_QUERY_TIMEOUT_SECONDS, cancel));
    std::vector<std::string> staged_paths;
    for (auto& path : split_nul_separated(staged))
        if (!is_generated_artifact_path(path) && validate_git_relative_path(path))
            staged_paths.push_back(std::move(path));
    sort_unique(staged_paths);
    // The selection is checked again against the staged listing, so a selected path that is no
    // longer listed ends in invalid_input here, before the target is touched.
    staged_paths = TRY(select_paths(staged_paths, selection));
    // Repeated because the staged listing decides what the patch may name; the target's own paths
    // are still those read at the start.
    auto second = TRY(partition_changed_paths(source.worktree_path, target_root, target_paths, staged_paths));
    return transfer_worktree_paths(second, source, cancel, strategy, target_root);
}

}  // namespace qm
