#include "platform/shell/page_courier.h"

#include "common/log.h"

#include <pthread.h>

#include <utility>

namespace qm::shell {

PageCourier::PageCourier(PageOutbox& outbox, std::chrono::microseconds interval, std::function<void()> post,
                         std::chrono::milliseconds patience)
    : outbox_(outbox), interval_(interval), post_(std::move(post)), patience_(patience),
      thread_([this](std::stop_token stop) { run(std::move(stop)); })
{
}

PageCourier::~PageCourier()
{
    thread_.request_stop();
    woken_cv_.notify_all();
}

void PageCourier::add(std::optional<std::string> label, std::string_view event, boost::json::value payload)
{
    if (outbox_.add(std::move(label), event, std::move(payload)))
        wake();
}

void PageCourier::wake()
{
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    woken_cv_.notify_one();
}

std::vector<PageMessage> PageCourier::collect(Collect what)
{
    // With `taking_` held the courier adds no batch to `ready_`, so the
    // outbox's rest, taken first, still comes after it.
    std::unique_lock taking(taking_, std::defer_lock);
    std::vector<PageMessage> rest;
    if (what == Collect::everything) {
        taking.lock();
        rest = outbox_.take();
    }
    std::vector<PageMessage> messages;
    std::lock_guard lock(mutex_);
    for (auto& batch : ready_)
        std::move(batch.begin(), batch.end(), std::back_inserter(messages));
    ready_.clear();
    std::move(rest.begin(), rest.end(), std::back_inserter(messages));
    // In the same step as `ready_` empties: the courier, which waits for
    // both, never sees a moment with neither.
    if (!messages.empty()) {
        in_pages_ += 1;
        last_hand_over_ = std::chrono::steady_clock::now();
    }
    return messages;
}

void PageCourier::delivered()
{
    {
        std::lock_guard lock(mutex_);
        if (in_pages_ > 0)
            in_pages_ -= 1;
        if (in_pages_ == 0)
            overdue_logged_ = false;
    }
    woken_cv_.notify_one();
}

bool PageCourier::pages_free() const
{
    return in_pages_ == 0 || std::chrono::steady_clock::now() - last_hand_over_ >= patience_;
}

void PageCourier::run(std::stop_token stop)
{
    pthread_setname_np(pthread_self(), "qm-page-courier");
    std::unique_lock lock(mutex_);
    const auto may_take = [this] { return woken_ && ready_.empty() && pages_free(); };
    while (!stop.stop_requested()) {
        // Nothing is taken while a batch waits for the loop or runs in the
        // pages, for `patience` at most.
        while (!may_take()) {
            if (stop.stop_requested())
                return;
            if (woken_ && ready_.empty())
                woken_cv_.wait_until(lock, stop, last_hand_over_ + patience_, may_take);
            else
                woken_cv_.wait(lock, stop, [this] { return woken_ && ready_.empty(); });
        }
        woken_ = false;
        // One batch an interval: what is emitted meanwhile joins it.
        woken_cv_.wait_until(lock, stop, last_take_ + interval_, [] { return false; });
        if (stop.stop_requested())
            return;
        // An answer took the outbox meanwhile and its hand-over is in the
        // pages: what came after it waits for that one.
        if (!ready_.empty() || !pages_free()) {
            woken_ = true;
            continue;
        }
        if (in_pages_ > 0 && !overdue_logged_) {
            overdue_logged_ = true;
            log::warnf("window: a page has not run its events for {} ms; the others' go on without it",
                       patience_.count());
        }
        last_take_ = std::chrono::steady_clock::now();
        lock.unlock();
        bool taken = false;
        {
            std::lock_guard taking(taking_);
            auto messages = outbox_.take();
            if (!messages.empty()) {
                std::lock_guard ready(mutex_);
                ready_.push_back(std::move(messages));
                taken = true;
            }
        }
        if (taken)
            post_();
        lock.lock();
    }
}

}  // namespace qm::shell
