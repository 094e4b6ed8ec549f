/*
 * Lets tests run a broker and steer what happens behind it. Requests that the broker passes on end
 * in the handler, which records each one, waits while the hold is set and then returns the current
 * reply. One mutex guards all of the handler's state, and one condition variable serves both the
 * held actions and the test that waits for them. A test must check that the broker pointer is set
 * before using the accessors, since a failed start leaves it null.
 */
#pragma once
// A running broker over a temporary data directory whose action handler
// records what reaches it, can hold actions until released, and answers a
// chosen reply.

#include "browser/browser_broker.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

namespace qm::testing {

class RecordingHandler final : public BrowserActionHandler {
public:
    Result<boost::json::value, BrowserBrokerError> run_browser_action(const BrowserActionRequest& request) override
    {
        std::unique_lock lock(mutex_);
        seen_.push_back(request);
        ++running_;
        changed_.notify_all();
        // The request is recorded and counted before this wait, so a test can see a held action.
        // The wait gives up the mutex, which lets further actions enter, and the reply is read
        // only afterwards, so one set during the hold applies to held actions too.
        changed_.wait(lock, [this] { return !hold_; });
        --running_;
        return reply_;
    }

    std::vector<BrowserActionRequest> seen()
    {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    void set_reply(Result<boost::json::value, BrowserBrokerError> reply)
    {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    void hold()
    {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release()
    {
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
        }
        changed_.notify_all();
    }
    // Waits (at most 30 s) until `count` actions are held in the handler.
    bool wait_running(int count)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return running_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BrowserActionRequest> seen_;
    Result<boost::json::value, BrowserBrokerError> reply_ = boost::json::value(boost::json::object{{"message", "ok"}});
    bool hold_ = false;
    int running_ = 0;
};

struct BrokerFixture {
    TempDir dir;
    // Members are initialized in this order, and each path builds on the one before. The canonical
    // form lets tests compare paths with the broker's even if the temporary folder lies behind a
    // link.
    std::filesystem::path data = std::filesystem::canonical(dir.path());
    std::filesystem::path worktree = data / "worktrees" / "run-1";
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::shared_ptr<BrowserBroker> broker;

    explicit BrokerFixture(BrokerHttpLimits limits = {})
    {
        std::filesystem::create_directories(worktree);
        auto started = BrowserBroker::start(data, handler, limits);
        if (started)
            broker = *started;
    }
    ~BrokerFixture()
    {
        // Held actions must be let go before the stop, or their threads would still sit in the
        // handler while the broker shuts down.
        handler->release();
        if (broker)
            broker->stop();
    }
    BrokerCore& core() { return *broker->core(); }
    int port() { return broker->core()->port; }
    std::string bearer() { return "Bearer " + broker->core()->token; }
};

}  // namespace qm::testing
