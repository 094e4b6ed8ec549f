#include "platform/network/private_network.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qm::network {
namespace {

TEST(PrivateNetwork, OnlyANamespaceApartFromTheStartersOfItsAccountWithOnlyLoopback)
{
    const NamespaceId system{4, 4026531833};
    const NamespaceId own{4, 4026532173};
    const uid_t me = 1000;
    const uid_t root = 0;
    const std::vector<std::string> none;
    struct Case {
        const char* name;
        NamespaceView view;
        const char* refusal;  // none: private
    };
    const Case cases[] = {
        {"made for this line of processes", {own, {own, own, system}, {"lo"}, true, me, me, none}, nullptr},
        {"made by root for root's start", {own, {system}, {"lo"}, true, root, root, none}, nullptr},
        {"the system's, shared by every account",
         {system, {system, system}, {"lo", "eth0"}, true, me, root, none},
         "shares"},
        {"shared, though it has only loopback", {system, {system}, {"lo"}, true, root, root, none}, "shares"},
        {"no ancestor could be read", {own, {}, {"lo"}, true, me, me, none}, "shares"},
        // `unshare -rn`: the ancestors outside its user namespace cannot be read from in there.
        {"made with its user namespace", {own, {}, {"lo"}, true, root, root, none, true}, nullptr},
        {"made with its user namespace, another account's process in it",
         {own, {}, {"lo"}, true, root, root, {"4242 (uid 65534)"}, true},
         "another account's processes"},
        {"its own, but with a way out",
         {own, {system}, {"lo", "veth0", "wg0"}, true, me, me, none},
         "besides lo: veth0, wg0"},
        {"unreadable", {std::nullopt, {system}, {"lo"}, true, me, me, none}, "cannot be read"},
        {"interfaces unknown", {own, {system}, {}, false, me, me, none}, "cannot be listed"},
        // Entered (nsenter, ip netns exec) where another account lives.
        {"holding another account's process",
         {own, {system}, {"lo"}, true, root, root, {"4242 (uid 65534)"}},
         "another account's processes share its network namespace: 4242 (uid 65534)"},
        {"made by root, started as another account",
         {own, {system}, {"lo"}, true, me, root, none},
         "belongs to another account"},
        {"its owner unknown", {own, {system}, {"lo"}, true, me, std::nullopt, none}, "belongs to another account"},
        // Its /proc lists its own PID namespace alone: processes of others in
        // its network namespace would go unseen.
        {"in a PID namespace of its own",
         {own, {system}, {"lo"}, true, root, root, none, false, true},
         "PID namespace of its own"},
    };
    for (const auto& c : cases) {
        auto verdict = judge_private(c.view);
        if (!c.refusal) {
            EXPECT_TRUE(verdict.has_value()) << c.name << ": " << verdict.error();
            continue;
        }
        ASSERT_FALSE(verdict.has_value()) << c.name;
        EXPECT_NE(verdict.error().find(c.refusal), std::string::npos) << c.name << ": " << verdict.error();
    }
}

TEST(PrivateNetwork, ObservesThisProcess)
{
    auto view = observe_namespace();
    ASSERT_TRUE(view.own.has_value());
    EXPECT_NE(view.own->inode, 0u);
    EXPECT_NE(std::find(view.interfaces.begin(), view.interfaces.end(), "lo"), view.interfaces.end());
}

// The account that a second account's process runs as in these tests.
constexpr uid_t NOBODY = 65534;

bool write_text(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// A user and network namespace owned by this account, as `unshare -rn` makes
// it: its root is this account. Empty when made, else why not.
std::string make_user_and_network_namespace()
{
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("unshare: ") + std::strerror(errno);
    if (!write_text("/proc/self/setgroups", "deny") ||
        !write_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("the namespace's account maps: ") + std::strerror(errno);
    return {};
}

std::string make_network_namespace()
{
    return ::unshare(CLONE_NEWNET) == 0 ? std::string() : std::string("unshare: ") + std::strerror(errno);
}

// Runs as `uid` from here on. Empty when it does, else why not.
std::string become(uid_t uid)
{
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        return std::string("becoming uid ") + std::to_string(uid) + ": " + std::strerror(errno);
    return {};
}

// Starts a process of uid NOBODY in this process's namespaces that waits
// until this process ends; its pid, or -1 with `failure` set.
pid_t start_nobody(std::string& failure)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        failure = std::strerror(errno);
        return -1;
    }
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        // After the change of account, which clears the signal on a parent's end.
        if (!become(NOBODY).empty() || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
            ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    bool started = pid > 0 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!started) {
        failure = "the process of uid 65534 did not start";
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// What check_private_network() says in a child process of this one that
// first runs `prepare`: "private", the refusal, or "set-up: " and why the
// child could not be prepared.
std::string verdict_in_child(const std::function<std::string()>& prepare)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return std::string("set-up: pipe: ") + std::strerror(errno);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string answer;
        if (auto failure = prepare(); !failure.empty())
            answer = "set-up: " + failure;
        else if (auto verdict = check_private_network(); verdict)
            answer = "private";
        else
            answer = verdict.error();
        (void)!::write(out[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    return answer;
}

TEST(PrivateNetwork, AcceptsTheUserAndNetworkNamespaceMadeForTheStart)
{
    auto answer = verdict_in_child(make_user_and_network_namespace);
    if (answer.starts_with("set-up: unshare"))
        GTEST_SKIP() << "no user namespace can be made here: " << answer;
    EXPECT_EQ(answer, "private");
}

// Root's own namespace, and the namespaces that a second account makes
// shared: both need root, to make a namespace without a user namespace and
// to run a process as another account.
TEST(PrivateNetwork, AcceptsRootsNamespaceRefusesOneAnotherAccountLivesInOrOwns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to run a process as a second account (uid 65534) in a network namespace";
    EXPECT_EQ(verdict_in_child(make_network_namespace), "private");

    // Entered where a process of uid 65534 lives (as nsenter or ip netns exec
    // would start it), it is refused, and so it is if that process started
    // before the namespace's root entered.
    auto shared = verdict_in_child([] {
        if (auto failure = make_network_namespace(); !failure.empty())
            return failure;
        std::string failure;
        if (start_nobody(failure) < 0)
            return failure;
        return std::string();
    });
    EXPECT_NE(shared.find("another account's processes share its network namespace"), std::string::npos) << shared;
    EXPECT_NE(shared.find("(uid 65534)"), std::string::npos) << shared;

    // Root's namespace, the start run as another account: root can bring
    // processes in (and the starters' namespaces are root's to read).
    auto dropped = verdict_in_child([] {
        if (auto failure = make_network_namespace(); !failure.empty())
            return failure;
        return become(NOBODY);
    });
    EXPECT_NE(dropped, "private");
    EXPECT_FALSE(dropped.starts_with("set-up: ")) << dropped;
}

}  // namespace
}  // namespace qm::network
