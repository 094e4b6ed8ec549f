// The updates that tell the window what a run's monitor stored: a real run
// on a pseudo-terminal (a small agent script) announces its rows in order,
// as the snapshot holds them, and the publisher never holds up its caller.

#include "run_output/run_updates.h"

#include "common/json/record.h"
#include "runs/run_fixture.h"
#include "runs/run_records.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

namespace qm::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Everything a publisher delivered, in order.
struct Delivered {
    // Guards updates, which the sink fills while the test's own thread waits or reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<boost::json::object> updates;

    // The returned function holds a pointer to this object, which must therefore outlive the last
    // delivery. The tests wait for the final update or drain the publisher before they finish.
    RunUpdatePublisher::Sink sink()
    {
        return [this](std::string_view event, boost::json::value payload) {
            EXPECT_EQ(event, AGENT_RUN_UPDATE_EVENT);
            std::lock_guard lock(mutex);
            updates.push_back(payload.as_object());
            changed.notify_all();
        };
    }

    // Whether an update that `holds` arrives within the test's patience.
    template <class Holds>
    bool wait_for(Holds holds)
    {
        // Each wake-up looks through everything delivered so far, so an update that came before
        // the call counts too. The predicate runs with the mutex held and must not lock it again;
        // after 30 seconds without a match the result is false.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] {
            return std::any_of(updates.begin(), updates.end(), [&](const auto& update) { return holds(update); });
        });
    }
};

class RunUpdatesTest : public RunStoreTest {
protected:
    void SetUp() override
    {
        RunStoreTest::SetUp();
        // The task created by the test needs a workspace with a repository to run in.
        add_repository_workspace();
    }
};

TEST_F(RunUpdatesTest, AMonitoredRunAnnouncesItsStoredRowsInOrderAsTheSnapshotHoldsThem)
{
    // The agent runs a tool, asks for permission and waits for the answer
    // before it goes on: its rows are stored in groups on both sides.
    fs::copy_file(fs::path(QM_TEST_FIXTURES_DIR) / "run_output" / "monitored-agent", bin() / "cursor-agent",
                  fs::copy_options::overwrite_existing);
    ::chmod((bin() / "cursor-agent").c_str(), 0755);
    ::unsetenv("MONITORED_AGENT_MODE");
    Delivered delivered;
    // Set before the task is created, because updates published without a sink are not kept and
    // the first ones would be lost.
    services_->run_updates().set_sink(delivered.sink());
    auto task = create_task(task_request({AgentKind::cursor}));
    const auto id = task.runs.at(0).id;

    // The answer may be written only once the run has asked for it, so the test waits for the flag
    // instead of for a fixed time.
    ASSERT_TRUE(delivered.wait_for([](const boost::json::object& update) { return update.at("needsInput") == true; }));
    ASSERT_TRUE(*services_->terminals().write_terminal_input(id, "yes\n"));
    auto finished = wait_for_agent_run(*services_, id, 30s);
    ASSERT_TRUE(finished);
    ASSERT_EQ(finished->status, AgentRunStatus::completed);
    // The last update (the run's end) follows the wake-up of its waiters.
    ASSERT_TRUE(
        delivered.wait_for([](const boost::json::object& update) { return update.at("status") == "completed"; }));

    // Held to the end of the test, so that the list stays the same while it is walked.
    std::lock_guard lock(delivered.mutex);
    ASSERT_FALSE(delivered.updates.empty());
    EXPECT_EQ(delivered.updates.front().at("status"), "running");
    EXPECT_EQ(delivered.updates.front().at("needsInput"), false);
    EXPECT_EQ(delivered.updates.back().at("status"), "completed");
    // The closing update changes only the state. Its events are an empty array and not null, which
    // would mean that rows were left out.
    EXPECT_EQ(delivered.updates.back().at("events").as_array().size(), 0u);
    boost::json::array output;
    boost::json::array events;
    std::size_t with_rows = 0;
    for (const auto& update : delivered.updates) {
        EXPECT_EQ(update.at("runId"), boost::json::value(id));
        EXPECT_EQ(update.at("taskId"), boost::json::value(task.id));
        // A null here would mean an update sent without its rows, which would leave a gap in the
        // numbering checked below.
        ASSERT_TRUE(update.at("output").is_array()) << boost::json::serialize(update);
        with_rows += update.at("events").as_array().empty() ? 0 : 1;
        for (const auto& chunk : update.at("output").as_array())
            output.push_back(chunk);
        for (const auto& event : update.at("events").as_array())
            events.push_back(event);
    }
    // More than one update has to carry events, or the test would not show that order holds from
    // one group to the next.
    EXPECT_GT(with_rows, 1u);
    // Every row once, numbered from 1 without a gap.
    for (std::size_t i = 0; i < output.size(); ++i)
        ASSERT_EQ(output[i].at("sequence").as_int64(), static_cast<std::int64_t>(i + 1));
    // Events and output are numbered separately, each from 1.
    for (std::size_t i = 0; i < events.size(); ++i)
        ASSERT_EQ(events[i].at("sequence").as_int64(), static_cast<std::int64_t>(i + 1));

    // The rows the run keeps are the last ones announced, in the same JSON.
    auto stored = lock_and_load_agent_run(database(), id);
    ASSERT_TRUE(stored && *stored);
    const auto& run = **stored;
    ASSERT_TRUE(run.events);
    ASSERT_EQ(run.events->size(), events.size());
    ASSERT_EQ(run.output.size(), output.size());
    // The sizes were just asserted to be equal, so the offset is 0 and row i is compared with the
    // i-th announced one. Comparing the written JSON covers all the fields that are sent.
    for (std::size_t i = 0; i < run.events->size(); ++i)
        EXPECT_EQ(record::write((*run.events)[i]), events[events.size() - run.events->size() + i]) << i;
    for (std::size_t i = 0; i < run.output.size(); ++i)
        EXPECT_EQ(record::write(run.output[i]), output[output.size() - run.output.size() + i]) << i;
}

