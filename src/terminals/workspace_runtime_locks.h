#pragma once
// The locks that serialise starting, stopping and pausing terminals, one per
// workspace key (a workspace id, or the key of the global terminals): work on
// one workspace never waits for another's launches, joins or waits.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

class WorkspaceRuntimeLocks {
public:
    // Held until the last copy is released.
    using Hold = std::shared_ptr<void>;

    // Waits for the lock of `key`.
    Hold lock(std::string_view key);
    // The locks of every key, taken in ascending order of the keys so that
    // two callers that need several never wait for each other in a circle.
    Hold lock_all(std::vector<std::string> keys);

private:
    std::shared_ptr<std::mutex> mutex_for(std::string_view key);

    std::mutex table_mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

}  // namespace qm
