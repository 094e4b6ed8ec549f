#pragma once
// A few long-lived helper threads that share the calling thread's loops
// over an index range: `run(count, job)` calls job(i) for every i below
// `count`, spread over the helpers and the caller, and returns when all are
// done. The helpers live as long as the pool, so whatever they keep per
// thread (parsers, buffers) is made once rather than for every loop.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class HelperPool {
public:
    using Job = std::function<void(std::size_t)>;
    // job(index, slot): `slot` names the thread, 0 for the caller and 1 to
    // helpers() for the helpers, so the caller can keep state per thread.
    using SlotJob = std::function<void(std::size_t, std::size_t)>;

    // Starts up to `helpers` threads; a thread that cannot start only makes
    // the loops slower.
    explicit HelperPool(std::size_t helpers);
    ~HelperPool();
    HelperPool(const HelperPool&) = delete;
    HelperPool& operator=(const HelperPool&) = delete;

    std::size_t helpers() const { return threads_.size(); }

    // Calls job(i) for every i below `count`, each once, on the helpers and
    // on the calling thread; returns when all calls have returned.
    void run(std::size_t count, const Job& job);
    void run(std::size_t count, const SlotJob& job);

private:
    void work(const SlotJob& job, std::size_t count, std::size_t slot);
    void serve(std::size_t slot);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable left_;
    const SlotJob* job_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::uint64_t generation_ = 0;
    std::size_t active_ = 0;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qm