CanonicalEvent event_with_text(std::string text)
{
    CanonicalEvent event;
    event.id = "e1";
    event.run_id = "r1";
    event.sequence = 7;
    event.kind = CanonicalEventKind::assistant_message;
    event.text = std::move(text);
    return event;
}

// An update has the same six keys in the same order in each case. Output and events are arrays
// when the rows are sent and null when they are not, so the receiver can tell "nothing new" from
// "rows left out".
TEST(RunUpdateJson, CarriesRowsWithinTheBoundAndOnlyTheRunBeyondIt)
{
    struct Case {
        const char* name;
        std::optional<StoredRunRead> rows;
        bool rows_sent;
    };
    RunOutputChunk chunk{"c1", "2026-01-01T00:00:00.000Z", 3, RunOutputStream::stdout, "compiling\n"};
    // An empty StoredRunRead is a known absence of rows and gives empty arrays, while nullopt
    // gives nulls. In the third case the text alone is as long as the bound, which already makes
    // the group too large.
    const Case cases[] = {
        {"a small group", StoredRunRead{{chunk}, {event_with_text("done")}}, true},
        {"a change of state alone", StoredRunRead{}, true},
        {"a group too large", StoredRunRead{{}, {event_with_text(std::string(RUN_UPDATE_ROWS_BYTES, 'x'))}}, false},
        {"rows unknown", std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto json = agent_run_update_json({"r1", "t1", AgentRunStatus::running, true, c.rows}).as_object();
        std::vector<std::string> keys;
        for (const auto& member : json)
            keys.emplace_back(member.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"runId", "taskId", "status", "needsInput", "output", "events"}))
            << c.name;
        EXPECT_EQ(json.at("status"), "running") << c.name;
        EXPECT_EQ(json.at("needsInput"), true) << c.name;
        EXPECT_EQ(json.at("output").is_array(), c.rows_sent) << c.name;
        EXPECT_EQ(json.at("events").is_array(), c.rows_sent) << c.name;
        // Only the first case has rows to compare; the second sends two empty arrays.
        if (c.rows_sent && !c.rows->chunks.empty()) {
            EXPECT_EQ(json.at("output").as_array().at(0), record::write(chunk)) << c.name;
            EXPECT_EQ(json.at("events").as_array().at(0), boost::json::value(canonical_event_json(c.rows->events[0])));
        }
    }
}

