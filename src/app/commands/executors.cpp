#include "app/commands/executors.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace qm::app {

namespace {

// Threads are started on demand: blocking work such as a long poll may hold
// its thread for many seconds, so a fixed pool would let a few slow calls
// starve every other command.
class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads) : max_threads_(max_threads) {}
    ~BlockingPool() { shutdown(); }

    void spawn(std::function<void()> work)
    {
        std::unique_lock lock(mutex_);
        if (stopping_)
            return;
        queue_.push_back(std::move(work));
        ready_.notify_one();
        // Every queued item should have a thread of its own to run on.
        if (queue_.size() > idle_ && live_ < max_threads_) {
            ++live_;
            threads_.emplace_back([this] { worker(); });
        }
    }

    void shutdown()
    {
        std::vector<std::thread> threads;
        {
            std::unique_lock lock(mutex_);
            stopping_ = true;
            ready_.notify_all();
            threads.swap(threads_);
        }
        for (auto& thread : threads)
            if (thread.joinable())
                thread.join();
    }

private:
    void worker()
    {
        pthread_setname_np(pthread_self(), "qm-blocking");
        std::unique_lock lock(mutex_);
        for (;;) {
            if (!queue_.empty()) {
                auto work = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                work();
                lock.lock();
                continue;
            }
            if (stopping_)
                break;
            // Threads stay for later work (bursts do not pay for thread
            // creation again) and are joined at shut-down.
            ++idle_;
            ready_.wait(lock);
            --idle_;
        }
        --live_;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t max_threads_;
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

struct Executors::Impl {
    Impl(std::size_t task_threads, std::size_t max_blocking)
        : tasks(task_threads ? task_threads : std::max(1u, std::thread::hardware_concurrency())),
          blocking(max_blocking)
    {
    }
    boost::asio::thread_pool tasks;
    BlockingPool blocking;
    std::once_flag stopped;
};

Executors::Executors(std::size_t task_threads, std::size_t max_blocking_threads)
    : impl_(std::make_unique<Impl>(task_threads, max_blocking_threads))
{
}

Executors::~Executors()
{
    shutdown();
}

void Executors::spawn_task(std::function<void()> task)
{
    boost::asio::post(impl_->tasks, std::move(task));
}

void Executors::spawn_blocking(std::function<void()> work)
{
    impl_->blocking.spawn(std::move(work));
}

void Executors::shutdown()
{
    std::call_once(impl_->stopped, [this] {
        impl_->tasks.join();
        impl_->blocking.shutdown();
    });
}

}  // namespace qm::app
