#include "commands/executors.h"

#include "common/named_thread.h"
#include "platform/resources/process_resources.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <pthread.h>

namespace qm::app {

namespace {

// Threads are started on demand, so that a few slow calls never starve every
// other command, and end after they have been idle for a while, so that a
// burst does not keep hundreds of threads and their memory for the life of
// the process.
class BlockingPool {
public:
    BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle)
        : max_threads_(std::max<std::size_t>(1, max_threads)), idle_limit_(idle)
    {
    }
    ~BlockingPool() { shutdown(); }

    void spawn(std::function<void()> work)
    {
        std::unique_lock lock(mutex_);
        if (stopping_)
            return;
        queue_.push_back(std::move(work));
        if (queue_.size() <= idle_) {
            // Woken after the lock is let go, so that the thread does not
            // wake only to wait for it.
            lock.unlock();
            ready_.notify_one();
            return;
        }
        // Every queued item should have a thread of its own to run on.
        if (live_ < max_threads_) {
            try {
                std::thread(&BlockingPool::worker, this).detach();
                ++live_;
            } catch (const std::system_error&) {
                // Out of threads: the work waits for a running one.
            }
        }
    }

    void shutdown()
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        ready_.notify_all();
        ended_.wait(lock, [this] { return live_ == 0; });
    }

    std::size_t threads() const
    {
        std::lock_guard lock(mutex_);
        return live_;
    }

    void set_idle_work(std::function<void()> work)
    {
        std::lock_guard lock(mutex_);
        idle_work_ = work ? std::make_shared<const std::function<void()>>(std::move(work)) : nullptr;
    }

private:
    void worker()
    {
        name_this_thread("qm-blocking");
        std::unique_lock lock(mutex_);
        bool idle_too_long = false;
        for (;;) {
            if (!queue_.empty()) {
                auto work = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                work();
                // The work's captures go before the lock is taken again.
                work = nullptr;
                lock.lock();
                continue;
            }
            if (stopping_ || idle_too_long)
                break;
            ++idle_;
            idle_too_long = !ready_.wait_for(lock, idle_limit_, [this] { return !queue_.empty() || stopping_; });
            --idle_;
        }
        bool last = --live_ == 0;
        bool trim = idle_too_long && last;
        auto idle_work = trim ? idle_work_ : nullptr;
        ended_.notify_all();
        lock.unlock();
        // Nothing of the pool is touched from here on: shut-down may already
        // be destroying it.
        if (idle_work)
            (*idle_work)();
        if (trim)
            return_free_memory();
    }

    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable ended_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_threads_;
    std::chrono::milliseconds idle_limit_;
    std::size_t live_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::shared_ptr<const std::function<void()>> idle_work_;
};

}  // namespace

struct Executors::Impl : std::enable_shared_from_this<Executors::Impl> {
    explicit Impl(const Limits& limits)
        : tasks(limits.task_threads ? limits.task_threads : std::max(1u, std::thread::hardware_concurrency())),
          blocking(limits.max_blocking_threads, limits.blocking_idle)
    {
    }

    class Wait;

    boost::asio::thread_pool tasks;
    BlockingPool blocking;
    std::once_flag stopped;

    mutable std::mutex waits_mutex;
    std::unordered_map<std::uint64_t, std::weak_ptr<Wait>> waits;
    std::uint64_t next_wait = 1;
    bool stopping = false;
};

// A timer on a strand of the task pool; the first of the deadline, a wake
// and shut-down completes it.
class Executors::Impl::Wait final : public PendingWait, public std::enable_shared_from_this<Wait> {
public:
    Wait(const std::shared_ptr<Impl>& owner, std::uint64_t id, std::function<void()> done)
        : owner_(owner), id_(id), strand_(boost::asio::make_strand(owner->tasks)), timer_(strand_),
          done_(std::move(done))
    {
    }

