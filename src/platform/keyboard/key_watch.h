#pragma once
// What the hold monitor and the global shortcut share: a thread of their
// own with its own X connection, that reports once whether it started and
// then reads X events in 100 ms slices until it is stopped. Included only by
// this folder's .cpp files.

#include "common/result.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct _XDisplay;
union _XEvent;

namespace qm::keyboard::detail {

// The reading slice: how soon a stop is noticed.
inline constexpr int SLICE_MS = 100;

class KeyWatch {
public:
    // `started` must be called once, first: none for success, or why the
    // watch cannot run (the body then returns).
    using Started = std::function<void(std::optional<std::string> failure)>;
    using Body = std::function<void(const std::atomic<bool>& stop, const Started& started)>;

    // Runs `body` on a thread named `thread_name` and waits for its start
    // report; `timeout_message` when none comes within `timeout` (the thread
    // then stops by itself, unwaited).
    static Result<std::unique_ptr<KeyWatch>, std::string> start(const char* thread_name, Body body,
                                                                std::chrono::milliseconds timeout,
                                                                std::string timeout_message);

    // Sets the stop flag and waits for the thread.
    ~KeyWatch();
    KeyWatch(const KeyWatch&) = delete;
    KeyWatch& operator=(const KeyWatch&) = delete;

    struct Shared;

private:
    explicit KeyWatch(std::shared_ptr<Shared> shared);
    std::shared_ptr<Shared> shared_;
};

// Hands each X event to `handle` until `stop` is set; waits for events at
// most one slice at a time.
void read_events(_XDisplay* display, const std::atomic<bool>& stop, const std::function<void(_XEvent&)>& handle);

}  // namespace qm::keyboard::detail
