#pragma once
// The JSON-RPC dialogue with Codex's app server: the session configuration
// of a thread, the requests, notification and approval answers the runtime
// writes (one compact JSON object per line), and waiting for a response.

#include "common/result.h"
#include "thread_runtimes/codex_app_server.h"
#include "thread_runtimes/runtime_environment.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

inline constexpr std::size_t MAX_CODEX_MESSAGE_BYTES = 1'048'576;
inline constexpr std::chrono::milliseconds CODEX_RESPONSE_TIMEOUT{30'000};

enum class CodexApprovalPolicy { never, untrusted };
// "never" or "untrusted".
std::string_view codex_approval_policy_word(CodexApprovalPolicy policy);

struct CodexSessionConfig {
    std::filesystem::path cwd;
    std::vector<std::filesystem::path> git_write_roots;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    ThreadRuntimeEnvironment runtime;
    // {"mcp_servers": …} when the browser broker runs.
    std::optional<boost::json::object> config;
    bool network_access = false;
    bool read_only = false;
    CodexApprovalPolicy approval_policy = CodexApprovalPolicy::untrusted;
};

// yolo: network on and no approvals; standard: network off, untrusted.
void apply_codex_permission_mode(CodexSessionConfig& config, bool yolo);

// Request ids of one runtime: 1, 2, …, stopping at the largest value.
class CodexRequestIds {
public:
    std::uint64_t next()
    {
        std::uint64_t id = next_;
        if (next_ != UINT64_MAX)
            ++next_;
        return id;
    }

private:
    std::uint64_t next_ = 1;
};

boost::json::object codex_request(std::uint64_t id, std::string_view method, boost::json::object params);
boost::json::object codex_initialized_notification();
boost::json::object codex_initialize_params();
boost::json::object codex_thread_params(const CodexSessionConfig& config);
// The per-turn copy of the session: read-only for an editor turn.
CodexSessionConfig codex_turn_settings(const CodexSessionConfig& session, bool read_only);
boost::json::object codex_turn_start_request(std::uint64_t id, std::string_view thread_id, std::string_view prompt,
                                             const CodexSessionConfig& turn);
boost::json::object codex_turn_interrupt_request(std::uint64_t id, std::string_view thread_id,
                                                 std::string_view turn_id);
// The answer to Codex's approval request `request_id` (echoed unchanged).
boost::json::object codex_approval_response(const boost::json::value& request_id, std::string_view decision);
// accept → "accept"; accept-for-session → "acceptForSession"; decline,
// reject and cancel (any spelling) → "decline"; others unchanged.
std::string codex_decision_word(std::string_view decision);

enum class CodexWriteError { no_input, serialization_failed, too_long, write_failed };
// The message's compact text and a line feed, written whole.
Result<void, CodexWriteError> write_codex_message(int input, const boost::json::object& message);

// The result of the response to `id`, taken from `messages` within
// `timeout`; other messages are discarded. Fails on an error member, a
// closed channel or the time limit.
Result<boost::json::value, std::string> await_codex_response(
    CodexChannel::Consumer& messages, std::uint64_t id, std::chrono::milliseconds timeout = CODEX_RESPONSE_TIMEOUT);

// The Codex thread id of a thread/start result: text of 1 to 512 bytes.
std::optional<std::string> codex_started_thread_id(const boost::json::value& result);

}  // namespace qm
