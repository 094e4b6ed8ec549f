/*
 * Runs queued jobs one at a time on a thread that the first post or try_post starts. One mutex
 * guards the queue and the flags, and one condition variable carries every change: a job arriving,
 * room appearing, a job ending, the stop. Each waiter therefore tests its own predicate, and
 * changes go out with notify_all, since a single wake-up could reach a waiter whose condition
 * still fails.
 */
#include "common/serial_worker.h"

#include "common/log.h"
#include "common/named_thread.h"

#include <exception>
#include <system_error>

namespace qm {

// A depth of 0 becomes 1: no queue is shorter than 0, so post would wait for room forever.
SerialWorker::SerialWorker(std::string_view name, std::size_t depth) : name_(name), depth_(depth == 0 ? 1 : depth) {}

SerialWorker::~SerialWorker()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void SerialWorker::run_job(const std::function<void()>& job, const std::string& name)
{
    try {
        job();
    } catch (const std::exception& error) {
        log::errorf("a job of {} failed: {}", name, error.what());
    } catch (...) {
        log::errorf("a job of {} failed", name);
    }
}

bool SerialWorker::start()
{
    if (started_)
        return true;
    try {
        thread_ = std::thread([this] { run(); });
        started_ = true;
        return true;
    } catch (const std::system_error& error) {
        log::warnf("{} has no thread of its own ({})", name_, error.what());
        return false;
    }
}

void SerialWorker::post(std::function<void()> job)
{
    std::unique_lock lock(mutex_);
    if (!start()) {
        lock.unlock();
        run_job(job, name_);
        return;
    }
    if (queue_.size() >= depth_) {
        ++posts_waiting_;
        changed_.wait(lock, [this] { return queue_.size() < depth_; });
        --posts_waiting_;
    }
    queue_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
}

std::size_t SerialWorker::posts_waiting()
{
    std::lock_guard lock(mutex_);
    return posts_waiting_;
}

bool SerialWorker::try_post(std::function<void()> job)
{
    std::unique_lock lock(mutex_);
    if (!start() || queue_.size() >= depth_)
        return false;
    queue_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
    return true;
}

void SerialWorker::drain()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void SerialWorker::run()
{
    name_this_thread(name_);
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        // Empty here means stopping, so jobs queued before the stop still run first.
        if (queue_.empty())
            return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so drain cannot see an empty queue while this job
        // has yet to run.
        busy_ = true;
        lock.unlock();
        changed_.notify_all();
        run_job(job, name_);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace qm
