#pragma once
// Closures handed to an event-loop thread from any thread. Each one either
// runs once on the loop thread or, when the loop has ended or is ending before
// its turn, is reported dropped once instead: a thread that waits for a
// closure therefore always wakes, also when the loop thread is itself waiting
// for that thread at exit.
//
// The owner of the loop makes one LoopCalls with a `wake` function that makes
// its loop call `run_pending` soon (a posted task, an idle source), and calls
// `close` when it stops running closures.

#include "common/result.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

namespace qm::shell {

class LoopCalls {
public:
    using Work = std::function<void()>;
    using Dropped = std::function<void()>;

    // `wake` is called from the posting thread, outside any lock here, once
    // for each run of closures that was queued while none was pending.
    explicit LoopCalls(std::function<void()> wake);
    ~LoopCalls();
    LoopCalls(const LoopCalls&) = delete;
    LoopCalls& operator=(const LoopCalls&) = delete;

    // Queues `work`. After `close`, `dropped` runs at once on the calling
    // thread instead. False when it was dropped.
    bool post(Work work, Dropped dropped = {});

    // On the loop thread: runs what is queued now, in the order posted.
    void run_pending();

    // Stops taking closures: what is queued is reported dropped (on the
    // calling thread), as is everything posted later. Idempotent.
    void close();
    bool closed() const;

    // The thread that runs the closures; set by the loop's owner.
    void set_loop_thread(std::thread::id id);
    bool on_loop_thread() const;

private:
    struct Entry {
        Work work;
        Dropped dropped;
    };
    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::deque<Entry> queue_;
    bool closed_ = false;
    bool wake_pending_ = false;
    std::thread::id loop_thread_;
};

// Why a call on the loop thread did not run.
struct LoopCallDropped {
    std::string message = "the event loop has ended";
};

// Runs `work` on the loop thread and waits for its result: at once when the
// caller is the loop thread, else through `calls`. An error when the closure
// was dropped.
template <class F>
auto call_on_loop(LoopCalls& calls, F&& work) -> Result<std::invoke_result_t<F>, LoopCallDropped>
{
    using T = std::invoke_result_t<F>;
    if (calls.on_loop_thread()) {
        if constexpr (std::is_void_v<T>) {
            work();
            return {};
        } else {
            return work();
        }
    }
    struct Slot {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        bool dropped = false;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    };
    auto slot = std::make_shared<Slot>();
    auto finish = [slot](auto fill) {
        std::lock_guard lock(slot->mutex);
        fill(*slot);
        slot->finished = true;
        slot->done.notify_all();
    };
    calls.post(
        [slot, finish, work = std::forward<F>(work)]() mutable {
            if constexpr (std::is_void_v<T>) {
                work();
                finish([](Slot& s) { s.value = true; });
            } else {
                auto result = work();
                finish([&result](Slot& s) { s.value.emplace(std::move(result)); });
            }
        },
        [finish] { finish([](Slot& s) { s.dropped = true; }); });
    std::unique_lock lock(slot->mutex);
    slot->done.wait(lock, [&] { return slot->finished; });
    if (slot->dropped)
        return tl::unexpected(LoopCallDropped{});
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*slot->value);
}

}  // namespace qm::shell
