/*
 * Opens, lists and reads files under an agent's folder, working from directory descriptors rather
 * than from checked path strings. open_agent_file is the common entry: it checks the spelling of
 * the path, lets the kernel resolve it beneath the folder, and accepts the result only if the open
 * descriptor is a regular file. resolve_agent_file and read_agent_file build on that descriptor,
 * while list_agent_files walks the tree separately and leaves links out. Errors are mostly
 * returned as sentences for the user.
 */
#include "personal_agents/agent_files.h"

#include "common/ascii.h"
#include "common/base64.h"
#include "common/descriptor_read.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

namespace fs = std::filesystem;

namespace {

const std::string CHOOSE_INSIDE = "Choose a file inside this agent's files folder.";
const std::string OUTSIDE = "The file is outside this agent's folder.";

// Plain names only: no absolute path, no leading "." and no "..".
bool is_plain_relative(std::string_view path)
{
    if (path.empty() || path.front() == '/')
        return false;
    // The length 3 is given explicitly because the set contains a NUL, which would otherwise end
    // the literal early. A NUL in the path would also cut it short at c_str() later.
    if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
        return false;
    bool first = true;
    while (!path.empty()) {
        auto end = path.find('/');
        auto component = path.substr(0, end);
        path = end == std::string_view::npos ? std::string_view() : path.substr(end + 1);
        // Repeated and trailing slashes give empty components, which are harmless: `a//b` and `a/`
        // both pass.
        if (component.empty())
            continue;
        // A dot counts only at the start, so `./a` is refused and `a/./b` is accepted.
        if (component == ".." || (component == "." && first))
            return false;
        first = false;
    }
    return true;
}

}  // namespace

