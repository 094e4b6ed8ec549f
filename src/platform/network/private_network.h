#pragma once
// Whether this process runs where no other local account can reach its
// loopback ports: in a network namespace of its own that holds only the
// loopback interface. Loopback is shared by every account of a namespace, so
// a port on 127.0.0.1 is private only there.

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::network {

// A network namespace as the kernel names it (the device and inode of
// /proc/PID/ns/net).
struct NamespaceId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const NamespaceId&) const = default;
};

struct NamespaceView {
    // This process's namespace; none when it cannot be read.
    std::optional<NamespaceId> own;
    // The namespaces of this process's ancestors that could be read, the
    // parent first. One that differs from `own` shows that the namespace was
    // made for this process's line of descent, not shared with the system.
    std::vector<NamespaceId> ancestors;
    // The names of the namespace's interfaces, when they could be listed.
    std::vector<std::string> interfaces;
    bool interfaces_listed = true;
};

// What this process sees of its network namespace.
NamespaceView observe_namespace();

// Nothing when `view` is a namespace of its own holding only "lo"; else the
// reason, in words for a person.
Result<void, std::string> judge_private(const NamespaceView& view);

// judge_private(observe_namespace()).
Result<void, std::string> check_private_network();

}  // namespace qm::network
