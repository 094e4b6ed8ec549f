#include "run_output/run_updates.h"

#include "common/json/record.h"
#include "common/log.h"
#include "common/named_thread.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <system_error>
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

}  // namespace

boost::json::value agent_run_update_json(const AgentRunUpdate& update)
{
    boost::json::object json;
    json["runId"] = update.run_id;
    json["taskId"] = update.task_id;
    json["status"] = record::enum_name(update.status);
    json["needsInput"] = update.needs_input;
    if (update.rows && rows_bytes(*update.rows) <= RUN_UPDATE_ROWS_BYTES) {
        boost::json::array output;
        output.reserve(update.rows->chunks.size());
        for (const auto& chunk : update.rows->chunks)
            output.push_back(record::write(chunk));
        boost::json::array events;
        events.reserve(update.rows->events.size());
        for (const auto& event : update.rows->events)
            events.push_back(canonical_event_json(event));
        json["output"] = std::move(output);
        json["events"] = std::move(events);
    } else {
        json["output"] = nullptr;
        json["events"] = nullptr;
    }
    return json;
}

RunUpdatePublisher::RunUpdatePublisher(std::size_t queued) : capacity_(queued == 0 ? 1 : queued) {}

RunUpdatePublisher::~RunUpdatePublisher()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void RunUpdatePublisher::set_sink(Sink sink)
{
    std::lock_guard lock(mutex_);
    sink_ = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
}

void RunUpdatePublisher::publish(AgentRunUpdate update)
{
    std::unique_lock lock(mutex_);
    if (!sink_ || stopping_)
        return;
    if (!started_) {
        try {
            thread_ = std::thread([this] {
                name_this_thread("qm-run-updates");
                run();
            });
            started_ = true;
        } catch (const std::system_error& error) {
            log::warnf("run updates are not sent: no thread ({})", error.what());
            sink_.reset();
            return;
        }
    }
    if (queue_.size() >= capacity_) {
        // The window learns of the run again once there is room, and reads it.
        auto run_id = update.run_id;
        update.rows.reset();
        dropped_.insert_or_assign(std::move(run_id), std::move(update));
        return;
    }
    // A run announced later without rows is announced as it is now.
    if (auto found = dropped_.find(update.run_id); found != dropped_.end()) {
        found->second.status = update.status;
        found->second.needs_input = update.needs_input;
    }
    queue_.push_back(std::move(update));
    lock.unlock();
    changed_.notify_all();
}

void RunUpdatePublisher::drain()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !started_ || (queue_.empty() && dropped_.empty() && !busy_); });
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
    }
}

void RunUpdatePublisher::run()
{
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return stopping_ || !queue_.empty() || !dropped_.empty(); });
        if (queue_.empty() && dropped_.empty())
            return;
        AgentRunUpdate update;
        if (!queue_.empty()) {
            update = std::move(queue_.front());
            queue_.pop_front();
        } else {
            auto first = dropped_.begin();
            update = std::move(first->second);
            dropped_.erase(first);
        }
        busy_ = true;
        lock.unlock();
        deliver(update);
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace qm
