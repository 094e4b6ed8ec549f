#pragma once
// The command bridge's rules for one request, decided on its header alone:
// which host, caller and origin may call, and how a call's body becomes its
// payload. No networking here, so the rules are tested without a socket.

#include "common/result.h"
#include "platform/shell/invocation.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::shell::bridge {

// Commands may carry whole files; anything larger is refused before it is read.
inline constexpr std::size_t MAX_REQUEST_BODY = 64 * 1024 * 1024;
// The request line and header fields together; beyond it the answer is 431.
inline constexpr std::size_t MAX_HEADER_BYTES = 16 * 1024;
// From the connection's first byte (or the end of its previous answer) to the
// end of the header: a client that trickles its header loses the connection.
inline constexpr auto HEADER_TIMEOUT = std::chrono::seconds(20);
// How long reading an announced body may take.
inline constexpr auto BODY_TIMEOUT = std::chrono::seconds(120);
inline constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);
// A page that stops reading its events loses its connection rather than
// making the application hold an ever longer queue for it.
inline constexpr std::size_t MAX_QUEUED_EVENTS = 4096;

// A refused request: its HTTP status and JSON text body.
struct Refusal {
    int status = 0;
    std::string body;
};

// The header fields that decide whether a request is served; none for a
// field that is absent.
struct CallerHeaders {
    std::string_view target;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> authorization;
    // More than one Host field: the request is ambiguous and refused.
    bool repeated_host = false;
};

// Only the loopback names the bridge answers on ("127.0.0.1", "localhost"),
// with no port or the bridge's own: a page whose own name resolves here
// (DNS rebinding) is refused even for assets.
bool host_allowed(std::string_view host, std::uint16_t port);

// 400 for a missing, repeated or foreign Host.
std::optional<Refusal> check_host(const CallerHeaders& headers, std::uint16_t port);

// 401 without the token (a bearer header, or for the events socket also the
// `token` query parameter), then 403 from another origin than the bridge's
// (`origin`, "http://127.0.0.1:PORT"; the same port under any loopback name
// that host_allowed accepts is the same origin).
std::optional<Refusal> check_caller(const CallerHeaders& headers, std::string_view token, std::string_view origin,
                                    bool token_in_query);

// Bodies from this size on are parsed away from the bridge's loop thread.
inline constexpr std::size_t LARGE_BODY_BYTES = LARGE_PAYLOAD_BYTES;

struct CallPayload {
    InvokePayload payload;
    // A key the JSON text names twice in one object.
    std::optional<RepeatedKey> repeated_key;
    std::size_t body_bytes = 0;
};

// A call's payload from its content type and body: raw bytes for
// application/octet-stream, an empty object for an empty body, else JSON.
// The refusal text for a body that is not JSON.
Result<CallPayload, std::string> read_payload(std::string_view content_type, std::string_view body);

// The decoded value of one query parameter of a request target.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

std::optional<std::uint16_t> parse_port(std::string_view text);

// 32 random bytes as lower-case hex; none when the system has no randomness.
std::optional<std::string> random_token();

// Window labels: 1 to 128 ASCII letters, digits, "-", "_", "/" or ":".
bool is_valid_label(std::string_view label);

bool equals_ignoring_case(std::string_view a, std::string_view b);

// `text` as a JSON string.
std::string json_text(std::string_view text);

}  // namespace qm::shell::bridge
