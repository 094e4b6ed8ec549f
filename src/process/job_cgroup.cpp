/*
 * Puts a process into a cgroup named after its job's mark and later kills everything found there.
 * The parent folder is looked up once, below this process's own cgroup, and every public call asks
 * for it first and returns false or zero without it. Moving creates the job's folder and writes
 * the pid into its cgroup.procs. Ending kills the members, then retries rmdir while the kernel
 * still reports the folder busy. Ending by prefix gathers the matching folder names and ends them
 * one after another.
 */
#include "process/job_cgroup.h"

#include "common/file_stream.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qm {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* JOBS_FOLDER = "quillmarrow-jobs";

// The mount point of the unified hierarchy, from /proc/self/mountinfo.
std::optional<fs::path> unified_mount()
{
    InputFileStream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // The number of optional fields before " - " varies, so the type is read from behind it.
        // In "30 23 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" the type is "cgroup2"
        // and the fifth field the mount point.
        auto separator = line.find(" - ");
        if (separator == std::string::npos)
            continue;
        std::istringstream after(line.substr(separator + 3));
        std::string type;
        after >> type;
        if (type != "cgroup2")
            continue;
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        // Only a mount of the hierarchy's root fits: the path from /proc/self/cgroup is appended
        // to this mount point, and below a bind-mounted subtree it would name a different folder.
        if (root == "/")
            return fs::path(point);
    }
    return std::nullopt;
}

// This process's cgroup in the unified hierarchy ("0::PATH").
std::optional<std::string> own_cgroup()
{
    InputFileStream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line))
        if (line.starts_with("0::"))
            return line.substr(3);
    return std::nullopt;
}

bool write_text(const fs::path& file, const std::string& text)
{
    // No O_CREAT: a control file the kernel does not offer makes this fail, which is how
    // end_job_cgroup notices that cgroup.kill is absent.
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// `<mount><own cgroup>/quillmarrow-jobs`, made once when it can be; none
// when the hierarchy is missing or not ours to write.
std::optional<fs::path> jobs_root()
{
    static std::once_flag once;
    static std::optional<fs::path> root;
    std::call_once(once, [] {
        auto mount = unified_mount();
        auto own = own_cgroup();
        if (!mount || !own || own->find("..") != std::string::npos)
            return;
        // relative_path drops the leading slash, as joining an absolute path would discard the
        // mount. "/sys/fs/cgroup" and "/user.slice/app" give
        // "/sys/fs/cgroup/user.slice/app/quillmarrow-jobs".
        auto folder = *mount / fs::path(*own).relative_path() / JOBS_FOLDER;
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return;
        if (::access((folder / "cgroup.procs").c_str(), W_OK) == 0)
            root = folder;
    });
    return root;
}

bool is_mark(const std::string& mark)
{
    // The mark becomes a folder name, so this check also keeps slashes and dots out of the path.
    return mark.size() == 32 && mark.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::vector<pid_t> members(const fs::path& cgroup)
{
    InputFileStream procs(cgroup / "cgroup.procs");
    std::vector<pid_t> pids;
    long pid = 0;
    while (procs >> pid)
        pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

}  // namespace

bool job_cgroups_available() { return jobs_root().has_value(); }

bool move_into_job_cgroup(const std::string& mark, pid_t pid)
{
    auto root = jobs_root();
    if (!root || !is_mark(mark))
        return false;
    auto cgroup = *root / mark;
    if (::mkdir(cgroup.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    // If the move fails, the rmdir below removes only a cgroup without members, so one that
    // already holds processes of this mark stays.
    if (write_text(cgroup / "cgroup.procs", std::to_string(pid)))
        return true;
    ::rmdir(cgroup.c_str());
    return false;
}

bool end_job_cgroup(const std::string& mark)
{
    auto root = jobs_root();
    if (!root || !is_mark(mark))
        return false;
    auto cgroup = *root / mark;
    std::error_code error;
    if (!fs::is_directory(cgroup, error))
        return false;
    // Read before the kill, since the list is empty afterwards. A cgroup without members is still
    // removed, but the result is false.
    bool killed = !members(cgroup).empty();
    // cgroup.kill ends every member at once, forks in flight included; an
    // older kernel gets the members one by one until none is left.
    if (!write_text(cgroup / "cgroup.kill", "1"))
        for (int pass = 0; pass < 8; ++pass) {
            // Read anew in each pass, because a member may have forked after the previous list was
            // taken.
            auto pids = members(cgroup);
            if (pids.empty())
                break;
            for (auto pid : pids)
                ::kill(pid, SIGKILL);
        }
    // The folder goes once the last member has been reaped by its parent.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (::rmdir(cgroup.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return killed;
}

std::size_t end_job_cgroups_with_prefix(std::string_view prefix)
{
    auto root = jobs_root();
    if (!root || prefix.empty())
        return 0;
    std::vector<std::string> marks;
    std::error_code error;
    // Names are collected first so that no folder is removed while the directory is being read;
    // is_mark skips the kernel's own entries.
    for (fs::directory_iterator it(*root, error), end; !error && it != end; it.increment(error))
        if (auto name = it->path().filename().string(); is_mark(name) && name.starts_with(prefix))
            marks.push_back(std::move(name));
    std::size_t ended = 0;
    for (const auto& mark : marks)
        if (end_job_cgroup(mark))
            ++ended;
    return ended;
}

}  // namespace qm
