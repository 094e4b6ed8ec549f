/*
 * Turns the path text of a request into an open folder descriptor and a name inside it. After the
 * text checks, `Walk` takes components from a queue and keeps a stack of open folders with the
 * root at the bottom; a link puts its target's components back into the queue or restarts the walk
 * at the root. The walk ends when the queue is empty, and its top folder and last name move into
 * the `ResolvedWorkspacePath`, whose later lookups go through that descriptor. The root must
 * already come from `canonical_workspace_root`, because real paths are compared with it.
 */
#include "workspace_files/workspace_paths.h"

#include "common/folders.h"
#include "workspace_files/file_errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <optional>
#include <vector>

namespace qm {

namespace {

// Counted in bytes on the whole text before outer slashes are trimmed; exactly 4096 still passes.
constexpr std::size_t PATH_TEXT_LIMIT = 4096;
// As many links as the kernel follows in one lookup.
constexpr int LINK_LIMIT = 40;

Result<std::filesystem::path, int> real_path(const std::string& path)
{
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return tl::unexpected(errno);
    return std::filesystem::path(resolved);
}

// Empty pieces and "." are dropped, while ".." is kept for the walk to handle: "a//./b/" gives
// "a", "b". With `front` the pieces go ahead of what is left, in their own order, so a link target
// "x/y" met before "c" gives "x", "y", "c".
void push_components(std::deque<std::string>& pending, std::string_view text, bool front)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = std::min(text.find('/', start), text.size());
        auto piece = text.substr(start, end - start);
        if (!piece.empty() && piece != ".")
            pieces.emplace_back(piece);
        start = end + 1;
    }
    if (front)
        pending.insert(pending.begin(), pieces.begin(), pieces.end());
    else
        pending.insert(pending.end(), pieces.begin(), pieces.end());
}

// Each piece gets a leading slash, so the result can be appended directly to a folder's text; an
// empty queue gives an empty string.
std::string join_pending(const std::deque<std::string>& pending)
{
    std::string text;
    for (const auto& piece : pending) {
        text += '/';
        text += piece;
    }
    return text;
}

// One walk beneath the root. Folders on the stack are real folders (never
// links), so their names joined give the canonical path.
class Walk {
public:
    Walk(const std::filesystem::path& root, UniqueFd root_fd) : root_(root)
    {
        stack_.push_back({std::move(root_fd), {}});
    }

