#pragma once
// Long-lived threads: named for the system's process listings (at most 15
// bytes; longer names are cut), and joined with a deadline so that a reader
// held up by a pipe that some escaped grandchild keeps open never holds up
// the owner that stops it.

#include "common/result.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace qm {

inline constexpr std::chrono::seconds READER_JOIN_DEADLINE{2};

// Names the calling thread; a name longer than Linux's 15 bytes is cut.
inline void name_this_thread(std::string name)
{
    if (name.size() > 15)
        name.resize(15);
    ::pthread_setname_np(::pthread_self(), name.c_str());
}

class NamedThread {
public:
    template <class Fn>
    static Result<NamedThread, std::string> start(std::string name, Fn body)
    {
        if (name.size() > 15)
            name.resize(15);
        NamedThread thread;
        try {
            thread.thread_ = std::thread([done = thread.done_, name, body = std::move(body)]() mutable {
                name_this_thread(name);
                body();
                std::lock_guard lock(done->mutex);
                done->finished = true;
                done->changed.notify_all();
            });
        } catch (const std::system_error& error) {
            return tl::unexpected(std::string(error.what()));
        }
        return thread;
    }

    NamedThread() : done_(std::make_shared<Done>()) {}
    NamedThread(NamedThread&&) noexcept = default;
    NamedThread& operator=(NamedThread&& other) noexcept
    {
        if (thread_.joinable())
            thread_.detach();
        thread_ = std::move(other.thread_);
        done_ = std::move(other.done_);
        return *this;
    }
    ~NamedThread()
    {
        if (thread_.joinable())
            thread_.detach();
    }

    // Joins when the thread ends within `timeout`, else lets it run on
    // detached; whether it was joined.
    bool join_for(std::chrono::milliseconds timeout) { return join_until(std::chrono::steady_clock::now() + timeout); }

    // Joins when the thread ends before `deadline`; otherwise, or when called
    // from the thread itself, lets it run on detached. Whether it was joined.
    bool join_until(std::chrono::steady_clock::time_point deadline)
    {
        if (!thread_.joinable())
            return true;
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
            return false;
        }
        bool finished = false;
        {
            std::unique_lock lock(done_->mutex);
            finished = done_->changed.wait_until(lock, deadline, [&] { return done_->finished; });
        }
        if (finished) {
            thread_.join();
            return true;
        }
        thread_.detach();
        return false;
    }

    // Waits for the thread to end however long it takes; from the thread
    // itself it lets it run on detached instead.
    void join()
    {
        if (!thread_.joinable())
            return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach();
        else
            thread_.join();
    }

    void detach()
    {
        if (thread_.joinable())
            thread_.detach();
    }

private:
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
    };
    std::thread thread_;
    std::shared_ptr<Done> done_;
};

}  // namespace qm
