#include "run_output/run_updates.h"

#include "common/json/record.h"
#include "common/log.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <utility>

namespace qm {

namespace {

// The text an update's rows carry, about as the window receives it.
std::size_t rows_bytes(const StoredRunRead& rows)
{
    std::size_t bytes = 0;
    for (const auto& chunk : rows.chunks)
        bytes += chunk.text.size() + 128;
    for (const auto& event : rows.events) {
        bytes += 256 + (event.text ? event.text->size() : 0) + (event.title ? event.title->size() : 0);
        if (!event.payload.empty())
            bytes += boost::json::serialize(event.payload).size();
    }
    return bytes;
}

// A stored event in the shape of the snapshot's run events.
AgentRunEvent run_event_row(const CanonicalEvent& event)
{
    return AgentRunEvent{.id = event.id,
                         .item_id = event.item_id,
                         .kind = event.kind,
                         .occurred_at = event.occurred_at,
                         .payload = event.payload,
                         .role = event.role,
                         .run_id = event.run_id,
                         .sequence = event.sequence,
                         .status = event.status,
                         .text = event.text,
                         .title = event.title,
                         .turn_id = event.turn_id};
}

}  // namespace

boost::json::value agent_run_update_json(const AgentRunUpdate& update)
{
    AgentRunUpdateEvent event{update.run_id, update.task_id, update.status, update.needs_input, {}, {}};
    if (update.rows && rows_bytes(*update.rows) <= RUN_UPDATE_ROWS_BYTES) {
        event.output = update.rows->chunks;
        auto& events = event.events.emplace();
        events.reserve(update.rows->events.size());
        for (const auto& row : update.rows->events)
            events.push_back(run_event_row(row));
    }
    return record::write(event);
}

RunUpdatePublisher::RunUpdatePublisher(std::size_t queued) : worker_("qm-run-updates", queued == 0 ? 1 : queued) {}

RunUpdatePublisher::~RunUpdatePublisher()
{
    std::lock_guard lock(mutex_);
    stopping_ = true;
}

void RunUpdatePublisher::set_sink(Sink sink)
{
    std::lock_guard lock(mutex_);
    sink_ = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void RunUpdatePublisher::publish(AgentRunUpdate update)
{
    std::lock_guard lock(mutex_);
    if (!sink_ || stopping_)
        return;
    // What a dropped update leaves: the run announced without rows.
    AgentRunUpdate announcement{update.run_id, update.task_id, update.status, update.needs_input, std::nullopt};
    if (worker_.try_post([this, queued = std::move(update)] { send(queued); })) {
        ++pending_;
        // A run announced later without rows is announced as it is now.
        if (auto found = dropped_.find(announcement.run_id); found != dropped_.end())
            found->second = std::move(announcement);
        return;
    }
    if (pending_ == 0) {
        // Refused with nothing queued: the worker has no thread, and nothing
        // would ever announce the run.
        log::warnf("run updates are not sent: the sender has no thread");
        sink_.reset();
        return;
    }
    // The window learns of the run again once the queue has emptied, and
    // reads it.
    dropped_.insert_or_assign(announcement.run_id, std::move(announcement));
}

void RunUpdatePublisher::drain()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return pending_ == 0 && dropped_.empty(); });
}

void RunUpdatePublisher::deliver(const AgentRunUpdate& update)
{
    std::shared_ptr<Sink> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (!sink)
        return;
    try {
        (*sink)(AGENT_RUN_UPDATE_EVENT, agent_run_update_json(update));
    } catch (const std::exception& error) {
        log::warnf("update of agent run {} not sent: {}", update.run_id, error.what());
    } catch (...) {
        log::warnf("update of agent run {} not sent", update.run_id);
    }
}

void RunUpdatePublisher::send(const AgentRunUpdate& update)
{
    deliver(update);
    std::unique_lock lock(mutex_);
    // Queued updates go first; the last of them announces the dropped runs.
    while (pending_ == 1 && !dropped_.empty()) {
        auto first = dropped_.begin();
        AgentRunUpdate announced = std::move(first->second);
        dropped_.erase(first);
        lock.unlock();
        deliver(announced);
        lock.lock();
    }
    --pending_;
    changed_.notify_all();
}

}  // namespace qm
