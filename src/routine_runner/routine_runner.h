#pragma once
// The routine runner: one background thread that works in passes. A pass
// follows every run in flight to the end of its task or thread, trims the
// run history and starts every enabled routine whose fire time has come;
// between passes the thread waits 20 seconds. It is the only place where
// runs reach their final statuses and where fire times move forward.

#include "common/time.h"
#include "routine_runner/routine_launch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qm {

inline constexpr std::chrono::seconds ROUTINE_PASS_INTERVAL{20};
// A run left "starting" without task or thread this long after its start
// was interrupted (the application stopped in the middle of a launch).
inline constexpr std::chrono::seconds ROUTINE_LAUNCH_GRACE{120};
// A fire found later than this is dropped under the catch-up policy "skip".
inline constexpr std::chrono::seconds ROUTINE_SKIP_LATENESS{60};
inline constexpr std::int64_t ROUTINE_RUNS_KEPT = 100;

class RoutineRunner {
public:
    using Clock = std::function<SystemTime()>;

    explicit RoutineRunner(std::shared_ptr<const RoutineServices> services, Clock clock = {});
    ~RoutineRunner();
    RoutineRunner(const RoutineRunner&) = delete;
    RoutineRunner& operator=(const RoutineRunner&) = delete;

    // Starts the thread: a pass at once, then one after every wait. Once.
    void start();
    // Raises the stop flag and joins the thread. A pass under way ends after
    // the run or routine it is handling; a wait ends at once.
    void stop();
    bool running() const { return thread_.joinable(); }

    // One pass at `now`: reconcile, trim, fire the due routines.
    void run_one_pass(SystemTime now);

private:
    void reconcile(SystemTime now);
    void fire_due_routines(SystemTime now);
    bool stopping() const { return stop_.load(); }

    std::shared_ptr<const RoutineServices> services_;
    Clock clock_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace qm
