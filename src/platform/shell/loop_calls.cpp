/*
 * Passes closures from posting threads to the loop through one queue under `mutex_`. Callbacks run
 * on entries or flags copied out first, so the lock is not held while they run and they may call
 * back into this object.
 */
#include "platform/shell/loop_calls.h"

#include <utility>

namespace qm::shell {

LoopCalls::LoopCalls(std::function<void()> wake) : wake_(std::move(wake)) {}

LoopCalls::~LoopCalls() { close(); }

bool LoopCalls::post(Work work, Dropped dropped)
{
    bool queued = false;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            queue_.push_back({std::move(work), std::move(dropped)});
            queued = true;
            // Three posts before the next `run_pending` call `wake_` once: the first sets the flag
            // and the others find it set.
            wake = !wake_pending_;
            wake_pending_ = true;
        }
    }
    if (queued) {
        if (wake && wake_)
            wake_();
        return true;
    }
    if (dropped)
        dropped();
    return false;
}

void LoopCalls::run_pending()
{
    std::deque<Entry> batch;
    {
        std::lock_guard lock(mutex_);
        // Cleared in the same locked step as the swap, so a closure posted after it, even by this
        // batch, asks for a new wake.
        wake_pending_ = false;
        batch.swap(queue_);
    }
    while (!batch.empty()) {
        auto entry = std::move(batch.front());
        batch.pop_front();
        // Checked before each entry, since `close` reports only what is in `queue_` and cannot see
        // this batch.
        if (closed()) {
            // Closed by one of the closures of this batch (the exit).
            if (entry.dropped)
                entry.dropped();
            continue;
        }
        entry.work();
    }
}

void LoopCalls::close()
{
    std::deque<Entry> pending;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending.swap(queue_);
    }
    for (auto& entry : pending)
        if (entry.dropped)
            entry.dropped();
}

bool LoopCalls::closed() const
{
    std::lock_guard lock(mutex_);
    return closed_;
}

void LoopCalls::set_loop_thread(std::thread::id id)
{
    std::lock_guard lock(mutex_);
    loop_thread_ = id;
}

bool LoopCalls::on_loop_thread() const
{
    std::lock_guard lock(mutex_);
    return loop_thread_ == std::this_thread::get_id();
}

}  // namespace qm::shell
