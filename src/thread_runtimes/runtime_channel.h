/*
 * Passes items between threads through one state object that both ends hold by shared pointer,
 * guarded by one mutex and signalled by one condition variable. open() makes the state and its
 * first sender; copying a sender raises the sender count, and destroying or resetting one lowers
 * it. A send appends under the lock and then wakes the receiver, whose three ways of receiving all
 * go through receive_until(). Whichever end lets go last frees the state.
 */
#pragma once
// An unbounded first-in-first-out channel with any number of senders and one
// receiver. The receiver learns that the channel is closed once every sender
// is gone and the queue is empty; a send fails once the receiver is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

// empty means that nothing is queued yet but a sender remains, so asking again can succeed; after
// closed no item can follow.
enum class ReceiveStatus { item, empty, closed };

template <class T>
class RuntimeChannel {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> items;
        std::size_t senders = 0;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Shared> shared) : shared_(std::move(shared))
        {
            std::lock_guard lock(shared_->mutex);
            ++shared_->senders;
        }
        Sender(const Sender& other) : Sender(other.shared_) {}
        // A move hands over the pointer together with its place in the sender count, so the count
        // stays as it is.
        Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
        // The by-value parameter already has its own place in the count, so self-assignment is
        // harmless: with one sender the copy makes two, reset() goes back to one, and the move
        // keeps that one.
        Sender& operator=(Sender other) noexcept
        {
            reset();
            shared_ = std::move(other.shared_);
            return *this;
        }
        ~Sender() { reset(); }

        explicit operator bool() const { return shared_ != nullptr; }

        // False (and the item dropped) when the receiver is gone.
        bool send(T item) const
        {
            if (!shared_)
                return false;
            {
                std::lock_guard lock(shared_->mutex);
                if (!shared_->receiver_alive)
                    return false;
                shared_->items.push_back(std::move(item));
            }
            shared_->changed.notify_all();
            return true;
        }

        void reset()
        {
            if (!shared_)
                return;
            {
                std::lock_guard lock(shared_->mutex);
                --shared_->senders;
            }
            // Needed when the count reaches zero: a receiver waiting without limit would otherwise
            // not learn that the channel closed. shared_ is released only afterwards, since it
            // keeps the condition variable alive.
            shared_->changed.notify_all();
            shared_.reset();
        }

    private:
        std::shared_ptr<Shared> shared_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept
        {
            reset();
            shared_ = std::move(other.shared_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { reset(); }

        explicit operator bool() const { return shared_ != nullptr; }

        // Without waiting.
        ReceiveStatus try_receive(std::optional<T>& out) { return receive_until(out, std::nullopt, false); }
        // Waits up to `timeout` for an item.
        ReceiveStatus receive_for(std::optional<T>& out, std::chrono::milliseconds timeout)
        {
            return receive_until(out, std::chrono::steady_clock::now() + timeout, false);
        }
        // Waits without limit; none once the channel is closed.
        std::optional<T> receive()
        {
            std::optional<T> out;
            receive_until(out, std::nullopt, true);
            return out;
        }

        void reset()
        {
            if (!shared_)
                return;
            // Leftover items are swapped out and destroyed after the lock is released, because an
            // item's destructor may itself use a channel, even this one.
            std::deque<T> dropped;
            {
                std::lock_guard lock(shared_->mutex);
                shared_->receiver_alive = false;
                dropped.swap(shared_->items);
            }
            shared_.reset();
        }

    private:
        ReceiveStatus receive_until(std::optional<T>& out,
                                    std::optional<std::chrono::steady_clock::time_point> deadline, bool forever)
        {
            out.reset();
            if (!shared_)
                return ReceiveStatus::closed;
            std::unique_lock lock(shared_->mutex);
            auto ready = [&] { return !shared_->items.empty() || shared_->senders == 0; };
            if (forever)
                shared_->changed.wait(lock, ready);
            else if (deadline)
                shared_->changed.wait_until(lock, *deadline, ready);
            // Items come before the closed test: with two queued and no sender left, three calls
            // give item, item, closed.
            if (!shared_->items.empty()) {
                out.emplace(std::move(shared_->items.front()));
                shared_->items.pop_front();
                return ReceiveStatus::item;
            }
            return shared_->senders == 0 ? ReceiveStatus::closed : ReceiveStatus::empty;
        }

        std::shared_ptr<Shared> shared_;
    };

    static std::pair<Sender, Receiver> open()
    {
        // The sender is counted before the receiver is handed out, so a new channel does not look
        // closed.
        auto shared = std::make_shared<Shared>();
        return {Sender(shared), Receiver(shared)};
    }
};

}  // namespace qm
