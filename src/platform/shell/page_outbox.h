#pragma once
// What the windows' pages are to be told, gathered on the threads that emit
// it and handed over to the window's loop as one ordered batch per window,
// at most once a frame: a stream of thousands of events a second then costs
// the loop a bounded amount of work per frame, and input and painting keep
// their turn.
//
// Nothing a page would read is lost or reordered. Two kinds of event may be
// folded, each only as its emitter declares it:
//   - newest: the event states something whole (a revision), so a newer one
//     for the same window replaces the older one still queued, and is queued
//     at its own place;
//   - append: the event carries rows, so one that agrees with the event
//     queued just before it (same window, same event) on every member but
//     its row lists joins that event, its rows after the earlier rows.
// Every other event goes as it came.

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::shell {

struct PageEventMerge {
    enum class Kind { whole, newest, append };
    Kind kind = Kind::whole;
    // For `append`: the members that hold the rows (arrays). An event
    // without one of them as an array (the rows unknown) is kept whole.
    std::vector<std::string> rows;
};

// One event as a page reads it: {"event":…,"payload":…} as JSON text (valid
// UTF-8), for one window or, without a label, for every window.
struct PageMessage {
    std::optional<std::string> label;
    std::string text;
};

class PageOutbox {
public:
    // Any thread, before the events it names are emitted.
    void set_merge(std::string event, PageEventMerge merge);

    // Any thread. True when the outbox was empty: the caller then asks for
    // a hand-over (one is asked for each time the outbox fills anew).
    bool add(std::optional<std::string> label, std::string_view event, boost::json::value payload);

    // The window's loop: everything queued, in order.
    std::vector<PageMessage> take();

    // The batch for the window `label`: a JSON array of its messages' texts,
    // in order; empty when none is for it.
    static std::string batch_for(const std::vector<PageMessage>& messages, std::string_view label);

private:
    struct Entry {
        std::optional<std::string> label;
        std::string event;
        // Kept while the entry is the last one (it may still take rows);
        // written out as `text` once another is queued after it.
        std::optional<boost::json::value> payload;
        std::string text;
        bool replaced = false;
    };
    void seal(Entry& entry) const;

    mutable std::mutex mutex_;
    std::map<std::string, PageEventMerge, std::less<>> merges_;
    std::vector<Entry> queue_;
    // Where the queued `newest` event of each (window, event) is.
    std::map<std::pair<std::string, std::string>, std::size_t> newest_;
};

}  // namespace qm::shell
