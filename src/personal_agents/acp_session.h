#pragma once
// The client side of the Agent Client Protocol for one turn (and for a model
// lookup): JSON-RPC 2.0, one compact JSON value per line on the runtime's
// standard input and output.

#include "common/result.h"
#include "personal_agents/agent_service.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct AgentEnvironment;
struct RuntimeProcess;

inline constexpr std::size_t MAX_REPLY_BYTES = 256'000;
inline constexpr std::chrono::milliseconds PARTIAL_REPLY_INTERVAL{33};

boost::json::object jsonrpc_request(int id, std::string_view method, boost::json::object params);

// Writes one line; "The runtime connection closed." when the runtime does
// not take it (gone, or not reading until the stop flag or 60 s).
Result<void, std::string> write_runtime_message(RuntimeProcess& runtime, const boost::json::value& message,
                                                const std::atomic<bool>* stop = nullptr);

// The `initialize` parameters this application sends.
boost::json::object initialize_params();

// Whether the settings name a model other than the session's current one.
bool needs_model_switch(const boost::json::object& settings, const boost::json::value& new_session_result);

// {"models": [...], "currentModelId"} from a `session/new` result.
boost::json::object runtime_model_list(const boost::json::value& new_session_result);

// The `mcpServers` of `session/new`: the browser tools, the agent tools and
// the agent's usable connectors. Never logged: it carries tokens.
Result<boost::json::array, std::string> agent_mcp_servers(const AgentEnvironment& environment,
                                                          const boost::json::object& settings,
                                                          const std::filesystem::path& agent_folder,
                                                          const std::string& browser_session_id, int tool_port,
                                                          const std::string& tool_token);

// One turn: handshake, prompt, streamed updates, permissions, stop and
// deadlines. The reply text, or the error text for the chat log.
Result<std::string, std::string> run_agent_session(AgentService& service, const AgentEnvironment& environment,
                                                   const boost::json::object& settings, const std::string& message,
                                                   const std::optional<std::string>& group_id, int depth,
                                                   const StopFlag& stop, RuntimeProcess& runtime);

// The `models` operation: the runtime in a throw-away folder, asked for
// its models in a session of its own.
Result<boost::json::value, std::string> lookup_runtime_models(const AgentEnvironment& environment,
                                                              const boost::json::object& request);

}  // namespace qm
