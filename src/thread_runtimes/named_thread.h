#pragma once
// Threads of the thread runtimes: named for the system's process listings
// (at most 15 bytes; longer names are cut), and joined with a deadline so
// that a reader held up by a pipe that some escaped grandchild keeps open
// never holds up the runtime that owns it.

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

class RuntimeThread {
public:
    template <class Fn>
    static Result<RuntimeThread, std::string> start(std::string name, Fn body)
    {
        if (name.size() > 15)
            name.resize(15);
        RuntimeThread thread;
        try {
            thread.thread_ = std::thread([done = thread.done_, name, body = std::move(body)]() mutable {
                pthread_setname_np(pthread_self(), name.c_str());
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

    RuntimeThread() : done_(std::make_shared<Done>()) {}
    RuntimeThread(RuntimeThread&&) noexcept = default;
    RuntimeThread& operator=(RuntimeThread&& other) noexcept
    {
        if (thread_.joinable())
            thread_.detach();
        thread_ = std::move(other.thread_);
        done_ = std::move(other.done_);
        return *this;
    }
    ~RuntimeThread()
    {
        if (thread_.joinable())
            thread_.detach();
    }

    // Joins when the thread ends within `timeout`, else lets it run on
    // detached; whether it was joined.
    bool join_for(std::chrono::milliseconds timeout)
    {
        if (!thread_.joinable())
            return true;
        bool finished = false;
        {
            std::unique_lock lock(done_->mutex);
            finished = done_->changed.wait_for(lock, timeout, [&] { return done_->finished; });
        }
        if (finished) {
            thread_.join();
            return true;
        }
        thread_.detach();
        return false;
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
