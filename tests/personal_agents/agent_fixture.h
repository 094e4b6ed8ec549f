/*
 * Gives each test an agent service with its own data directory, and points PATH and HOME at the
 * fake runtimes. Messages and turn states go from the service through its two sinks into a
 * recorder, from which a test takes copies or waits for a condition. Agents are created through
 * save_agent, the same call the service is used with, so their settings reach the data directory.
 * Construction and destruction order matter, because the sinks refer back to the fixture.
 */
#pragma once
// An agent service over a temporary data directory, with the fake runtimes
// on PATH and an in-memory catalogue of skills and connectors.

#include "fake_runtime.h"
#include "personal_agents/agent_environment.h"
#include "personal_agents/agent_service.h"
#include "personal_agents/agent_store.h"
#include "support/scoped_variable.h"
#include "support/temp_dir.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace qm::testing {

class MemoryCatalog final : public CapabilityCatalog {
public:
    std::vector<AgentSkill> skills;
    std::vector<PluginConnection> plugins;
    // Answers a copy of what the test has put in the public vector, so a change made there shows
    // at the next load.
    Result<std::vector<AgentSkill>, std::string> load_skills() override { return skills; }
    Result<std::vector<PluginConnection>, std::string> load_plugin_connections() override { return plugins; }
};

// What the message sink received, waited on with deadlines.
class Announcements {
public:
    void add(const std::string& agent, const std::optional<std::string>& group, const boost::json::object& record)
    {
        // Guards both lists, since a sink can be called while the test's own thread is reading
        // them.
        std::lock_guard lock(mutex_);
        // A message outside a group gets a JSON null as groupId, so the member is present in every
        // event.
        events_.push_back(boost::json::object{{"agentId", agent},
                                              {"groupId", group ? boost::json::value(*group) : nullptr},
                                              {"entry", record}});
        changed_.notify_all();
    }

    // Waits until `ready(events)` holds; false after 30 s.
    template <class Fn>
    bool wait_for(Fn ready)
    {
        std::unique_lock lock(mutex_);
        // The condition runs with the lock held, so it must not call snapshot or states, which
        // lock the same mutex. Only add wakes the wait; add_state does not.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ready(events_); });
    }

    std::vector<boost::json::object> snapshot()
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void add_state(const AgentTurnState& state)
    {
        std::lock_guard lock(mutex_);
        states_.push_back(state);
    }

    // The turn states announced, as "agent/group:status" ("-" for none).
    std::vector<std::string> states()
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> shown;
        for (const auto& state : states_)
            shown.push_back(state.agent_id.value_or("-") + "/" + state.group_id.value_or("-") + ":" + state.status);
        return shown;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<boost::json::object> events_;
    std::vector<AgentTurnState> states_;
};

struct AgentFixture {
    // Declared first because the variables below read its environment, and therefore destroyed
    // last.
    FakeRuntimes runtimes;
    ScopedVariable path{"PATH", runtimes.environment().at("PATH")};
    ScopedVariable home{"HOME", runtimes.environment().at("HOME")};
    // A value from the developer's shell would move the runtimes' homes, so these variables are
    // cleared.
    ScopedVariable hermes_home{"HERMES_HOME", std::nullopt};
    ScopedVariable goose_root{"GOOSE_PATH_ROOT", std::nullopt};
    ScopedVariable xdg{"XDG_CONFIG_HOME", std::nullopt};
    TempDir data;
    std::shared_ptr<MemoryCatalog> catalog = std::make_shared<MemoryCatalog>();
    std::shared_ptr<AgentService> service = std::make_shared<AgentService>();
    AgentEnvironment environment;
    Announcements announced;

    AgentFixture()
    {
        environment.data_directory = data.path();
        environment.capabilities = catalog;
        environment.executable = [] { return std::optional<std::filesystem::path>("/usr/bin/quillmarrow-test"); };
        // The sinks capture this, so the fixture must not be copied or moved while the service can
        // still call them.
        service->message_sink = [this](const std::string& agent, const std::optional<std::string>& group,
                                       const boost::json::object& record) { announced.add(agent, group, record); };
        service->state_sink = [this](const AgentTurnState& state) { announced.add_state(state); };
    }

    // Members are destroyed in reverse order, so announced goes first although the sinks write to
    // it. Shutting the service down here comes before that.
    ~AgentFixture() { service->shut_down(std::chrono::seconds(5)); }

    static boost::json::object draft(const std::string& name, const std::string& runtime = "hermes")
    {
        return boost::json::object{
            {"name", name},
            {"runtime", runtime},
            {"face",
             boost::json::object{{"locked", false}, {"shape", "round"}, {"eyes", "dots"}, {"color", "#A0b1C2"}}},
        };
    }

    // Saves a new agent and answers its id.
    std::string create(const std::string& name, const std::string& runtime = "hermes")
    {
        auto saved = save_agent(*service, environment, boost::json::object{{"draft", draft(name, runtime)}});
        // A failed save is reported with its error, and the test goes on with an empty id.
        EXPECT_TRUE(saved) << (saved ? "" : saved.error());
        return saved ? std::string(saved->at("id").as_string()) : std::string();
    }
};

}  // namespace qm::testing
