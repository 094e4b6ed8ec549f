#pragma once
// The queue between threads: first in, first out, bounded by a capacity or
// unbounded, counted producers and one consumer. A producer handle that goes
// away lowers the count; the consumer learns that no producer is left once
// the queue is empty. Dropping the consumer makes later sends fail (and
// wakes a producer waiting for room); what was still queued is dropped.
// Several threads may receive through the one consumer (a pool of workers);
// it is reset or closed only once they are done with it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

enum class SendFailure { full, closed };

// "sending on a full channel" or "sending on a closed channel".
const char* send_failure_text(SendFailure failure);

// What a receive found: an item, nothing yet, or nothing ever again (the
// queue is empty and no producer is left).
enum class ReceiveStatus { item, empty, disconnected };

template <class T>
class Channel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> items;
        std::size_t capacity = 0;
        std::size_t producers = 0;
        bool consumer_alive = true;
    };

public:
    class Producer {
    public:
        Producer() = default;
        explicit Producer(std::shared_ptr<Shared> shared) : shared_(std::move(shared))
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->producers;
        }
        Producer(const Producer& other) : Producer()
        {
            if (other.shared_)
                *this = Producer(other.shared_);
        }
        Producer(Producer&& other) noexcept : shared_(std::move(other.shared_)) {}
        // Copies count as producers of their own.
        Producer& operator=(Producer other) noexcept
        {
            reset();
            shared_ = std::move(other.shared_);
            return *this;
        }
        ~Producer() { reset(); }

        explicit operator bool() const { return shared_ != nullptr; }

        void reset()
        {
            if (!shared_)
                return;
            {
                std::lock_guard lock(shared_->mutex);
                --shared_->producers;
            }
            shared_->changed.notify_all();
            shared_.reset();
        }

        // Queues without waiting; an empty handle counts as closed.
        std::optional<SendFailure> try_send(T item) const { return try_send_or_keep(item); }

        // The same, but a refused item stays with the caller (to answer it).
        std::optional<SendFailure> try_send_or_keep(T& item) const
        {
            if (!shared_)
                return SendFailure::closed;
            {
                std::lock_guard lock(shared_->mutex);
                if (!shared_->consumer_alive)
                    return SendFailure::closed;
                if (shared_->items.size() >= shared_->capacity)
                    return SendFailure::full;
                shared_->items.push_back(std::move(item));
            }
            shared_->changed.notify_all();
            return std::nullopt;
        }

        // Waits while the queue is full (never, when unbounded); false (and
        // the item dropped) when the consumer is gone or the handle is empty.
        bool send(T item) const
        {
            if (!shared_)
                return false;
            {
                std::unique_lock lock(shared_->mutex);
                shared_->changed.wait(lock, [&] {
                    return !shared_->consumer_alive || shared_->items.size() < shared_->capacity;
                });
                if (!shared_->consumer_alive)
                    return false;
                shared_->items.push_back(std::move(item));
            }
            shared_->changed.notify_all();
            return true;
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    class Consumer {
    public:
        Consumer() = default;
        explicit Consumer(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        Consumer(Consumer&&) noexcept = default;
        Consumer& operator=(Consumer&& other) noexcept
        {
            if (this != &other) {
                reset();
                shared_ = std::move(other.shared_);
            }
            return *this;
        }
        Consumer(const Consumer&) = delete;
        Consumer& operator=(const Consumer&) = delete;
        ~Consumer() { reset(); }

        explicit operator bool() const { return shared_ != nullptr; }

        void reset() { (void)close(); }

        // Lets go of the queue as `reset` does, but hands back what was still
        // queued: a send either comes before (and is among them) or fails.
        std::deque<T> close()
        {
            // Handed out of the lock: an item may hold a producer.
            std::deque<T> left;
            if (!shared_)
                return left;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->consumer_alive = false;
                left.swap(shared_->items);
            }
            shared_->changed.notify_all();
            shared_.reset();
            return left;
        }

        // How many items wait now (a snapshot, for tests and statistics).
        std::size_t size() const
        {
            if (!shared_)
                return 0;
            std::lock_guard lock(shared_->mutex);
            return shared_->items.size();
        }

        // Takes the next item without waiting.
        ReceiveStatus try_receive(std::optional<T>& out)
        {
            return take(out, [](auto&, auto) {});
        }

        // Takes the next item, waiting at most `timeout` for one.
        ReceiveStatus receive_for(std::optional<T>& out, std::chrono::nanoseconds timeout)
        {
            return receive_until(out, std::chrono::steady_clock::now() + timeout);
        }

        // Takes the next item, waiting until `deadline` for one.
        ReceiveStatus receive_until(std::optional<T>& out, std::chrono::steady_clock::time_point deadline)
        {
            return take(out, [&](auto& lock, auto ready) { shared_->changed.wait_until(lock, deadline, ready); });
        }

        // Waits for the next item; none once the queue is empty and no
        // producer is left.
        std::optional<T> receive()
        {
            std::optional<T> out;
            take(out, [&](auto& lock, auto ready) { shared_->changed.wait(lock, ready); });
            return out;
        }

    private:
        template <class Wait>
        ReceiveStatus take(std::optional<T>& out, Wait wait)
        {
            out.reset();
            if (!shared_)
                return ReceiveStatus::disconnected;
            {
                std::unique_lock lock(shared_->mutex);
                wait(lock, [&] { return !shared_->items.empty() || shared_->producers == 0; });
                if (shared_->items.empty())
                    return shared_->producers == 0 ? ReceiveStatus::disconnected : ReceiveStatus::empty;
                out.emplace(std::move(shared_->items.front()));
                shared_->items.pop_front();
            }
            // A producer may wait for the room just made.
            shared_->changed.notify_all();
            return ReceiveStatus::item;
        }

        std::shared_ptr<Shared> shared_;
    };

    // One consumer and one producer of a queue that holds at most `capacity`
    // items; copy the producer for more.
    static std::pair<Producer, Consumer> open(std::size_t capacity)
    {
        auto shared = std::make_shared<Shared>();
        shared->capacity = capacity;
        return {Producer(shared), Consumer(shared)};
    }

    // The same without a limit: sends never wait and never find it full.
    static std::pair<Producer, Consumer> open_unbounded() { return open(std::numeric_limits<std::size_t>::max()); }
};

}  // namespace qm
