#pragma once
// A short, one-shot conversation with an agent program over its standard
// input and output: the program in its own process group, a reader thread
// that decodes what it writes (one JSON text per line, or Content-Length
// framed messages) into a bounded channel, requests matched to their
// responses, one deadline for the whole conversation and one byte budget.
// Every failure is "no value"; the caller falls back to its next method.

#include "agents/agent_command.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace qm {

enum class ProbeFraming { content_length, lines };

// How a response is recognised: JSON-RPC by its "id"; a control response by
// "type" "control_response" and the "request_id" of its "response".
enum class ProbeMatch { json_rpc, control };

inline constexpr std::chrono::seconds PROBE_DEADLINE{25};
inline constexpr std::size_t PROBE_MESSAGE_LIMIT = 4 * 1024 * 1024;
inline constexpr std::size_t PROBE_OUTPUT_BUDGET = 4 * 1024 * 1024;
inline constexpr std::size_t PROBE_HEADER_LIMIT = 8192;
inline constexpr std::size_t PROBE_CHANNEL_CAPACITY = 16;

class AgentProbeSession;

struct AgentProbeSessionDeleter {
    // Stops the session: kills the program's group, reaps it, and joins the
    // reader.
    void operator()(AgentProbeSession* session) const;
};
using AgentProbe = std::unique_ptr<AgentProbeSession, AgentProbeSessionDeleter>;

// Starts the command in `directory` with NO_COLOR=1 and without CLAUDECODE;
// its standard error goes to the null device. None when it cannot start.
AgentProbe start_agent_probe(const ProfileCommand& command, const std::filesystem::path& directory,
                             ProbeFraming framing, std::chrono::milliseconds deadline = PROBE_DEADLINE);

// Writes the value as compact JSON in the session's framing.
bool write_probe_message(AgentProbeSession& session, const boost::json::value& message);

// Writes {"jsonrpc":"2.0","id":id,"method":method,"params":params} and waits
// for its response's "result" (null when it has none).
std::optional<boost::json::value> send_probe_request(AgentProbeSession& session, std::uint64_t id,
                                                     std::string_view method, boost::json::value params);

// The first message that matches `id` in `mode`, dropping every other one;
// none at the deadline, when the program's output has ended, or when a
// control response is not a success.
std::optional<boost::json::value> await_probe_response(AgentProbeSession& session, const boost::json::value& id,
                                                       ProbeMatch mode);

// Ids match when they have the same JSON type and value; integers match
// whatever their signedness, but an integer never matches a fraction.
bool probe_ids_equal(const boost::json::value& a, const boost::json::value& b);

// Ends the session now (the same as letting the handle go).
void stop_agent_probe(AgentProbe session);

}  // namespace qm
