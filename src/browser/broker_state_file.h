#pragma once
// The browser broker's state file "browser-broker.json": where the broker
// listens and which tokens it holds. The running application writes it; the
// tool servers that agents start read it.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view BROWSER_BROKER_STATE_FILE_NAME = "browser-broker.json";

struct BrowserBrokerState {
    std::optional<std::string> preview_token;
    std::uint16_t port = 0;
    std::string token;
};

// Passes when nothing is at `path` (or it cannot be examined); fails with
// "invalid state target" for anything but a regular file (a symbolic link is
// not followed) and "unsafe state permissions" for a file that group or
// others may write.
Result<void, std::string> check_state_target(const std::filesystem::path& path);

// {"previewToken":…,"port":…,"token":…}: compact, in this order.
std::string write_broker_state(const BrowserBrokerState& state);

// Writes the state through a temporary sibling (mode 0600, flushed, renamed
// over `path`).
Result<void, std::error_code> write_state_file(const std::filesystem::path& path, const BrowserBrokerState& state);

// True when the file at `path` is a JSON object whose `token` equals `token`
// (compared in constant time); any failure gives false.
bool broker_state_token_matches(const std::filesystem::path& path, std::string_view token);

// Exactly 64 characters from 0-9 and a-f.
bool is_hex_token(std::string_view text);

// The state as a tool server accepts it: at most 16 KiB, an object with only
// `port` (1 to 65535), `token` and an optional `previewToken`, both tokens
// accepted by `is_hex_token`.
std::optional<BrowserBrokerState> parse_broker_state(std::string_view text);

// The file's text when it can be read and holds at most 16 KiB.
std::optional<std::string> read_state_file_text(const std::filesystem::path& path);

}  // namespace qm
