#pragma once
// Waiting on a condition in a test: polls until it holds or a deadline
// passes, never a fixed sleep, so that a loaded machine only makes it slower.

#include <chrono>
#include <functional>
#include <thread>

namespace qm::testing {

// Whether `condition` came to hold within `limit`, checked every `every`.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30),
                       std::chrono::milliseconds every = std::chrono::milliseconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
    return true;
}

}  // namespace qm::testing
