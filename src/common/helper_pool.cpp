/*
 * Shares one loop at a time between the caller and waiting helpers: run publishes the job under
 * the mutex, wakes them and works too. Each thread draws its next index from one atomic counter,
 * so calls on the same pool must not overlap or nest.
 */
#include "common/helper_pool.h"

#include <system_error>

namespace qm {

HelperPool::HelperPool(std::size_t helpers)
{
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads_.emplace_back([this, slot = i + 1] { serve(slot); });
        } catch (const std::system_error&) {
            // Threads already started stay in use; with none, the caller runs the whole loop.
            break;
        }
    }
}

HelperPool::~HelperPool()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_)
        thread.join();
}

void HelperPool::run(std::size_t count, const Job& job)
{
    run(count, SlotJob([&job](std::size_t index, std::size_t) { job(index); }));
}

void HelperPool::run(std::size_t count, const SlotJob& job)
{
    {
        std::lock_guard lock(mutex_);
        job_ = &job;
        count_ = count;
        next_.store(0);
        ++generation_;
    }
    wake_.notify_all();
    work(job, count, 0);
    std::unique_lock lock(mutex_);
    // Helpers that wake after this see no job and wait for the next one.
    job_ = nullptr;
    // Helpers use the caller's job through a pointer, so run must outwait every active one.
    left_.wait(lock, [&] { return active_ == 0; });
}

void HelperPool::work(const SlotJob& job, std::size_t count, std::size_t slot)
{
    for (auto index = next_.fetch_add(1); index < count; index = next_.fetch_add(1))
        job(index, slot);
}

void HelperPool::serve(std::size_t slot)
{
    std::uint64_t seen = 0;
    for (;;) {
        const SlotJob* job = nullptr;
        std::size_t count = 0;
        {
            std::unique_lock lock(mutex_);
            // The generation keeps a helper from taking the same job twice.
            wake_.wait(lock, [&] { return closing_ || (generation_ != seen && job_); });
            if (closing_)
                return;
            seen = generation_;
            job = job_;
            count = count_;
            // Counted under the same lock that took the job, so run can't miss this helper.
            ++active_;
        }
        work(*job, count, slot);
        {
            std::lock_guard lock(mutex_);
            --active_;
        }
        left_.notify_all();
    }
}

}  // namespace qm
