#pragma once
// A bounded first-in-first-out queue between threads: senders never wait
// (a full queue refuses), receivers wait until an item comes or the queue is
// closed and empty. Any number of senders and receivers.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace qm {

enum class QueueRefusal { full, closed };

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Queues the item, or gives it back untouched with the refusal.
    std::optional<QueueRefusal> try_push(T& item)
    {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return QueueRefusal::closed;
            if (items_.size() >= capacity_)
                return QueueRefusal::full;
            items_.push_back(std::move(item));
        }
        changed_.notify_one();
        return std::nullopt;
    }

    // The next item; none once the queue is closed and empty.
    std::optional<T> pop()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !items_.empty() || closed_; });
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    // Refuses further items; receivers still get the queued ones.
    void close()
    {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace qm
