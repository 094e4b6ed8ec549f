#include "platform/network/private_network.h"

#include "common/unique_fd.h"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/nsfs.h>
#include <net/if.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm::network {
namespace {

std::optional<NamespaceId> namespace_of(const std::string& process)
{
    // stat follows the link to the namespace's own inode; a process whose
    // namespaces this one may not inspect is unreadable and counts for nothing.
    struct stat info {};
    if (::stat(("/proc/" + process + "/ns/net").c_str(), &info) != 0)
        return std::nullopt;
    return NamespaceId{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The parent of process `pid` (0 when it has none or cannot be read), from the
// field after the command name, which may itself hold spaces and parentheses.
pid_t parent_of(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return 0;
    auto end = line.rfind(')');
    if (end == std::string::npos)
        return 0;
    std::string state;
    long parent = 0;
    std::istringstream rest(line.substr(end + 1));
    if (!(rest >> state >> parent))
        return 0;
    return static_cast<pid_t>(parent);
}

// Bounds the walk should /proc ever show a loop.
constexpr int MAX_ANCESTORS = 256;

// Whether this process runs in the system's user namespace, whose account
// map alone is the whole identity map.
bool in_system_user_namespace()
{
    std::ifstream file("/proc/self/uid_map");
    std::string first, second, count, more;
    return file >> first >> second >> count && first == "0" && second == "0" && count == "4294967295" &&
           !(file >> more);
}

// Fills in the owner of the user namespace that this process's network
// namespace belongs to, and whether that is this process's own one.
void observe_owner(NamespaceView& view)
{
    UniqueFd network(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!network)
        return;
    UniqueFd user(::ioctl(network.get(), NS_GET_USERNS));
    uid_t owner = 0;
    if (!user || ::ioctl(user.get(), NS_GET_OWNER_UID, &owner) != 0)
        return;
    view.owner = owner;
    struct stat owning {};
    struct stat own {};
    view.made_in_own_user_namespace = ::fstat(user.get(), &owning) == 0 && ::stat("/proc/self/ns/user", &own) == 0 &&
                                      owning.st_dev == own.st_dev && owning.st_ino == own.st_ino &&
                                      !in_system_user_namespace();
}

// The real and effective accounts of process `pid` (the "Uid:" line of its
// status); none when it has ended.
std::optional<std::pair<uid_t, uid_t>> accounts_of(const std::string& pid)
{
    std::ifstream file("/proc/" + pid + "/status");
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with("Uid:"))
            continue;
        std::istringstream fields(line.substr(4));
        uid_t real = 0;
        uid_t effective = 0;
        if (fields >> real >> effective)
            return std::pair{real, effective};
        return std::nullopt;
    }
    return std::nullopt;
}

// The processes in namespace `own` that run as an account besides `account`.
std::vector<std::string> other_accounts_in(const NamespaceId& own, uid_t account)
{
    std::vector<std::string> found;
    std::error_code error;
    // Processes come and go meanwhile: the walk goes on without throwing.
    for (std::filesystem::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        auto pid = entry->path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        if (namespace_of(pid) != own)
            continue;
        auto accounts = accounts_of(pid);
        if (!accounts)
            continue;
        for (uid_t uid : {accounts->first, accounts->second})
            if (uid != account) {
                found.push_back(pid + " (uid " + std::to_string(uid) + ")");
                break;
            }
    }
    return found;
}

// The inode the kernel gives the system's PID namespace; those it makes
// later are numbered from 0xF0000000 up.
constexpr std::uint64_t SYSTEM_PID_NAMESPACE_INODE = 0xEFFFFFFC;

// Whether this process runs in a PID namespace other than the system's, or
// cannot tell: the /proc of a namespace below lists that namespace's
// processes alone, while the network namespace may hold others.
bool outside_the_system_pid_namespace()
{
    struct stat info {};
    return ::stat("/proc/self/ns/pid", &info) != 0 || info.st_ino != SYSTEM_PID_NAMESPACE_INODE;
}

}  // namespace

NamespaceView observe_namespace()
{
    NamespaceView view;
    view.own = namespace_of("self");
    pid_t pid = ::getppid();
    for (int depth = 0; pid > 0 && depth < MAX_ANCESTORS; ++depth) {
        if (auto id = namespace_of(std::to_string(pid)))
            view.ancestors.push_back(*id);
        pid = parent_of(pid);
    }
    struct if_nameindex* names = ::if_nameindex();
    view.interfaces_listed = names != nullptr;
    for (auto* entry = names; entry && entry->if_index != 0; ++entry)
        view.interfaces.emplace_back(entry->if_name);
    if (names)
        ::if_freenameindex(names);
    view.account = ::geteuid();
    view.processes_hidden = outside_the_system_pid_namespace();
    observe_owner(view);
    if (view.own)
        view.other_accounts = other_accounts_in(*view.own, view.account);
    return view;
}

Result<void, std::string> judge_private(const NamespaceView& view)
{
    if (!view.own)
        return unexpected(std::string("its network namespace cannot be read"));
    bool apart = view.made_in_own_user_namespace || std::any_of(view.ancestors.begin(), view.ancestors.end(),
                                                                [&](const NamespaceId& id) { return id != *view.own; });
    if (!apart)
        return unexpected(std::string("it shares its network namespace with the processes that started it"));
    if (view.owner != view.account)
        return unexpected(
            std::string("its network namespace belongs to another account, which can bring processes in"));
    if (view.processes_hidden)
        return unexpected(std::string(
            "it runs in a PID namespace of its own, whose /proc does not list every process that may share its "
            "network namespace, so another account's processes there cannot be ruled out"));
    if (!view.other_accounts.empty()) {
        std::string processes;
        for (const auto& process : view.other_accounts)
            processes += (processes.empty() ? "" : ", ") + process;
        return unexpected("another account's processes share its network namespace: " + processes);
    }
    if (!view.interfaces_listed)
        return unexpected(std::string("its network interfaces cannot be listed"));
    std::string others;
    for (const auto& name : view.interfaces)
        if (name != "lo")
            others += (others.empty() ? "" : ", ") + name;
    if (!others.empty())
        return unexpected("its network namespace has interfaces besides lo: " + others);
    return {};
}

Result<void, std::string> check_private_network() { return judge_private(observe_namespace()); }

}  // namespace qm::network
