#pragma once
// Whether this process runs where no other local account can reach its
// loopback ports: in a network namespace made for its own line of processes,
// by its account, that holds only the loopback interface and no other
// account's process. Loopback is shared by every process of a namespace, so
// a port on 127.0.0.1 is private only there.

#include "common/result.h"

#include <sys/types.h>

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
    // This process's effective account, and the account that owns the user
    // namespace the network namespace belongs to (none when unknown), both
    // as this process sees them: only that account, and root, can bring a
    // process into the network namespace (`unshare -rn` makes one owned by
    // its caller, `unshare --net` as root one owned by root).
    uid_t account = 0;
    std::optional<uid_t> owner;
    // The processes of other accounts found in the namespace, as
    // "PID (uid N)". A process whose namespace this one may not read belongs
    // to another account, which, the owner being this account, cannot have
    // entered it.
    std::vector<std::string> other_accounts;
    // Whether the network namespace belongs to the user namespace this
    // process runs in, one made below the system's (as `unshare -rn` makes
    // both at once): then it is not the system's, though the ancestors
    // outside, whose namespaces this process may not read, show no other.
    bool made_in_own_user_namespace = false;
    // Whether /proc may leave out processes of the network namespace: this
    // process runs in a PID namespace other than the system's, whose /proc
    // lists only that namespace's processes, while the network namespace
    // may hold others. The search for other accounts' processes then cannot
    // see the whole namespace.
    bool processes_hidden = false;
};

// What this process sees of its network namespace.
NamespaceView observe_namespace();

// Nothing when `view` is a namespace of its own, owned by its account,
// holding only "lo" and none of another account's processes; else the
// reason, in words for a person.
Result<void, std::string> judge_private(const NamespaceView& view);

// judge_private(observe_namespace()).
Result<void, std::string> check_private_network();

}  // namespace qm::network
