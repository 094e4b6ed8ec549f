#pragma once
// The two pools that commands run on: the task pool (one thread per core) for
// command tasks, and the blocking pool for the blocking work of their bodies.

#include <cstddef>
#include <functional>
#include <memory>

namespace qm::app {

class Executors {
public:
    // task_threads 0 means one per core. The blocking pool grows on demand up
    // to `max_blocking_threads`; beyond that, work queues.
    explicit Executors(std::size_t task_threads = 0, std::size_t max_blocking_threads = 512);
    ~Executors();
    Executors(const Executors&) = delete;
    Executors& operator=(const Executors&) = delete;

    void spawn_task(std::function<void()> task);
    void spawn_blocking(std::function<void()> work);

    // Stops taking work, lets queued work finish, and joins every thread.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::app