    // Success leaves one of two states: `final_name_` holds a last component that is not a link,
    // or it is unset and the top folder of the stack is the target itself, as after a link to ".."
    // or to the root.
    Result<void, WorkspaceFileError> run(std::deque<std::string> pending)
    {
        while (!pending.empty()) {
            auto name = std::move(pending.front());
            pending.pop_front();
            if (name == "..") {
                // With root /w and "../w/a" pending, the text becomes "/w/../w/a"; it resolves to
                // /w/a, and the walk restarts at the root with "a".
                if (stack_.size() == 1) {
                    // Above the root: only a path that comes back in may go on.
                    pending.push_front("..");
                    pending = TRY(reenter(current_text() + join_pending(pending)));
                    continue;
                }
                // Going up returns to the parent descriptor already held. Opening ".." instead
                // could land elsewhere if the folder had been moved meanwhile.
                stack_.pop_back();
                continue;
            }
            // `c_str()` would end at the NUL, so the system would look up a shorter name than the
            // one requested.
            if (name.find('\0') != std::string::npos)
                return tl::unexpected(WORKSPACE_FILE_IO);
            struct stat info {};
            if (::fstatat(current(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
                return tl::unexpected(workspace_io_error(errno));
            if (S_ISLNK(info.st_mode)) {
                // The count is shared with `reenter`, so an absolute link costs two: one here and
                // one there.
                if (++links_ > LINK_LIMIT)
                    return tl::unexpected(workspace_io_error(ELOOP));
                auto target = TRY(read_link(name));
                if (!target.empty() && target.front() == '/') {
                    // The rest of the queue is resolved together with the target, since `reenter`
                    // replaces the whole queue.
                    pending = TRY(reenter(target + join_pending(pending)));
                } else {
                    push_components(pending, target, true);
                }
                continue;
            }
            // The last component is left unopened, so it may be of any file type; whoever uses the
            // result chooses the open flags.
            if (pending.empty()) {
                final_name_ = std::move(name);
                return {};
            }
            if (!S_ISDIR(info.st_mode))
                return tl::unexpected(workspace_io_error(ENOTDIR));
            // O_NOFOLLOW makes this fail if the folder was exchanged for a link after the check
            // above. O_PATH needs no read permission on the folder, as it serves only for lookups
            // beneath it.
            int fd = ::openat(current(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                return tl::unexpected(workspace_io_error(errno));
            stack_.push_back({UniqueFd(fd), std::move(name)});
        }
        return {};
    }

    // The folder holding the target and the target's name; the root and "."
    // when the walk ended on the root itself.
    std::pair<UniqueFd, std::string> take_target()
    {
        if (final_name_) {
            auto folder = std::move(stack_.back().fd);
            return {std::move(folder), std::move(*final_name_)};
        }
        if (stack_.size() == 1)
            return {std::move(stack_.back().fd), "."};
        // The target is an open folder here, so it is taken off the stack and its parent becomes
        // the holding folder.
        auto name = stack_.back().name;
        stack_.pop_back();
        return {std::move(stack_.back().fd), std::move(name)};
    }

    // Must be called before `take_target`, which moves the name out and may shorten the stack.
    std::filesystem::path target_path() const
    {
        auto path = root_;
        for (std::size_t i = 1; i < stack_.size(); ++i)
            path /= stack_[i].name;
        if (final_name_)
            path /= *final_name_;
        return path;
    }

private:
    struct Folder {
        UniqueFd fd;
        std::string name;
    };

    int current() const { return stack_.back().fd.get(); }

    std::string current_text() const
    {
        std::string text = root_.string();
        for (std::size_t i = 1; i < stack_.size(); ++i)
            text += "/" + stack_[i].name;
        return text;
    }

    Result<std::string, WorkspaceFileError> read_link(const std::string& name) const
    {
        std::string target(PATH_MAX, '\0');
        auto length = ::readlinkat(current(), name.c_str(), target.data(), target.size());
        if (length < 0)
            return tl::unexpected(workspace_io_error(errno));
        // `readlinkat` writes no terminating NUL, so the returned length alone marks the end of
        // the target.
        target.resize(static_cast<std::size_t>(length));
        return target;
    }

    // A link that leaves the walk's folders by its text (an absolute target,
    // or ".." above the root) may still name a place inside the root through
    // other links. The system resolves that text once; when the result lies
    // inside, the walk starts again at the root with it, checking every
    // component as before. Anything else is an escape.
    Result<std::deque<std::string>, WorkspaceFileError> reenter(const std::string& text)
    {
        if (++links_ > LINK_LIMIT)
            return tl::unexpected(workspace_io_error(ELOOP));
        auto real = real_path(text);
        if (!real)
            return tl::unexpected(workspace_io_error(real.error()));
        if (!path_is_within(*real, root_))
            return tl::unexpected(WORKSPACE_PATH_ESCAPE);
        // Only the root's descriptor stays, because the new components are relative to the root.
        // If the text resolved to the root itself, the relative path is ".", which
        // `push_components` drops, and the walk ends there.
        stack_.resize(1);
        std::deque<std::string> pending;
        push_components(pending, real->lexically_relative(root_).string(), false);
        return pending;
    }

    std::filesystem::path root_;
    std::vector<Folder> stack_;
    std::optional<std::string> final_name_;
    int links_ = 0;
};

}  // namespace

WorkspaceFileError workspace_io_error(int error_number)
{
    return error_number == ENOENT ? FILE_NOT_FOUND : WORKSPACE_FILE_IO;
}

Result<std::filesystem::path, WorkspaceFileError> canonical_workspace_root(const std::filesystem::path& folder)
{
    auto root = real_path(folder.string());
    if (!root)
        return tl::unexpected(workspace_io_error(root.error()));
    struct stat info {};
    if (::stat(root->c_str(), &info) != 0)
        return tl::unexpected(workspace_io_error(errno));
    if (!S_ISDIR(info.st_mode))
        return tl::unexpected(INVALID_WORKSPACE_PATH);
    return *root;
}

Result<UniqueFd, int> ResolvedWorkspacePath::open(int flags) const
{
    // No mode argument is passed, so `flags` must not contain O_CREAT or O_TMPFILE.
    int fd = ::openat(folder_.get(), name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return tl::unexpected(errno);
    return UniqueFd(fd);
}

Result<struct ::stat, int> ResolvedWorkspacePath::stat() const
{
    struct stat info {};
    if (::fstatat(folder_.get(), name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return tl::unexpected(errno);
    return info;
}

Result<ResolvedWorkspacePath, WorkspaceFileError> resolve_workspace_file_path(const std::filesystem::path& root,
                                                                              std::string_view text, bool allow_empty)
{
    std::string path(text);
    // Done before the checks, so that "a\..\b" is refused just like "a/../b".
    std::replace(path.begin(), path.end(), '\\', '/');
    if ((path.empty() && !allow_empty) || path.size() > PATH_TEXT_LIMIT || path.starts_with('/'))
        return tl::unexpected(INVALID_WORKSPACE_PATH);
    for (std::size_t start = 0; start <= path.size();) {
        auto end = std::min(path.find('/', start), path.size());
        // Whole pieces are compared: "a/../b" is refused, but "a..b" is an ordinary name.
        if (path.compare(start, end - start, "..") == 0)
            return tl::unexpected(INVALID_WORKSPACE_PATH);
        start = end + 1;
    }
    if (path.size() >= 2 && path[1] == ':')
        return tl::unexpected(INVALID_WORKSPACE_PATH);
    auto first = path.find_first_not_of('/');
    auto last = path.find_last_not_of('/');
    auto relative = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);

    int root_fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0)
        return tl::unexpected(workspace_io_error(errno));
    Walk walk(root, UniqueFd(root_fd));
    std::deque<std::string> pending;
    push_components(pending, relative, false);
    TRY(walk.run(std::move(pending)));

    ResolvedWorkspacePath resolved;
    // The path is built while the walk still owns its folders and name; `take_target` below
    // empties them.
    resolved.absolute_path = walk.target_path();
    resolved.relative_path = std::move(relative);
    auto [folder, name] = walk.take_target();
    resolved.folder_ = std::move(folder);
    resolved.name_ = std::move(name);
    return resolved;
}

}  // namespace qm
