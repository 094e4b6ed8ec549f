/*
 * Runs a body on its own named thread and makes the caller wait until that body says whether it
 * started. The thread and the KeyWatch object share one state block that carries the stop flag and
 * the start report. After a successful start, the destructor sets the flag and joins, while
 * read_events, called from the body, checks the flag between batches of events.
 */
#include "platform/keyboard/key_watch.h"

#include "common/named_thread.h"

#include <X11/Xlib.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <poll.h>
#include <pthread.h>

namespace qm::keyboard::detail {

// Owned jointly with the thread's closure, so a thread detached after a time-out still has a valid
// flag and mutex to use.
struct KeyWatch::Shared {
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable reported;
    // None until reported; then none (started) or the failure.
    std::optional<std::optional<std::string>> start;
};

KeyWatch::KeyWatch(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

KeyWatch::~KeyWatch()
{
    shared_->stop.store(true);
    if (shared_->thread.joinable())
        shared_->thread.join();
}

Result<std::unique_ptr<KeyWatch>, std::string> KeyWatch::start(const char* thread_name, Body body,
                                                               std::chrono::milliseconds timeout,
                                                               std::string timeout_message)
{
    auto shared = std::make_shared<Shared>();
    shared->thread = std::thread([shared, name = std::string(thread_name), body = std::move(body)] {
        name_this_thread(name);
        body(shared->stop, [&shared](std::optional<std::string> failure) {
            std::lock_guard lock(shared->mutex);
            shared->start = std::move(failure);
            shared->reported.notify_all();
        });
    });
    std::unique_lock lock(shared->mutex);
    // The predicate covers a report made before the wait began as well as spurious wake-ups.
    if (!shared->reported.wait_for(lock, timeout, [&] { return shared->start.has_value(); })) {
        shared->stop.store(true);
        lock.unlock();
        shared->thread.detach();
        return tl::unexpected(std::move(timeout_message));
    }
    if (*shared->start) {
        auto message = **shared->start;
        lock.unlock();
        // The join relies on the body returning soon after it reports a failure.
        shared->thread.join();
        return tl::unexpected(std::move(message));
    }
    lock.unlock();
    return std::unique_ptr<KeyWatch>(new KeyWatch(std::move(shared)));
}

void read_events(Display* display, const std::atomic<bool>& stop, const std::function<void(XEvent&)>& handle)
{
    pollfd connection{ConnectionNumber(display), POLLIN, 0};
    while (!stop.load()) {
        // Events already in Xlib's queue do not make the socket readable, so polling first could
        // leave them waiting for a whole slice.
        if (XPending(display) == 0) {
            ::poll(&connection, 1, SLICE_MS);
            if (XPending(display) == 0)
                continue;
        }
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
    }
}

}  // namespace qm::keyboard::detail
