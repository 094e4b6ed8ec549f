/*
 * Checks a thread's folders and git files against where they must be, creates its private runtime
 * folders, and answers with resolved paths or a failure text. Text checks come first; then links
 * are resolved and the result is compared with the expected parent, because a path can look right
 * and still lead elsewhere through a link. make_private_directory() and private_child() do this
 * for folders that are created, read_small_text() and resolve_git_reference() for what the git
 * files name. No state is kept between calls.
 */
#include "thread_runtimes/runtime_environment.h"

#include "agents/agent_facts.h"
#include "common/ascii.h"
#include "common/folders.h"
#include "common/own_executable.h"
#include "common/small_file.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace qm {

namespace fs = std::filesystem;

namespace {

using Failure = tl::unexpected<std::string>;

bool is_link(const fs::path& path)
{
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(path, error));
}

}  // namespace

Result<void, std::string> make_private_directory(const fs::path& path)
{
    if (!is_safe_path_text(path.string()))
        return Failure("unsafe path " + path.string());
    if (is_link(path))
        return Failure("symbolic link at " + path.string());
    // An existing entry is accepted here whatever it is; the lstat() below, which does not follow
    // links, then refuses a file or a link.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return Failure("cannot create " + path.string() + ": " +
                       std::error_code(errno, std::system_category()).message());
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Failure("not a directory: " + path.string());
    // The mask includes the set-id and sticky bits, so 01700 is corrected as well as 0755. This
    // also repairs a fresh folder when the umask took owner bits away from the 0700 given to
    // mkdir().
    if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
        return Failure("cannot make private: " + path.string());
    return {};
}

namespace {

// `parent` / `name` as a private directory whose canonical form is still
// directly inside `parent`.
Result<fs::path, std::string> private_child(const fs::path& parent, std::string_view name)
{
    fs::path path = parent / std::string(name);
    TRY(make_private_directory(path));
    auto resolved = canonical_path(path);
    // Requires `parent` to be canonical already: the resolved path's parent is compared with it as
    // is, so a link higher up makes this fail.
    if (!resolved || resolved->parent_path() != parent || resolved->filename() != std::string(name))
        return Failure("directory escapes its parent: " + path.string());
    return *resolved;
}

// Dots are refused along with everything else outside this set, so no segment can be ".." when the
// branch name is later joined to the refs folder.
bool is_branch_segment(std::string_view segment)
{
    return !segment.empty() && std::all_of(segment.begin(), segment.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// A small text file (not followed through a link, never waiting on a FIFO):
// at most 4,096 bytes without NUL, trimmed.
Result<std::string, std::string> read_small_text(const fs::path& path)
{
    auto text = read_small_file(path, 4096);
    if (!text)
        return Failure("cannot read " + path.string() + ": " + text.error().message());
    if (text->find('\0') != std::string::npos)
        return Failure("NUL in " + path.string());
    return std::string(trim(*text));
}

// A reference read from a git file, relative to the folder holding it.
Result<fs::path, std::string> resolve_git_reference(std::string_view reference, const fs::path& base)
{
    if (reference.empty() || has_nul_or_line_break(reference))
        return Failure("invalid git reference");
    fs::path path(std::string{reference});
    // Git writes `commondir` relative to the git folder: "../.." read in /r/.git/worktrees/x
    // becomes /r/.git.
    if (path.is_relative())
        path = base / path;
    auto resolved = canonical_path(path);
    if (!resolved || !is_safe_path_text(resolved->string()))
        return Failure("unresolvable git reference " + std::string(reference));
    return *resolved;
}

constexpr std::array<std::string_view, 12> CACHE_FOLDERS = {
    "tmp",        "npm-cache",   "pnpm-cache", "pnpm-store", "bun-install-cache", "bun-transpiler-cache",
    "yarn-cache", "yarn-global", "corepack",   "uv-cache",   "pip-cache",         "xdg-cache",
};

// Each folder named here must also stand in CACHE_FOLDERS, which decides what is created;
// otherwise the variable would point to a folder that nothing here makes. Three variables share
// tmp, hence fourteen entries for twelve folders.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> CACHE_VARIABLES = {{
    {"TEMP", "tmp"},
    {"TMP", "tmp"},
    {"TMPDIR", "tmp"},
    {"NPM_CONFIG_CACHE", "npm-cache"},
    {"COREPACK_HOME", "corepack"},
    {"BUN_INSTALL_CACHE_DIR", "bun-install-cache"},
    {"BUN_RUNTIME_TRANSPILER_CACHE_PATH", "bun-transpiler-cache"},
    {"YARN_CACHE_FOLDER", "yarn-cache"},
    {"YARN_GLOBAL_FOLDER", "yarn-global"},
    {"UV_CACHE_DIR", "uv-cache"},
    {"PIP_CACHE_DIR", "pip-cache"},
    {"XDG_CACHE_HOME", "xdg-cache"},
    {"pnpm_config_store_dir", "pnpm-store"},
    {"pnpm_config_cache_dir", "pnpm-cache"},
}};

}  // namespace

