#pragma once
// Joining the threads of workers that have finished, without holding the
// registry's lock while they are joined.

#include <mutex>
#include <thread>
#include <vector>

namespace qm {

// Erases from `workers` every entry whose worker (`worker_of(entry)`, with a
// `std::thread thread` and a `done` flag pointer) has finished, then joins
// their threads with `lock` released, and takes the lock again.
template <class Container, class WorkerOf>
void join_finished_workers(std::unique_lock<std::mutex>& lock, Container& workers, WorkerOf worker_of)
{
    std::vector<std::thread> finished;
    for (auto it = workers.begin(); it != workers.end();) {
        auto& worker = worker_of(*it);
        if (worker.done->load()) {
            finished.push_back(std::move(worker.thread));
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    lock.unlock();
    for (auto& thread : finished)
        if (thread.joinable())
            thread.join();
    lock.lock();
}

}  // namespace qm