    void start(std::chrono::steady_clock::time_point deadline)
    {
        timer_.expires_at(deadline);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->complete(); });
    }

    void wake() override
    {
        if (fired_.load())
            return;
        boost::asio::post(strand_, [self = shared_from_this()] {
            self->complete();
            self->timer_.cancel();
        });
    }

    // Shut-down: the strand's pool no longer runs anything new.
    void complete_now() { complete(); }

private:
    void complete()
    {
        if (fired_.exchange(true))
            return;
        auto done = std::move(done_);
        done_ = nullptr;
        auto owner = owner_.lock();
        if (!owner)
            return;
        {
            std::lock_guard lock(owner->waits_mutex);
            owner->waits.erase(id_);
        }
        owner->blocking.spawn(std::move(done));
    }

    std::weak_ptr<Impl> owner_;
    std::uint64_t id_;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
    boost::asio::steady_timer timer_;
    std::function<void()> done_;
    std::atomic<bool> fired_{false};
};

Executors::Executors(std::size_t task_threads, std::size_t max_blocking_threads)
    : Executors(Limits{task_threads, max_blocking_threads})
{
}

Executors::Executors(Limits limits) : impl_(std::make_shared<Impl>(limits)) {}

Executors::~Executors() { shutdown(); }

void Executors::spawn_task(std::function<void()> task) { boost::asio::post(impl_->tasks, std::move(task)); }

void Executors::spawn_blocking(std::function<void()> work) { impl_->blocking.spawn(std::move(work)); }

namespace {

// While a command's task runs on this thread and has handed nothing on yet:
// where the work it hands on is kept.
thread_local std::function<void()>* handed_on = nullptr;

}  // namespace

void Executors::spawn_command(std::function<void()> task)
{
    impl_->blocking.spawn([task = std::move(task)] {
        std::function<void()> next;
        handed_on = &next;
        struct Closed {
            ~Closed() { handed_on = nullptr; }
        } closed;
        task();
        handed_on = nullptr;
        if (next)
            next();
    });
}

void Executors::continue_blocking(std::function<void()> work)
{
    if (handed_on && work) {
        *handed_on = std::move(work);
        handed_on = nullptr;
        return;
    }
    spawn_blocking(std::move(work));
}

std::shared_ptr<PendingWait> Executors::wait_until(std::chrono::steady_clock::time_point deadline,
                                                   std::function<void()> done)
{
    std::shared_ptr<Impl::Wait> wait;
    bool stopping = false;
    {
        std::lock_guard lock(impl_->waits_mutex);
        auto id = impl_->next_wait++;
        wait = std::make_shared<Impl::Wait>(impl_, id, std::move(done));
        stopping = impl_->stopping;
        if (!stopping)
            impl_->waits.emplace(id, wait);
    }
    // Shutting down: the wait is over before it starts.
    if (stopping)
        wait->complete_now();
    else
        wait->start(deadline);
    return wait;
}

bool Executors::stopping() const
{
    std::lock_guard lock(impl_->waits_mutex);
    return impl_->stopping;
}

std::size_t Executors::blocking_threads() const { return impl_->blocking.threads(); }

void Executors::set_idle_work(std::function<void()> work) { impl_->blocking.set_idle_work(std::move(work)); }

std::size_t Executors::pending_waits() const
{
    std::lock_guard lock(impl_->waits_mutex);
    return impl_->waits.size();
}

void Executors::shutdown()
{
    std::call_once(impl_->stopped, [this] {
        // Waits end first, so that their completions run as blocking work
        // before that pool stops, and no timer keeps the task pool busy.
        std::vector<std::shared_ptr<Impl::Wait>> waits;
        {
            std::lock_guard lock(impl_->waits_mutex);
            impl_->stopping = true;
            for (auto& [id, weak] : impl_->waits)
                if (auto wait = weak.lock())
                    waits.push_back(std::move(wait));
        }
        for (auto& wait : waits)
            wait->wake();
        waits.clear();
        impl_->tasks.join();
        impl_->blocking.shutdown();
    });
}

}  // namespace qm::app