TEST(RunUpdatePublisher, AFullQueueDropsWithoutWaitingAndTheRunIsAnnouncedWithoutRows)
{
    // Kept small so that the counts can be followed: update 1 is with the sink, 2 to 5 fill the
    // queue, and 6 to 8 are dropped.
    constexpr std::size_t QUEUED = 4;
    RunUpdatePublisher publisher(QUEUED);
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    Delivered delivered;
    bool first = true;
    publisher.set_sink([&](std::string_view event, boost::json::value payload) {
        // Only the first delivery is held. A second set_value on the same promise would throw.
        if (std::exchange(first, false)) {
            entered.set_value();
            released.wait();
        }
        delivered.sink()(event, std::move(payload));
    });
    auto update = [](std::int64_t sequence, AgentRunStatus status) {
        RunOutputChunk chunk{"c", "2026-01-01T00:00:00.000Z", sequence, RunOutputStream::stdout, "line\n"};
        return AgentRunUpdate{"r1", "t1", status, false, StoredRunRead{{chunk}, {}}};
    };
    // The first is with the held sink; the queue then fills and three more
    // are dropped, all while the sink is held: publishing never waits.
    publisher.publish(update(1, AgentRunStatus::running));
    // Waits until the sink has taken update 1 out of the queue. Otherwise it might still use one
    // of the four places, and the number of dropped updates would vary.
    entered.get_future().wait();
    // These seven calls run while the sink is blocked, so a publish that waited for room would
    // hang the test here.
    for (std::int64_t sequence = 2; sequence <= static_cast<std::int64_t>(QUEUED) + 4; ++sequence)
        publisher.publish(update(sequence, AgentRunStatus::running));
    release.set_value();
    // Returns once the queue is delivered, including the notice for the dropped updates. Update
    // 100 therefore finds room and comes after that notice.
    publisher.drain();
    publisher.publish(update(100, AgentRunStatus::completed));
    publisher.drain();

    std::lock_guard lock(delivered.mutex);
    // Update 1, the four queued ones, a single notice for the three dropped ones, and the
    // completed one: seven in all.
    ASSERT_EQ(delivered.updates.size(), 1 + QUEUED + 1 + 1);
    for (std::size_t i = 0; i <= QUEUED; ++i)
        EXPECT_EQ(delivered.updates[i].at("output").as_array().at(0).at("sequence"), static_cast<std::int64_t>(i + 1));
    const auto& announced = delivered.updates[QUEUED + 1];
    EXPECT_EQ(announced.at("runId"), "r1");
    // The notice names the run but has null for its rows, since those of the dropped updates are
    // gone.
    EXPECT_TRUE(announced.at("output").is_null());
    EXPECT_TRUE(announced.at("events").is_null());
    EXPECT_EQ(delivered.updates.back().at("status"), "completed");
}

TEST(RunUpdatePublisher, WithoutASinkNothingIsKept)
{
    // With room for one update, ten kept ones would overflow the queue, and a notice without rows
    // would turn up later.
    RunUpdatePublisher publisher(1);
    for (int i = 0; i < 10; ++i)
        publisher.publish({"r1", "t1", AgentRunStatus::running, false, StoredRunRead{}});
    // Draining has to return even though no sink was ever set.
    publisher.drain();
    Delivered delivered;
    publisher.set_sink(delivered.sink());
    publisher.publish({"r1", "t1", AgentRunStatus::failed, false, StoredRunRead{}});
    publisher.drain();
    std::lock_guard lock(delivered.mutex);
    // Just the update published after the sink was set arrives; neither the ten earlier ones nor a
    // notice about them does.
    ASSERT_EQ(delivered.updates.size(), 1u);
    EXPECT_EQ(delivered.updates[0].at("status"), "failed");
}

}  // namespace
}  // namespace qm::testing
