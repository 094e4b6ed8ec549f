#pragma once
// The two pools that commands run on: the task pool (one thread per core) for
// tasks, and the blocking pool for blocking work, where a command's task and
// the body it hands on run one after the other on one thread; and waits that
// hold no thread while they wait.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace qm::app {

// One wait started by Executors::wait_until. Copies of the handle share it.
class PendingWait {
public:
    virtual ~PendingWait() = default;
    // Ends the wait early: its completion runs now (at most once in all).
    // Callable from any thread, also after the wait has ended.
    virtual void wake() = 0;
};

class Executors {
public:
    struct Limits {
        // 0 means one per core.
        std::size_t task_threads = 0;
        // The blocking pool grows on demand up to this; beyond it, work queues.
        std::size_t max_blocking_threads = 512;
        // A blocking thread idle this long ends, so that a burst's threads
        // (and the memory they held) go back to the system.
        std::chrono::milliseconds blocking_idle{10'000};
    };

    explicit Executors(std::size_t task_threads = 0, std::size_t max_blocking_threads = 512);
    explicit Executors(Limits limits);
    ~Executors();
    Executors(const Executors&) = delete;
    Executors& operator=(const Executors&) = delete;

    void spawn_task(std::function<void()> task);
    void spawn_blocking(std::function<void()> work);
    // Runs a command's task on a blocking thread. The first work the task
    // hands on with continue_blocking runs next on that same thread, once the
    // task has returned, instead of waking another thread for it.
    void spawn_command(std::function<void()> task);
    // spawn_blocking; inside a task of spawn_command, the first such work
    // waits for the task to return and then runs on its thread.
    void continue_blocking(std::function<void()> work);

    // Runs `done` once as blocking work: at `deadline`, or earlier when the
    // returned wait is woken, or at shut-down. Until then the wait is a timer
    // on the task pool and holds no thread, so any number of long polls cost
    // none.
    std::shared_ptr<PendingWait> wait_until(std::chrono::steady_clock::time_point deadline, std::function<void()> done);

    // Shut-down has begun: waits end at once.
    bool stopping() const;

    // Threads of the blocking pool right now, busy or idle.
    std::size_t blocking_threads() const;
    // Runs `work` on the pool's last thread each time the blocking pool falls
    // idle (that thread ended after the idle time), before the allocator's
    // free memory goes back to the system: for caches worth keeping only
    // while work comes, whose pages, spread among what the work freed, would
    // keep that memory resident. Replaces the work set before.
    void set_idle_work(std::function<void()> work);
    // Waits started and not yet ended.
    std::size_t pending_waits() const;

    // Ends every wait, stops taking work, lets queued work finish, and joins
    // every thread.
    void shutdown();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::app
