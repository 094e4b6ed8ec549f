#pragma once
// The phase_twelve commands of plugins, skills, bindings, the background
// runner and routine removal. Each fails with a JSON string, the message
// itself; each that changes something answers with the connectors snapshot.

#include "agents/agent_kind_record.h"
#include "common/json/record.h"

#include <boost/describe/class.hpp>
#include "common/result.h"
#include "plugins/command_checks.h"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

class ApplicationState;
struct RoutineServices;
class ThreadServices;
class WorkspaceServices;

using ConnectorReply = Result<boost::json::value, std::string>;

#define QM_STRICT_RECORD(Type)                                                                                     \
    template <>                                                                                                    \
    struct RecordTraits<Type> : DefaultRecordTraits {                                                              \
        static constexpr bool deny_unknown_fields = true;                                                          \
    };

struct SavePluginRequest {
    std::optional<std::string> id;
    std::string plugin_id;
    std::string name;
    std::string description;
    std::string transport;
    boost::json::value configuration;
    std::optional<std::string> credential;
    bool connected = false;
    bool enabled = false;
    std::string tool_policy;
};
BOOST_DESCRIBE_STRUCT(SavePluginRequest, (),
                      (id, plugin_id, name, description, transport, configuration, credential, connected, enabled,
                       tool_policy))
QM_STRICT_RECORD(SavePluginRequest)

struct SelectChannelRequest {
    std::string id;
    std::string channel_id;
    std::string tool_policy;
};
BOOST_DESCRIBE_STRUCT(SelectChannelRequest, (), (id, channel_id, tool_policy))
QM_STRICT_RECORD(SelectChannelRequest)

struct PluginOAuthRequest {
    std::string id;
    AgentKind agent = AgentKind::codex;
};
BOOST_DESCRIBE_STRUCT(PluginOAuthRequest, (), (id, agent))
QM_STRICT_RECORD(PluginOAuthRequest)

struct BackgroundRequest {
    bool enabled = false;
};
BOOST_DESCRIBE_STRUCT(BackgroundRequest, (), (enabled))
QM_STRICT_RECORD(BackgroundRequest)

struct SaveSkillRequest {
    std::optional<std::string> id;
    std::string slug;
    std::string name;
    std::string description;
    std::string skill_markdown;
};
BOOST_DESCRIBE_STRUCT(SaveSkillRequest, (), (id, slug, name, description, skill_markdown))
QM_STRICT_RECORD(SaveSkillRequest)

struct SaveBindingsRequest {
    std::string target_kind;
    std::string target_id;
    std::vector<std::string> skill_ids;
    std::vector<std::string> plugin_ids;
};
BOOST_DESCRIBE_STRUCT(SaveBindingsRequest, (), (target_kind, target_id, skill_ids, plugin_ids))
QM_STRICT_RECORD(SaveBindingsRequest)

struct SaveRoutineRequest {
    std::optional<std::string> id;
    std::string name;
    std::string prompt;
    std::string workspace_id;
    AgentKind agent = AgentKind::codex;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string execution_mode;
    std::optional<std::string> thread_folder_id;
    std::string schedule_kind;
    std::string schedule_value;
    std::string timezone;
    std::string permission_mode;
    std::string overlap_policy;
    std::string catchup_policy;
    bool enabled = false;
    std::vector<std::string> skill_ids;
    std::vector<std::string> plugin_ids;
};
BOOST_DESCRIBE_STRUCT(SaveRoutineRequest, (),
                      (id, name, prompt, workspace_id, agent, model, effort, execution_mode, thread_folder_id,
                       schedule_kind, schedule_value, timezone, permission_mode, overlap_policy, catchup_policy,
                       enabled, skill_ids, plugin_ids))
QM_STRICT_RECORD(SaveRoutineRequest)

#undef QM_STRICT_RECORD

ConnectorReply phase_twelve_snapshot(ApplicationState& state);
ConnectorReply phase_twelve_save_plugin(ApplicationState& state, const SavePluginRequest& request);
ConnectorReply phase_twelve_select_youtube_channel(ApplicationState& state, const SelectChannelRequest& request);
ConnectorReply phase_twelve_start_plugin_oauth(WorkspaceServices& services, const PluginOAuthRequest& request);
ConnectorReply phase_twelve_set_background_runner(ApplicationState& state, const BackgroundRequest& request);
ConnectorReply phase_twelve_save_skill(ApplicationState& state, const SaveSkillRequest& request);
ConnectorReply phase_twelve_remove_skill(ApplicationState& state, const IdRequest& request);
ConnectorReply phase_twelve_save_bindings(ThreadServices& threads, const SaveBindingsRequest& request);
ConnectorReply phase_twelve_save_routine(ApplicationState& state, const SaveRoutineRequest& request);
ConnectorReply phase_twelve_remove_routine(ApplicationState& state, const IdRequest& request);
// Launches one run of the routine now, whatever its schedule and switch.
ConnectorReply phase_twelve_run_routine(RoutineServices& services, const IdRequest& request);

}  // namespace qm
