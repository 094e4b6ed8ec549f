/*
 * Creates a git worktree on a new branch in a folder confined to a given root, and holds related
 * path and text helpers. add_git_worktree reduces the requested path to its part below the root,
 * has resolve_path_under_root check it against the disk, makes the parent folders, writes a
 * pending mark and then runs git. That order matters: the mark must exist before git changes
 * anything. normalize_path_lexically compares names alone, so it does not notice symbolic links.
 */
#include "git/worktree.h"

#include "common/folders.h"
#include "common/text_characters.h"
#include "git/git.h"
#include "git/pending_worktrees.h"

#include <algorithm>

namespace qm {

namespace {

namespace fs = std::filesystem;

// A default WorktreeError already has the kind invalid_input.
WorktreeError refused() { return WorktreeError{}; }

WorktreeError io_failure(std::error_code error)
{
    WorktreeError e;
    e.kind = WorktreeError::Kind::io;
    e.error = error;
    return e;
}

}  // namespace

Result<fs::path, WorktreeError> resolve_path_under_root(const fs::path& root, const fs::path& relative)
{
    if (relative.is_absolute())
        return tl::unexpected(refused());
    // Whole pieces are compared: "a..b" passes, while "a/../b" is refused although it would stay
    // inside.
    if (std::any_of(relative.begin(), relative.end(), [](const fs::path& piece) { return piece == ".."; }))
        return tl::unexpected(refused());
    std::error_code ec;
    auto canonical_root = fs::canonical(root, ec);
    if (ec)
        return tl::unexpected(refused());
    auto built = canonical_root;
    for (const auto& piece : relative) {
        if (piece.empty())
            continue;
        built /= piece;
        // The target normally does not exist yet, so a missing piece ends the walk; canonical
        // would report an error for it.
        if (!fs::exists(built, ec))
            break;
        // If "a" is a link to /etc, the path becomes /etc here and fails the test below.
        built = fs::canonical(built, ec);
        if (ec || !path_is_within(built, canonical_root))
            return tl::unexpected(refused());
    }
    // The result keeps the root as the caller spelled it, not its canonical form.
    return relative.empty() ? root : root / relative;
}

Result<WorktreeInfo, WorktreeError> add_git_worktree(const fs::path& repository, const fs::path& worktree_root,
                                                     const WorktreeSpec& spec, const std::string& base,
                                                     const CancelFlag& cancel)
{
    std::error_code ec;
    fs::create_directories(worktree_root, ec);
    if (ec)
        return tl::unexpected(io_failure(ec));
    auto below = path_below(spec.path, worktree_root);
    if (!below)
        return tl::unexpected(refused());
    auto resolved = TRY(resolve_path_under_root(worktree_root, *below));
    if (fs::exists(resolved, ec))
        return tl::unexpected(refused());
    if (!spec.branch.starts_with(WORKTREE_BRANCH_PREFIX))
        return tl::unexpected(refused());

    auto parent = resolved.parent_path();
    if (!parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec)
            return tl::unexpected(io_failure(ec));
        // Folders that were missing during the first walk exist now, so the parent is checked
        // again with links resolved on both sides.
        auto canonical_root = fs::canonical(worktree_root, ec);
        if (ec)
            return tl::unexpected(refused());
        auto canonical_parent = fs::canonical(parent, ec);
        if (ec || !path_is_within(canonical_parent, canonical_root))
            return tl::unexpected(refused());
    }

    // Marked before git starts: when the application is killed before the
    // owner of the worktree is stored, the next start removes it and its
    // branch. The mark stays either way; that start drops it once the store
    // holds the folder.
    auto marked = mark_pending_worktree(worktree_root.parent_path(),
                                        {repository.string(), resolved.string(), spec.branch});
    if (!marked)
        return tl::unexpected(io_failure(std::make_error_code(std::errc::io_error)));
    // Otherwise the destructor would delete the mark on return, before the caller can store the
    // owner.
    marked->keep();

    auto added = run_git_command(repository, {"worktree", "add", "-b", spec.branch, resolved.string(), base},
                                 GIT_CHANGE_TIMEOUT_SECONDS, cancel);
    if (!added) {
        WorktreeError error;
        error.kind = WorktreeError::Kind::process;
        error.failure = std::move(added.error());
        return tl::unexpected(std::move(error));
    }
    return WorktreeInfo{base, spec.branch, resolved};
}

Result<fs::path, WorktreeError> normalize_path_lexically(const fs::path& base, const fs::path& relative)
{
    if (relative.is_absolute())
        return tl::unexpected(refused());
    auto normal_base = base.lexically_normal();
    // With base /a/b, "x/../y" gives /a/b/y and is accepted; "../c" gives /a/c and is refused.
    auto joined = (normal_base / relative).lexically_normal();
    if (!path_below(joined, normal_base))
        return tl::unexpected(refused());
    return joined;
}

std::optional<std::string> short_id_suffix(const std::optional<std::string>& id)
{
    if (!id)
        return std::nullopt;
    // "0123456789" becomes "-01234567"; a shorter id is used whole.
    return "-" + byte_prefix_checked(*id, 8);
}

std::string byte_prefix_checked(std::string_view text, std::size_t count)
{
    return std::string(utf8_prefix(text, count));
}

}  // namespace qm