Result<UniqueFd, std::string> open_agent_file(const fs::path& files_folder, std::string_view relative)
{
    if (!is_plain_relative(relative))
        return tl::unexpected(CHOOSE_INSIDE);
    UniqueFd folder(::open(files_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return tl::unexpected(std::string("The agent folder is unavailable."));
    open_how how{};
    // Non-blocking, so that a FIFO planted in the folder cannot hold the
    // caller; it is refused below as not a regular file.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // RESOLVE_BENEATH makes the kernel fail the open if any step, link or `..` leaves the folder;
    // the other flag refuses the special links found under /proc.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    auto open_beneath = [&](const std::string& path) {
        int fd = -1;
        do {
            // openat2 may report EAGAIN when a rename elsewhere keeps it from being sure that a
            // `..` step stayed inside, so that is retried like an interrupted call.
            fd = static_cast<int>(::syscall(SYS_openat2, folder.get(), path.c_str(), &how, sizeof how));
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        return fd;
    };
    int fd = open_beneath(std::string(relative));
    // EXDEV means the path would leave the folder, and ELOOP that a refused or endless link was
    // met. Other errors fall through to the missing-file reply.
    if (fd < 0 && (errno == EXDEV || errno == ELOOP)) {
        // An absolute link is refused beneath the folder even when it points
        // inside; such a target is opened again by its path inside the
        // folder, now without following any link, so a link swapped in
        // meanwhile cannot lead out.
        std::error_code error;
        auto base = fs::canonical(files_folder, error);
        auto target = error ? fs::path() : fs::canonical(files_folder / std::string(relative), error);
        // With base `/d/files`, the target `/d/files/x/y` gives `x/y`, while `/d/other` gives
        // `../other` and is refused by its first component.
        auto inside = error ? fs::path() : target.lexically_relative(base);
        if (error || inside.empty() || *inside.begin() == ".." || inside.is_absolute())
            return tl::unexpected(OUTSIDE);
        // The lambda holds `how` by reference, so this change applies to the next call.
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        fd = open_beneath(inside.string());
        if (fd < 0)
            return tl::unexpected(OUTSIDE);
    }
    if (fd < 0)
        return tl::unexpected(std::string("The file does not exist."));
    UniqueFd file(fd);
    struct stat status {};
    // The check is made on the open descriptor, so it describes the very file the caller will
    // read. Directories, FIFOs and devices end here.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return tl::unexpected(OUTSIDE);
    // Non-blocking mode was needed only for the open; the caller gets a descriptor with ordinary
    // blocking behaviour.
    int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

Result<fs::path, std::string> resolve_agent_file(const fs::path& files_folder, std::string_view relative)
{
    auto file = TRY(open_agent_file(files_folder, relative));
    std::error_code error;
    // The kernel's link for an open descriptor names the file that was really opened, with links
    // already resolved. It has to be read while `file` is still open.
    auto path = fs::read_symlink("/proc/self/fd/" + std::to_string(file.get()), error);
    if (error)
        return tl::unexpected(std::string("The file does not exist."));
    return path;
}

Result<std::string, int> read_agent_file_prefix(const UniqueFd& file, std::size_t max)
{
    return read_descriptor(file.get(), max);
}

}  // namespace qm

#include "common/text.h"

#include <openssl/evp.h>

#include <dirent.h>

#include <algorithm>

namespace qm {

namespace {

// The first limit applies twice: to the paths collected in total and to the entries examined in
// each directory. With depths 0 to 6 walked, a listed path has at most seven components.
constexpr std::size_t MAX_LISTED_FILES = 500;
constexpr int MAX_LIST_DEPTH = 7;
constexpr std::size_t MAX_READ_BYTES = 8'388'608;

// Walks beneath `folder` by descriptor, so a directory swapped for a link
// meanwhile is not entered.
Result<void, std::string> walk_files(int folder, const std::string& prefix, int depth, std::vector<std::string>& paths)
{
    // Reaching a limit is not an error; the list is simply shorter.
    if (depth >= MAX_LIST_DEPTH || paths.size() >= MAX_LISTED_FILES)
        return {};
    // Even the top folder is opened anew as `.`, because closedir closes the descriptor it was
    // given and `folder` belongs to the caller.
    int fd = ::openat(folder, prefix.empty() ? "." : prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* directory = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!directory) {
        // fdopendir takes over the descriptor only on success, so after a failure it must be
        // closed here.
        if (fd >= 0)
            ::close(fd);
        return tl::unexpected(std::string("The files could not be listed."));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closing(directory, ::closedir);
    std::size_t examined = 0;
    while (examined < MAX_LISTED_FILES && paths.size() < MAX_LISTED_FILES) {
        auto* entry = ::readdir(directory);
        if (!entry)
            break;
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        ++examined;
        struct stat status {};
        // Looks at the entry without following it, so a link is neither a directory nor a regular
        // file below and is left out.
        if (::fstatat(::dirfd(directory), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return tl::unexpected(std::string("A file could not be inspected."));
        auto relative = prefix.empty() ? name : prefix + "/" + name;
        // `relative` starts at the top folder, so the recursion passes the top descriptor on, not
        // that of the current directory.
        if (S_ISDIR(status.st_mode))
            TRY(walk_files(folder, relative, depth + 1, paths));
        else if (S_ISREG(status.st_mode))
            paths.push_back(utf8_lossy(relative));
    }
    return {};
}

std::string_view mime_of(std::string_view path)
{
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    // A name such as `.png` has its only dot in front and counts as having no extension. Cutting
    // at the last slash first keeps the dot in `v1.2/readme` from mattering.
    if (dot == std::string_view::npos || dot == 0)
        return "text/plain";
    std::string extension = ascii_lower(name.substr(dot + 1));
    if (extension == "png")
        return "image/png";
    if (extension == "jpg" || extension == "jpeg")
        return "image/jpeg";
    if (extension == "gif")
        return "image/gif";
    if (extension == "webp")
        return "image/webp";
    if (extension == "pdf")
        return "application/pdf";
    return "text/plain";
}

}  // namespace

Result<std::vector<std::string>, std::string> list_agent_files(const fs::path& files_folder)
{
    UniqueFd folder(::open(files_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return tl::unexpected(std::string("The files could not be listed."));
    std::vector<std::string> paths;
    TRY(walk_files(folder.get(), "", 0, paths));
    // Sorted only after the limits have applied, so in a larger folder the order of readdir
    // decides which files are listed.
    std::sort(paths.begin(), paths.end());
    return paths;
}

Result<boost::json::object, std::string> read_agent_file(const fs::path& files_folder, std::string_view relative)
{
    auto file = TRY(open_agent_file(files_folder, relative));
    // Asking for one byte more than the limit tells a file of exactly 8,388,608 bytes, which is
    // accepted, from a longer one.
    auto bytes = read_descriptor(file.get(), MAX_READ_BYTES + 1);
    if (!bytes)
        return tl::unexpected(std::string("The file could not be read."));
    if (bytes->size() > MAX_READ_BYTES)
        return tl::unexpected(std::string("Open files larger than 8 MB from the agent's folder."));
    auto mime = mime_of(relative);
    // The type comes from the name alone. `text/plain` is also the answer for unknown extensions,
    // so only those files have their bytes checked below.
    if (mime != "text/plain")
        return boost::json::object{{"binary", true}, {"content", base64::encode(*bytes)}, {"mime", mime}};
    // A NUL is valid UTF-8, so it needs its own test to keep such data from being shown as text.
    if (is_valid_utf8(*bytes) && bytes->find('\0') == std::string::npos)
        return boost::json::object{{"binary", false}, {"content", *bytes}, {"mime", "text/plain"}};
    return boost::json::object{{"binary", true}, {"content", ""}, {"mime", "application/octet-stream"}};
}

}  // namespace qm
