#pragma once
// The tool server's one HTTP exchange with the broker: POST /action on
// 127.0.0.1 with the bearer token, no proxy, no redirects, 5 s to connect and
// 30 s for the whole exchange, the answer's body capped.

#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::size_t MAX_BRIDGE_RESPONSE_BYTES = 8'388'608;

struct BridgeHttpAnswer {
    long status = 0;
    std::string body;
    // The body went past MAX_BRIDGE_RESPONSE_BYTES (only that much is kept).
    bool body_too_long = false;
};

enum class BridgeHttpFailure {
    unavailable,          // not sent, no answer in time
    announced_too_large,  // the answer announced a body above the cap
    unreadable,           // the body could not be read
};

Result<BridgeHttpAnswer, BridgeHttpFailure> post_broker_action(std::uint16_t port, std::string_view token,
                                                               std::string_view body);

}  // namespace qm
