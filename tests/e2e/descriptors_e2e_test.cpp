// What the application's children can inherit from it: every descriptor of
// the running executable is close-on-exec (its listening sockets and the
// connections it accepted above all), and the browser-profile clean-up
// process that it leaves running holds nothing of it.

#include "support/app_process.h"
#include "support/proc_scan.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

// The socket inodes of `pid`'s network namespace in the given TCP state
// (hexadecimal as /proc/net/tcp writes it: "0A" listening, "01" connected)
// on local `port` (0: any).
std::set<std::string> tcp_sockets(pid_t pid, const std::string& state, int port)
{
    std::set<std::string> inodes;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream file(fs::path("/proc") / std::to_string(pid) / "net" / table);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, socket_state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> socket_state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            auto local_port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
            if (socket_state == state && (port == 0 || local_port == port))
                inodes.insert("socket:[" + inode + "]");
        }
    }
    return inodes;
}

TEST(Descriptors, EveryDescriptorOfTheApplicationIsCloseOnExec)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started()) << app.output();
    // A connection that the bridge has accepted and still holds.
    RawConnection connection(app.port());
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send("GET / HTTP/1.1\r\n"));
    ASSERT_TRUE(wait_until([&] {
        std::set<std::string> held;
        for (const auto& descriptor : open_descriptors(app.pid()))
            held.insert(descriptor.target);
        for (const auto& inode : tcp_sockets(app.pid(), "01", app.port()))
            if (held.contains(inode))
                return true;
        return false;
    })) << "the bridge accepted the connection";

    auto bridge = tcp_sockets(app.pid(), "0A", app.port());
    bool bridge_held = false;
    for (const auto& descriptor : open_descriptors(app.pid())) {
        if (descriptor.fd <= 2)
            continue;
        bridge_held = bridge_held || bridge.contains(descriptor.target);
        EXPECT_TRUE(descriptor.flags & CLOSE_ON_EXEC_FLAG)
            << "descriptor " << descriptor.fd << " (" << descriptor.target << ") would pass to every child";
    }
    EXPECT_TRUE(bridge_held) << "the bridge's listening socket is among them";
}

// The process ids whose command line holds `argument` followed by `next`.
std::vector<pid_t> processes_with_arguments(const std::string& argument, const std::string& next)
{
    const std::string wanted = argument + '\0' + next + '\0';
    return processes_whose("cmdline", [&](const std::string& line) { return line.find(wanted) != std::string::npos; });
}

TEST(Descriptors, TheProfileCleanUpHoldsNothingOfTheApplication)
{
    TempDir data;
    AppProcess app(data.path());
    ASSERT_TRUE(app.started()) << app.output();
    // Found once it waits on the application: before that, the loader may
    // still hold a library it is mapping.
    std::vector<pid_t> cleanup;
    ASSERT_TRUE(wait_until([&] {
        cleanup = processes_with_arguments("--quillmarrow-phase9-profile-cleanup", std::to_string(app.pid()));
        if (cleanup.size() != 1)
            return false;
        auto held = open_descriptors(cleanup.front());
        return std::any_of(held.begin(), held.end(),
                           [](const auto& descriptor) { return descriptor.target == "anon_inode:[pidfd]"; });
    }));
    // Its own descriptor of the application's process, which it waits on,
    // aside.
    std::vector<std::string> extra;
    for (const auto& descriptor : open_descriptors(cleanup.front()))
        if (descriptor.fd > 2 && descriptor.target != "anon_inode:[pidfd]")
            extra.push_back(std::to_string(descriptor.fd) + " " + descriptor.target);
    EXPECT_TRUE(extra.empty()) << "the clean-up holds " << ::testing::PrintToString(extra);
}

}  // namespace
}  // namespace qm::testing
