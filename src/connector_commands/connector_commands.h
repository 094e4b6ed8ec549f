/*
 * Declares the request records and the handlers that take them. Each record is described to
 * Boost.Describe, so its fields can be read by name, and marked strict through RecordTraits. The
 * records carry plain values; ranges and allowed words are checked in the handlers.
 */
#pragma once
// The phase_twelve commands of plugins, bindings and the background runner.
// Each fails with a JSON string, the message itself; each that changes
// something answers with the connectors snapshot.

#include "agents/agent_kind_record.h"
#include "common/document_form.h"
#include "common/json/record.h"
#include "connectors_snapshot/connectors_snapshot.h"
#include "plugins/command_checks.h"

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qm {

// Forward declarations are enough, since the handlers take these classes by reference.
class ApplicationState;
class ThreadServices;
class WorkspaceServices;

// Makes a record refuse fields it does not know. Use it inside namespace qm, right after the
// record is described; it is undefined below so that it does not reach including files.
#define QM_STRICT_RECORD(Type)                                                                                         \
    template <>                                                                                                        \
    struct RecordTraits<Type> : DefaultRecordTraits {                                                                  \
        static constexpr bool deny_unknown_fields = true;                                                              \
    };

struct SavePluginRequest {
    // Absent for a new connection, which then gets a fresh UUID.
    std::optional<std::string> id;
    std::string plugin_id;
    std::string name;
    std::string description;
    std::string transport;
    // Kept as raw JSON because the allowed keys depend on the transport.
    boost::json::value configuration;
    // Absent in a bearer save means the token already stored is kept.
    std::optional<std::string> credential;
    bool connected = false;
    bool enabled = false;
    std::string tool_policy;
};
// A new member must be added to this list too, or it is not described.
BOOST_DESCRIBE_STRUCT(SavePluginRequest, (),
                      (id, plugin_id, name, description, transport, configuration, credential, connected, enabled,
                       tool_policy))
QM_STRICT_RECORD(SavePluginRequest)

struct SelectChannelRequest {
    // The connection's id; channel_id names one of the channels stored in it.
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

struct SaveBindingsRequest {
    std::string target_kind;
    // A UUID when target_kind is "thread".
    std::string target_id;
    std::vector<std::string> skill_ids;
    std::vector<std::string> plugin_ids;
};
BOOST_DESCRIBE_STRUCT(SaveBindingsRequest, (), (target_kind, target_id, skill_ids, plugin_ids))
QM_STRICT_RECORD(SaveBindingsRequest)

#undef QM_STRICT_RECORD

ConnectorReply connector_snapshot_command(ApplicationState& state);
ConnectorReply save_plugin(ApplicationState& state, const SavePluginRequest& request);
ConnectorReply select_youtube_channel(ApplicationState& state, const SelectChannelRequest& request);
// Answers with the desktop snapshot.
Result<boost::json::value, std::string> start_plugin_oauth(WorkspaceServices& services,
                                                           const PluginOAuthRequest& request, DocumentForm form);
ConnectorReply set_background_runner(ApplicationState& state, const BackgroundRequest& request);
// Takes ThreadServices because changing a thread's bindings also needs its dispatcher.
ConnectorReply save_bindings(ThreadServices& threads, const SaveBindingsRequest& request);

}  // namespace qm
