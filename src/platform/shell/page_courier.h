#pragma once
// Carries what the pages are to be told from the outbox to the window's
// loop. Writing a frame's events out as JSON (a streaming run's merged
// output is tens of kilobytes a frame) happens on the courier's own thread,
// at most once an interval, so that the loop only delivers text: the loop
// is the user's first, and its input and painting wait for whatever it runs.
//
// Order holds across both ways out: `collect` gives, in order, what the
// courier has taken, and then (for an answer, whose events must reach the
// page before it) what the outbox still holds.
//
// One hand-over is in the pages at a time: the courier takes from the
// outbox again only once the loop says the pages have run what it last
// collected. Behind a slow page the stream then waits in the outbox, where
// a newer state still replaces an older one and rows still join, rather
// than in the engine's queue as batches that nothing merges any more.
// A page that does not run a hand-over for `patience` (stuck in a script,
// or its process hung) holds the others back no longer: the courier then
// takes again, at most once a `patience`, so the stuck one gets batches at
// that pace and the rest as usual.

#include "platform/shell/page_outbox.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qm::shell {

class PageCourier {
public:
    // `post` asks the loop to call `collect(Collect::taken)` soon; it is
    // called on the courier's thread once for each batch it takes, and
    // never while a hand-over awaits `delivered`.
    PageCourier(PageOutbox& outbox, std::chrono::microseconds interval, std::function<void()> post,
                std::chrono::milliseconds patience = std::chrono::seconds(5));
    // Stops the thread; what it has not taken stays in the outbox.
    ~PageCourier();
    PageCourier(const PageCourier&) = delete;
    PageCourier& operator=(const PageCourier&) = delete;

    // Any thread: queues the event in the outbox (`PageOutbox::add`) and
    // wakes the courier when it is the first since the last take.
    void add(std::optional<std::string> label, std::string_view event, boost::json::value payload);

    enum class Collect {
        // What the courier has taken so far.
        taken,
        // That, then everything the outbox holds now: for an answer.
        everything,
    };
    // The loop: the messages to deliver, in the order they were emitted.
    // Each call that returns messages opens a hand-over, which the loop
    // closes with `delivered` once the pages have run them (at once when
    // it sends them nowhere).
    std::vector<PageMessage> collect(Collect what);
    // Any thread: one hand-over that `collect` opened has been run.
    void delivered();

private:
    void wake();
    // With `mutex_` held: no hand-over is in the pages, or the newest has
    // waited `patience_`.
    bool pages_free() const;
    void run(std::stop_token stop);

    PageOutbox& outbox_;
    const std::chrono::microseconds interval_;
    const std::function<void()> post_;
    const std::chrono::milliseconds patience_;

    // Held while messages leave the outbox and until they are in `ready_`:
    // an answer's `collect` then never overtakes a batch being written out.
    std::mutex taking_;
    std::mutex mutex_;
    std::condition_variable_any woken_cv_;
    bool woken_ = false;
    std::deque<std::vector<PageMessage>> ready_;
    // Hand-overs collected and not yet run by the pages.
    int in_pages_ = 0;
    // When the newest of them was collected.
    std::chrono::steady_clock::time_point last_hand_over_{};
    // Whether the pages' slowness has been logged since they last caught up.
    bool overdue_logged_ = false;
    std::chrono::steady_clock::time_point last_take_{};
    // Last: it stops before the members it reads are gone.
    std::jthread thread_;
};

}  // namespace qm::shell
