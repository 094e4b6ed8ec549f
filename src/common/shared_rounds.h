#pragma once
// SharedRounds<Key, Value>: callers that ask for the same answer at once
// share one computation of it instead of queueing for the same work.
//
// For each key at most one computation runs at a time. A caller that comes
// while one runs does not take that one's answer, which may predate what the
// caller has just done: it waits for the next round, which begins once the
// running one ends, and every caller that came meanwhile shares that round's
// answer. So a caller gets an answer computed wholly after it asked, having
// waited for at most the rest of one round and one whole round.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

template <class Key, class Value>
class SharedRounds {
public:
    // The answer for `key`: computed by `compute()` on this thread, or by
    // another caller's round that began after this call did. An exception
    // from the computation reaches every caller of its round.
    template <class Compute>
    Value answer(const Key& key, Compute&& compute)
    {
        std::unique_lock lock(mutex_);
        auto& lane = lanes_[key];
        std::shared_ptr<Round> mine;
        if (!lane.running) {
            mine = lane.running = std::make_shared<Round>();
        } else if (lane.queued) {
            mine = lane.queued;
            ++waiting_;
            ended_.wait(lock, [&] { return mine->done; });
            --waiting_;
            return outcome_of(*mine);
        } else {
            // This caller computes the next round, once the running one ends.
            mine = lane.queued = std::make_shared<Round>();
            ++waiting_;
            ended_.wait(lock, [&] { return !lanes_[key].running; });
            --waiting_;
            auto& now = lanes_[key];
            now.running = std::exchange(now.queued, nullptr);
        }
        lock.unlock();

        std::optional<Value> value;
        std::exception_ptr failure;
        try {
            value.emplace(compute());
        } catch (...) {
            failure = std::current_exception();
        }

        lock.lock();
        mine->value = value;
        mine->failure = failure;
        mine->done = true;
        auto found = lanes_.find(key);
        found->second.running = nullptr;
        if (!found->second.queued)
            lanes_.erase(found);
        lock.unlock();
        ended_.notify_all();
        if (failure)
            std::rethrow_exception(failure);
        return std::move(*value);
    }

    // Callers waiting for a round now (for tests).
    std::size_t waiting() const
    {
        std::lock_guard lock(mutex_);
        return waiting_;
    }

private:
    struct Round {
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr failure;
    };
    struct Lane {
        std::shared_ptr<Round> running;
        std::shared_ptr<Round> queued;
    };

    static Value outcome_of(const Round& round)
    {
        if (round.failure)
            std::rethrow_exception(round.failure);
        return *round.value;
    }

    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::map<Key, Lane> lanes_;
    std::size_t waiting_ = 0;
};

}  // namespace qm