std::string browser_bridge_unavailable_text()
{
    constexpr std::string_view UNAVAILABLE = "The browser bridge is unavailable for this thread";
    if (own_executable())
        return std::string(UNAVAILABLE) + ".";
    return std::string(UNAVAILABLE) + ": " + OWN_EXECUTABLE_UNAVAILABLE + ".";
}

bool is_safe_path_text(std::string_view text)
{
    // The empty test must precede front(). Only the text is judged: "/a/../b" passes, so where a
    // path leads has to be checked separately.
    return !text.empty() && text.size() <= 4096 && text.front() == '/' && is_valid_utf8(text) &&
           !has_nul_or_line_break(text);
}

std::optional<fs::path> resolve_existing_directory(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(fs::path(std::string(path)), error))
        return std::nullopt;
    return canonical_path(fs::path(std::string(path)));
}

bool is_directly_executable(const fs::path& path)
{
    static constexpr std::array<std::string_view, 12> SCRIPT_TYPES = {"bat", "cmd", "com",  "lnk",  "ps1", "zsh",
                                                                      "vbs", "wsf", "bash", "fish", "js",  "sh"};
    std::string extension = path.extension().string();
    if (!extension.empty()) {
        std::string lowered = ascii_lower(std::string_view(extension).substr(1));
        if (std::find(SCRIPT_TYPES.begin(), SCRIPT_TYPES.end(), lowered) != SCRIPT_TYPES.end())
            return false;
    }
    struct stat info {};
    // stat() follows links, and any one of the three execute bits is enough; whether this user
    // holds it is not tested.
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

bool is_thread_agent_directory_name(std::string_view name)
{
    auto agent = agent_kind_from_id(name);
    return agent && agent_facts(*agent).thread.accepted;
}

// Can be called again for the same thread, since existing folders are accepted. Folders created
// before a later step fails are left in place.
Result<ThreadRuntimeEnvironment, std::string> prepare_thread_runtime_environment(const fs::path& data_directory,
                                                                                 std::string_view workspace_id,
                                                                                 std::string_view thread_id,
                                                                                 std::string_view agent_directory,
                                                                                 const fs::path& worktree)
{
    if (!is_safe_path_text(data_directory.string()))
        return Failure("unsafe data directory");
    auto uuid = parse_uuid(thread_id);
    if (!uuid || uuid->version() != 4 || !uuid->is_standard_variant())
        return Failure("thread id is not a version-4 UUID");
    auto data = canonical_path(data_directory);
    if (!data)
        return Failure("data directory missing");
    fs::path worktrees_path = *data / "worktrees";
    TRY(make_private_directory(worktrees_path));
    auto worktrees = canonical_path(worktrees_path);
    if (!worktrees || worktrees->parent_path() != *data || worktrees->filename() != "worktrees")
        return Failure("worktrees folder escapes the data directory");

    if (!is_safe_path_text(worktree.string()))
        return Failure("unsafe worktree path");
    fs::path relative = worktree.lexically_relative(*worktrees);
    std::vector<std::string> parts;
    for (const auto& part : relative)
        parts.push_back(part.string());
    // With the worktrees folder at /d/worktrees, the path /d/worktrees/w/t/a gives the parts w, t
    // and a. A trailing slash adds an empty fourth part and is refused. The count is tested first
    // because the indexes need three parts.
    if (parts.size() != 3 || parts[0] != workspace_id || parts[1] != thread_id || parts[2] != agent_directory)
        return Failure("worktree is not the thread's own");
    if (!is_thread_agent_directory_name(agent_directory))
        return Failure("unknown agent directory");

    fs::path thread_folder = worktree.parent_path();
    // This also requires the thread folder to exist and to be canonical, so a workspace or thread
    // folder that is a link is refused here.
    fs::path runtime = TRY(private_child(thread_folder, "runtime"));
    ThreadRuntimeEnvironment result;
    result.runtime_directory = runtime;
    for (auto name : CACHE_FOLDERS)
        TRY(private_child(runtime, name));
    for (const auto& [variable, folder] : CACHE_VARIABLES)
        result.environment.emplace_back(std::string(variable), (runtime / std::string(folder)).string());
    return result;
}

// Follows git's own files from the worktree to the repository: .git names the worktree's git
// folder, commondir names the shared one, and the first must lie directly in the worktrees folder
// of the second. The result lists the worktree's git folder first, then objects, refs and logs.
Result<std::vector<fs::path>, std::string> check_thread_git_metadata(std::string_view branch_name,
                                                                     const fs::path& worktree)
{
    // The prefix alone is 12 characters; a name of just that length passes here and fails below on
    // its empty last segment.
    if (branch_name.size() < 12 || branch_name.size() > 240 || !branch_name.starts_with("quillmarrow/"))
        return Failure("branch name outside the thread namespace");
    std::size_t start = 0;
    while (true) {
        auto slash = branch_name.find('/', start);
        if (!is_branch_segment(branch_name.substr(start, slash - start)))
            return Failure("invalid branch segment");
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    std::string dot_git = TRY(read_small_text(worktree / ".git"));
    if (!dot_git.starts_with("gitdir:"))
        return Failure(".git does not name a git directory");
    fs::path git_dir = TRY(resolve_git_reference(trim(std::string_view(dot_git).substr(7)), worktree));
    std::string common_text = TRY(read_small_text(git_dir / "commondir"));
    fs::path common = TRY(resolve_git_reference(common_text, git_dir));
    auto common_worktrees = canonical_path(common / "worktrees");
    if (!common_worktrees || git_dir.parent_path() != *common_worktrees)
        return Failure("git directory outside the repository's worktrees");
    std::string head = TRY(read_small_text(git_dir / "HEAD"));
    // A detached HEAD holds a commit id in place of a ref and so fails too.
    if (head != "ref: refs/heads/" + std::string(branch_name))
        return Failure("HEAD is not on the thread's branch");
    // The required prefix guarantees a slash. For quillmarrow/w/t this is quillmarrow/w: git
    // replaces a ref through a lock file beside it, so the folder must be writable, not just the
    // ref's file.
    std::string branch_parent(branch_name.substr(0, branch_name.rfind('/')));
    std::vector<fs::path> roots{git_dir};
    for (const fs::path& candidate : {common / "objects", common / "refs" / "heads" / branch_parent,
                                      common / "logs" / "refs" / "heads" / branch_parent}) {
        auto resolved = canonical_path(candidate);
        if (!resolved || !is_safe_path_text(resolved->string()) || !path_is_within(*resolved, common))
            return Failure("git folder missing or outside the repository: " + candidate.string());
        roots.push_back(*resolved);
    }
    return roots;
}

}  // namespace qm
