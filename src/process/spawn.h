#pragma once
// Starting a child from an argument vector, never through a shell, as the
// leader of a new session (so of its own process group, without a
// controlling terminal), with default signal handling and an empty signal
// mask whatever this process has set for itself. The child gets no
// descriptor of ours but its three standard streams.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace qm {

struct SpawnRequest {
    // A path, or a name looked up on the PATH of `environment`'s caller.
    std::string program;
    std::vector<std::string> arguments;
    // Every "NAME=value" entry of the child's environment.
    std::vector<std::string> environment;
    // Empty: this process's working folder.
    std::filesystem::path working_directory;
    // Descriptors that become the child's standard streams; -1 opens the
    // null device instead.
    int input = -1;
    int output = -1;
    int error = -1;
};

// The child's process id, or the error of the start (a missing program or
// working folder included).
pid_t spawn_session_leader(const SpawnRequest& request, std::error_code& error);

}  // namespace qm
