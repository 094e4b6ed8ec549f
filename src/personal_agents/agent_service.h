#pragma once
// The shared state of the personal-agent service: the store lock, the
// registry of running turns, the presentation map, the shutting-down flag,
// the group-run registry and the message sink. It holds no paths; the data
// directory travels beside it.
//
// Locks are taken in one order: store lock, group-run registry, turn
// registry, presentation map. The turn registry is never held across file
// or process input and output.

#include "common/guarded.h"

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm {

class PipedChild;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct PendingDecision {
    std::string request_id;
    std::string option_id;
};

// One agent's turn in progress.
struct RunningAgentTurn {
    // The id of the turn's assistant record (partial and final).
    std::string turn_id;
    StopFlag stop;
    // {"label", "updatedAt"}.
    boost::json::object progress;
    std::string streaming_text;
    // {"id", "title", "options"} while the runtime waits for the user.
    std::optional<boost::json::object> pending_approval;
    std::optional<PendingDecision> pending_decision;
    std::optional<std::string> browser_session_id;
    std::optional<std::string> group_id;
    // The agent whose message started this turn (a consultation).
    std::optional<std::string> exchange_peer_id;
};

// Called after each chat record is written and for each partial reply:
// (agent id, group id or none, record). May run on any thread, several at
// once; it must not block.
using AgentMessageSink = std::function<void(const std::string& agent_id, const std::optional<std::string>& group_id,
                                            const boost::json::object& record)>;

// A change of what a turn shows beside its chat records: an agent's turn
// started, ended, asked or was answered for a permission, or moved to
// another step; a group's run started or ended.
struct AgentTurnState {
    // None for a group's run.
    std::optional<std::string> agent_id;
    std::optional<std::string> group_id;
    // The agent's status ("idle", "working" or "waiting"), or the group's
    // ("idle" or "working").
    std::string status;
};
BOOST_DESCRIBE_STRUCT(AgentTurnState, (), (agent_id, group_id, status))

// Called with each such change, after it is made and with no lock held. May
// run on any thread, several at once; it must not block.
using AgentStateSink = std::function<void(const AgentTurnState&)>;

// Always held by a shared pointer (turns started from a turn's tools share it).
class AgentService : public std::enable_shared_from_this<AgentService> {
public:
    AgentService() = default;
    AgentService(const AgentService&) = delete;
    AgentService& operator=(const AgentService&) = delete;
    ~AgentService();

    struct StoreState {};
    // Serialises every read-modify-write of agent and group files.
    Guarded<StoreState> store;
    // Agent id (canonical) to its running turn.
    Guarded<std::map<std::string, RunningAgentTurn>> turns;
    // Agent id to what the agent presents beside its chat.
    Guarded<std::map<std::string, boost::json::value>> presentations;
    std::atomic<bool> shutting_down{false};
    // Group id to the stop flag of its running group turn.
    Guarded<std::map<std::string, StopFlag>> group_runs;
    // Installed once, before the service is shared.
    AgentMessageSink message_sink;

    // Installed once, before the service is shared.
    AgentStateSink state_sink;

    // Calls the sink when one is installed.
    void announce(const std::string& agent_id, const std::optional<std::string>& group_id,
                  const boost::json::object& record) const;

    // Announces the agent's status as its turn registry holds it now, or the
    // group's as its run registry does; the caller holds neither.
    void announce_turn_state(const std::string& agent_id, const std::optional<std::string>& group_id);
    void announce_group_state(const std::string& group_id);

    // Keeps a turn thread so that exit can join it; finished ones are joined
    // on the way.
    void adopt_turn_thread(std::thread thread, std::shared_ptr<std::atomic<bool>> done);

    // A turn's runtime process, so that exit can end its process group even
    // when the turn thread is blocked on it.
    void track_runtime(const std::string& turn_id, std::weak_ptr<PipedChild> child);
    void forget_runtime(const std::string& turn_id);

    // Exit: raises the shutting-down flag and every stop flag, ends every
    // runtime process group, and joins the turn threads, waiting at most
    // `limit` in all; a thread still running then is detached, never
    // destroyed joinable.
    void shut_down(std::chrono::milliseconds limit);

    // Turns running now (for tests and the limit of eight).
    std::size_t running_turn_count();

private:
    struct TurnThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    Guarded<std::vector<TurnThread>> threads_;
    Guarded<std::map<std::string, std::weak_ptr<PipedChild>>> runtimes_;
};

}  // namespace qm
