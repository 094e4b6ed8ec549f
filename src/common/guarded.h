#pragma once
// Guarded<T>: state shared between threads, reachable only through a lock.
//
// C++ mutexes do not poison; this wrapper does. A guard that is released while
// an exception unwinds marks the state poisoned, so that later holders can
// react the way each caller requires (most skip their work, some report Busy).

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

template <class T>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guarded& owner, std::unique_lock<std::mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions())
        {
        }
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard()
        {
            if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
                owner_->poisoned_ = true;
        }

        // True when an earlier holder left the state while an exception unwound.
        bool poisoned() const { return owner_->poisoned_; }
        // Accepts the state as it is after a poisoning.
        void clear_poison() { owner_->poisoned_ = false; }

        T& operator*() { return owner_->value_; }
        T* operator->() { return &owner_->value_; }
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        Guarded* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...)
    {
    }
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Guard lock() { return Guard(*this, std::unique_lock<std::mutex>(mutex_)); }

    std::optional<Guard> try_lock()
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock())
            return std::nullopt;
        return Guard(*this, std::move(lock));
    }

    // Runs `fn(T&)` under the lock unless the state is poisoned; returns
    // whether it ran.
    template <class Fn>
    bool with_unpoisoned(Fn&& fn)
    {
        auto guard = lock();
        if (guard.poisoned())
            return false;
        std::forward<Fn>(fn)(*guard);
        return true;
    }

private:
    std::mutex mutex_;
    T value_{};
    bool poisoned_ = false;
};

}  // namespace qm
