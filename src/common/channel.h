#pragma once
// The bounded queue between threads: first in, first out, a capacity,
// counted producers and one consumer. A producer handle that goes away
// lowers the count; the consumer learns that no producer is left once the
// queue is empty. Dropping the consumer makes later sends fail (and wakes a
// producer waiting for room).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace qm {

enum class SendFailure { full, closed };

// "sending on a full channel" or "sending on a closed channel".
const char* send_failure_text(SendFailure failure);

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
        Producer(const Producer& other) : Producer(other.shared_) {}
        Producer(Producer&&) noexcept = default;
        Producer& operator=(Producer&& other) noexcept
        {
            if (this != &other) {
                reset();
                shared_ = std::move(other.shared_);
            }
            return *this;
        }
        Producer& operator=(const Producer&) = delete;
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

        // Queues without waiting.
        std::optional<SendFailure> try_send(T item)
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->consumer_alive)
                return SendFailure::closed;
            if (shared_->items.size() >= shared_->capacity)
                return SendFailure::full;
            shared_->items.push_back(std::move(item));
            shared_->changed.notify_all();
            return std::nullopt;
        }

        // Waits while the queue is full; false when the consumer is gone.
        bool send(T item)
        {
            std::unique_lock lock(shared_->mutex);
            shared_->changed.wait(lock, [&] {
                return !shared_->consumer_alive || shared_->items.size() < shared_->capacity;
            });
            if (!shared_->consumer_alive)
                return false;
            shared_->items.push_back(std::move(item));
            shared_->changed.notify_all();
            return true;
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    enum class Receive { item, empty, disconnected };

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
        ~Consumer() { reset(); }

        explicit operator bool() const { return shared_ != nullptr; }

        void reset()
        {
            if (!shared_)
                return;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->consumer_alive = false;
                shared_->items.clear();
            }
            shared_->changed.notify_all();
            shared_.reset();
        }

        // Takes the next item, waiting at most `timeout` (zero: not at all).
        // `disconnected` once the queue is empty and no producer is left.
        Receive receive(T& out, std::chrono::nanoseconds timeout = std::chrono::nanoseconds::zero())
        {
            std::unique_lock lock(shared_->mutex);
            auto ready = [&] { return !shared_->items.empty() || shared_->producers == 0; };
            if (timeout.count() > 0)
                shared_->changed.wait_for(lock, timeout, ready);
            if (!shared_->items.empty()) {
                out = std::move(shared_->items.front());
                shared_->items.pop_front();
                shared_->changed.notify_all();
                return Receive::item;
            }
            return shared_->producers == 0 ? Receive::disconnected : Receive::empty;
        }

        // Waits for the next item; false once empty with no producer left.
        bool receive_blocking(T& out)
        {
            std::unique_lock lock(shared_->mutex);
            shared_->changed.wait(lock, [&] { return !shared_->items.empty() || shared_->producers == 0; });
            if (shared_->items.empty())
                return false;
            out = std::move(shared_->items.front());
            shared_->items.pop_front();
            shared_->changed.notify_all();
            return true;
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    // One consumer and one producer; copy the producer for more.
    static std::pair<Producer, Consumer> open(std::size_t capacity)
    {
        auto shared = std::make_shared<Shared>();
        shared->capacity = capacity;
        return {Producer(shared), Consumer(shared)};
    }
};

}  // namespace qm
