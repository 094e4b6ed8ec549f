#pragma once
// One thread that runs the jobs handed to it one at a time, in the order
// they were handed over, while the thread that hands them over goes on with
// its own work: a monitor parses its next reads while the last ones are
// stored. At most `depth` jobs wait; a further one waits for room, so a
// worker that falls behind slows its producer instead of holding everything
// in memory; a producer that must never wait offers its jobs with
// `try_post` instead, and is refused while the queue is full. The thread
// starts with the first job; where it cannot start, posted jobs run on the
// caller's thread and offered ones are refused.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qm {

class SerialWorker {
public:
    // `name` names the thread in process listings (at most 15 bytes).
    SerialWorker(std::string_view name, std::size_t depth);
    // Runs what is still queued, then ends the thread.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues `job` behind the jobs before it; waits while `depth` jobs wait.
    // A job that throws is logged and the next one runs.
    void post(std::function<void()> job);
    // Queues `job` when fewer than `depth` jobs wait and returns true; returns
    // false at once, the job not run, when the queue is full or no thread can
    // start. Never waits for a job.
    bool try_post(std::function<void()> job);
    // Returns once every job posted before has run.
    void drain();
    // The posts that wait for room right now.
    std::size_t posts_waiting();

private:
    // Starts the thread unless it runs; false (logged) where it cannot
    // start. The caller holds the lock.
    bool start();
    void run();
    static void run_job(const std::function<void()>& job, const std::string& name);

    std::string name_;
    std::size_t depth_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    std::size_t posts_waiting_ = 0;
    bool busy_ = false;
    bool stopping_ = false;
    bool started_ = false;
    std::thread thread_;
};

}  // namespace qm
