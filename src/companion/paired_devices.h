#pragma once
// Paired phones: the device token rule, the stored entry forms, the device
// list kept in memory, constant-time token comparison and the "connected"
// rule that the status and every device use alike.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qm::companion {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_PAIRED_DEVICES = 64;
inline constexpr std::size_t MAX_DEVICE_NAME_CHARACTERS = 80;
inline constexpr std::chrono::seconds CONNECTED_WINDOW{15};
inline constexpr std::string_view PREVIOUSLY_PAIRED_NAME = "Previously paired phone";
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "Android phone";

struct PairedDevice {
    std::string token;
    std::string name;
};

// 32 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_device_token(std::string_view text);

// A stored entry: a bare token (named "Previously paired phone") or the
// compact JSON {"name":…,"token":…}; nothing for any other text.
std::optional<PairedDevice> parse_paired_device(std::string_view entry);

// The name a phone sent, without control characters, at most 80 characters.
std::string clean_device_name(std::string_view name);

// Same length and same SHA-256 digest; all 32 digest bytes are compared.
bool tokens_match(std::string_view a, std::string_view b);

// SHA-256 of the token, URL-safe base64 without padding (43 characters).
std::string device_id_for_token(std::string_view token);

// 32 bytes of the system's secure random source, URL-safe base64 without
// padding: pairing codes and device tokens. None when no randomness could be had.
std::optional<std::string> new_random_token();

// The device list of the companion state; callers hold the state lock.
class DeviceList {
public:
    std::size_t size() const { return tokens_.size(); }
    bool empty() const { return tokens_.empty(); }
    const std::set<std::string>& tokens() const { return tokens_; }

    void add(const PairedDevice& device, std::optional<Clock::time_point> seen);
    void remove(const std::string& token);
    void clear();
    void mark_seen(const std::string& token, Clock::time_point now);
    void clear_last_seen();

    // The paired token that `presented` matches, compared with every one.
    std::optional<std::string> find(std::string_view presented) const;
    // The token whose device id is `device_id`.
    std::optional<std::string> find_by_id(std::string_view device_id) const;

    std::string name_of(const std::string& token) const;

    // Seen less than 15 seconds before `now`: the one rule for a device's
    // `connected` and for the count of connected devices.
    bool connected(const std::string& token, Clock::time_point now) const;
    // Forgets last-seen instants that no longer make a device connected and
    // returns how many devices are connected.
    std::size_t prune_last_seen(Clock::time_point now);

    // The stored entries of every device, in the list's order.
    std::vector<std::string> entries() const;
    // The same, leaving out one token.
    std::vector<std::string> entries_without(const std::string& token) const;

private:
    std::set<std::string> tokens_;
    std::map<std::string, std::string> names_;
    std::map<std::string, Clock::time_point> last_seen_;
};

// The stored entry of one device: compact JSON with `name` then `token`.
std::string paired_device_entry(const PairedDevice& device);

}  // namespace qm::companion
