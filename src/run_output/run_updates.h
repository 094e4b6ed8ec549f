#pragma once
// The event that tells the main window what a run's monitor just stored:
// the rows of one stored group (output chunks and canonical events, in the
// shapes the desktop snapshot's run object holds them) with the run's status
// and attention as stored then. A window showing the run appends the rows
// instead of reading the whole snapshot again; a change of status tells it
// to read.
//
// The publisher hands updates to the shell on a serial worker of its own
// behind a bounded queue, so that a slow window never holds up a monitor: an
// update that finds the queue full is dropped, and the run is then announced
// without rows (the window reads) once the queue has emptied.

#include "common/serial_worker.h"
#include "run_output/run_output_store.h"
#include "run_records/run_record.h"

#include <boost/describe/class.hpp>
#include <boost/json/fwd.hpp>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr const char* AGENT_RUN_UPDATE_EVENT = "quillmarrow://agent-run-update";
// Rows of one update above this many bytes of text are left out: the
// window reads the snapshot instead of taking one large event.
inline constexpr std::size_t RUN_UPDATE_ROWS_BYTES = 256 * 1024;
// Updates waiting for the shell; a further one is dropped.
inline constexpr std::size_t RUN_UPDATES_QUEUED = 64;

struct AgentRunUpdate {
    std::string run_id;
    std::string task_id;
    AgentRunStatus status = AgentRunStatus::running;
    bool needs_input = false;
    // The rows just stored, in order; none when the update tells only of a
    // change the window reads the snapshot for.
    std::optional<StoredRunRead> rows;
};

// The event's payload as the window receives it. "output" and "events" are
// the stored rows (empty lists for an update of state alone), or both null
// when the rows are unknown or above RUN_UPDATE_ROWS_BYTES.
struct AgentRunUpdateEvent {
    std::string run_id;
    std::string task_id;
    AgentRunStatus status = AgentRunStatus::running;
    bool needs_input = false;
    std::optional<std::vector<RunOutputChunk>> output;
    std::optional<std::vector<AgentRunEvent>> events;
};
BOOST_DESCRIBE_STRUCT(AgentRunUpdateEvent, (), (run_id, task_id, status, needs_input, output, events))

boost::json::value agent_run_update_json(const AgentRunUpdate& update);

class RunUpdatePublisher {
public:
    using Sink = std::function<void(std::string_view event, boost::json::value payload)>;

    explicit RunUpdatePublisher(std::size_t queued = RUN_UPDATES_QUEUED);
    // Hands on what is queued, then ends the worker's thread.
    ~RunUpdatePublisher();
    RunUpdatePublisher(const RunUpdatePublisher&) = delete;
    RunUpdatePublisher& operator=(const RunUpdatePublisher&) = delete;

    // Where updates go; without a sink they are discarded.
    void set_sink(Sink sink);
    // Queues the update and returns at once; never waits for the sink.
    void publish(AgentRunUpdate update);
    // Returns once everything published before has reached the sink.
    void drain();

private:
    // One queued update's job: delivers it, then, as the last job queued,
    // announces the dropped runs.
    void send(const AgentRunUpdate& update);
    void deliver(const AgentRunUpdate& update);

    std::mutex mutex_;
    std::condition_variable changed_;
    // Jobs queued on the worker and not yet finished.
    std::size_t pending_ = 0;
    // Runs whose update was dropped, by id: announced without rows once the
    // queue is empty.
    std::map<std::string, AgentRunUpdate> dropped_;
    std::shared_ptr<Sink> sink_;
    bool stopping_ = false;
    // Last, so that its thread ends before the state its jobs use.
    SerialWorker worker_;
};

}  // namespace qm
