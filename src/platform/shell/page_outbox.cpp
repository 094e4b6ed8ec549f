/*
 * Gathers events in a queue under `mutex_` and turns them into JSON text for the pages. `add`
 * folds an event into what is queued where its merge rule allows, and otherwise appends it,
 * writing out the entry before it. `take` empties the queue and writes out what still has a
 * payload, and `batch_for` then picks one window's texts from the result.
 */
#include "platform/shell/page_outbox.h"

#include "common/json/json_text.h"
#include "common/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <utility>

namespace qm::shell {

namespace {

// True when `later` may join `earlier`: both objects with every row member
// an array, and equal in every other member.
bool rows_join(const boost::json::value& earlier, const boost::json::value& later, const std::vector<std::string>& rows)
{
    const auto* first = earlier.if_object();
    const auto* second = later.if_object();
    // With equal sizes, finding each of the first object's keys in the second proves that both
    // have the same keys, so the loop need not run the other way.
    if (!first || !second || first->size() != second->size())
        return false;
    auto is_rows = [&rows](std::string_view key) { return std::find(rows.begin(), rows.end(), key) != rows.end(); };
    for (const auto& member : *first) {
        const auto* other = second->if_contains(member.key());
        if (!other)
            return false;
        if (is_rows(member.key())) {
            if (!member.value().is_array() || !other->is_array())
                return false;
        } else if (member.value() != *other) {
            return false;
        }
    }
    return true;
}

void join_rows(boost::json::value& earlier, boost::json::value&& later, const std::vector<std::string>& rows)
{
    auto& into = earlier.as_object();
    auto& from = later.as_object();
    for (const auto& key : rows) {
        auto& target = into.at(key).as_array();
        for (auto& row : from.at(key).as_array())
            target.push_back(std::move(row));
    }
}

}  // namespace

void PageOutbox::set_merge(std::string event, PageEventMerge merge)
{
    std::lock_guard lock(mutex_);
    merges_.insert_or_assign(std::move(event), std::move(merge));
}

void PageOutbox::seal(Entry& entry) const
{
    // An entry without a payload is already written out or was replaced; leaving it alone makes a
    // second call harmless.
    if (!entry.payload)
        return;
    boost::json::object message;
    message["event"] = entry.event;
    message["payload"] = std::move(*entry.payload);
    entry.payload.reset();
    entry.text = to_json_text(message);
    // The page reads it as a string: a stray byte of a program's output
    // becomes U+FFFD.
    if (!is_valid_utf8(entry.text))
        entry.text = utf8_lossy(entry.text);
}

bool PageOutbox::add(std::optional<std::string> label, std::string_view event, boost::json::value payload)
{
    std::lock_guard lock(mutex_);
    const bool was_empty = queue_.empty();
    PageEventMerge::Kind kind = PageEventMerge::Kind::whole;
    const std::vector<std::string>* rows = nullptr;
    if (auto found = merges_.find(event); found != merges_.end()) {
        kind = found->second.kind;
        rows = &found->second.rows;
    }
    if (kind == PageEventMerge::Kind::append && !queue_.empty()) {
        auto& last = queue_.back();
        // Only the last entry is tried, so rows never move ahead of an event queued in between. A
        // replaced entry has lost its payload and cannot take rows.
        if (!last.replaced && last.payload && last.label == label && last.event == event &&
            rows_join(*last.payload, payload, *rows)) {
            join_rows(*last.payload, std::move(payload), *rows);
            return was_empty;
        }
    }
    if (kind == PageEventMerge::Kind::newest) {
        auto key = std::make_pair(label.value_or(std::string()), std::string(event));
        if (auto found = newest_.find(key); found != newest_.end()) {
            auto& older = queue_[found->second];
            // Marked rather than erased, because erasing would shift the later entries and make
            // the positions in `newest_` wrong.
            older.replaced = true;
            older.payload.reset();
            older.text.clear();
        }
        // The size before the push is the new entry's position: with three entries queued it is 3.
        // It holds until `take` empties the queue and this map together.
        newest_[key] = queue_.size();
    }
    // No rows can join this entry once another follows it, so its text is final.
    if (!queue_.empty())
        seal(queue_.back());
    queue_.push_back(Entry{std::move(label), std::string(event), std::move(payload), {}, false});
    return was_empty;
}

std::vector<PageMessage> PageOutbox::take()
{
    std::vector<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        taken.swap(queue_);
        newest_.clear();
    }
    std::vector<PageMessage> messages;
    messages.reserve(taken.size());
    for (auto& entry : taken) {
        if (entry.replaced)
            continue;
        // Usually only the last entry still has a payload here. It is written after the lock is
        // released, so threads in `add` do not wait for it.
        seal(entry);
        messages.push_back(PageMessage{std::move(entry.label), std::move(entry.text)});
    }
    return messages;
}

std::string PageOutbox::batch_for(const std::vector<PageMessage>& messages, std::string_view label)
{
    std::string batch;
    for (const auto& message : messages) {
        if (message.label && *message.label != label)
            continue;
        // The first text gets the opening bracket and later ones a comma, so texts A and B give
        // [A,B]. With no match the result stays an empty string, not an empty array.
        batch += batch.empty() ? '[' : ',';
        batch += message.text;
    }
    if (!batch.empty())
        batch += ']';
    return batch;
}

}  // namespace qm::shell
