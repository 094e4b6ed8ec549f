/*
 * Checks, stores and recognises the tokens of paired phones. Stored entries are read by
 * parse_paired_device and written by paired_device_entry, while DeviceList keeps tokens, names and
 * last-seen instants in three containers keyed by token. The token set decides who is paired; the
 * other two only add to it. A presented token is matched through its SHA-256 digest, which is also
 * the source of the device id. The list takes no lock of its own, and the current time is passed
 * in by the caller.
 */
#include "companion/paired_devices.h"

#include "common/base64.h"
#include "common/json/json_text.h"
#include "common/text.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

namespace qm::companion {

namespace {

std::array<unsigned char, SHA256_DIGEST_LENGTH> digest_of(std::string_view text)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    return digest;
}

// Covers the C0 controls, DEL and the C1 controls from 128 to 159.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// At most 80 characters, none of them a control character.
bool is_valid_device_name(std::string_view name)
{
    // Code points are counted, not bytes, so 80 accented letters still pass. An empty name is
    // valid too.
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < name.size();) {
        if (is_control(next_code_point(name, pos)) || ++count > MAX_DEVICE_NAME_CHARACTERS)
            return false;
    }
    return true;
}

}  // namespace

bool is_valid_device_token(std::string_view text)
{
    if (text.size() < 32 || text.size() > 128)
        return false;
    for (char c : text) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

std::optional<PairedDevice> parse_paired_device(std::string_view entry)
{
    // The bare form can be tried first without confusion, because a JSON object contains braces
    // and quotes, which no token may hold.
    if (is_valid_device_token(entry))
        return PairedDevice{std::string(entry), std::string(PREVIOUSLY_PAIRED_NAME)};
    // With an error code, malformed text is reported here instead of being thrown.
    boost::system::error_code error;
    auto value = boost::json::parse(entry, error);
    if (error || !value.is_object())
        return std::nullopt;
    const auto& object = value.get_object();
    const auto* token = object.if_contains("token");
    const auto* name = object.if_contains("name");
    if (!token || !name || !token->is_string() || !name->is_string())
        return std::nullopt;
    std::string_view token_text = token->get_string();
    std::string_view name_text = name->get_string();
    // A stored name that breaks the rule is not cleaned; the whole entry is refused.
    if (!is_valid_device_token(token_text) || !is_valid_device_name(name_text))
        return std::nullopt;
    return PairedDevice{std::string(token_text), std::string(name_text)};
}

std::string clean_device_name(std::string_view name)
{
    std::string cleaned;
    std::size_t kept = 0;
    // Control characters are skipped without using up the limit, so 5 of them followed by 80
    // letters keep all 80 letters. The result can be empty.
    for (std::size_t pos = 0; pos < name.size() && kept < MAX_DEVICE_NAME_CHARACTERS;) {
        std::size_t start = pos;
        char32_t c = next_code_point(name, pos);
        if (is_control(c))
            continue;
        cleaned.append(name.substr(start, pos - start));
        ++kept;
    }
    // Bytes that were not UTF-8 are dropped rather than stored as they came.
    return is_valid_utf8(cleaned) ? cleaned : utf8_lossy(cleaned);
}

// Hashing first gives both sides 32 bytes, so the loop's length does not depend on the input.
// Differences are gathered with OR instead of leaving at the first one, and the final `&`
// evaluates both conditions where `&&` could stop early.
bool tokens_match(std::string_view a, std::string_view b)
{
    auto left = digest_of(a);
    auto right = digest_of(b);
    unsigned char difference = 0;
    for (std::size_t i = 0; i < left.size(); ++i)
        difference |= left[i] ^ right[i];
    return (a.size() == b.size()) & (difference == 0);
}

std::string device_id_for_token(std::string_view token)
{
    auto digest = digest_of(token);
    return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// 32 bytes encode to 43 characters of the URL-safe alphabet, so the result satisfies
// is_valid_device_token.
std::optional<std::string> new_random_token()
{
    std::array<unsigned char, 32> bytes{};
    // RAND_bytes returns 1 only on success. Any other result must not be used, as the buffer could
    // still hold its zeros.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        return std::nullopt;
    return base64::encode_url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string paired_device_entry(const PairedDevice& device)
{
    // Boost.JSON objects keep insertion order, so the order of these two assignments fixes the
    // order in the stored text.
    boost::json::object object;
    object["name"] = device.name;
    object["token"] = device.token;
    return to_json_text(object);
}

// Adding a known token again replaces its name. Without a `seen` instant, an earlier one is kept.
void DeviceList::add(const PairedDevice& device, std::optional<Clock::time_point> seen)
{
    tokens_.insert(device.token);
    names_[device.token] = device.name;
    if (seen)
        last_seen_[device.token] = *seen;
}

void DeviceList::remove(const std::string& token)
{
    tokens_.erase(token);
    names_.erase(token);
    last_seen_.erase(token);
}

void DeviceList::clear()
{
    tokens_.clear();
    names_.clear();
    last_seen_.clear();
}

// Pairing is not checked here. An instant for an unpaired token stays until prune_last_seen drops
// it.
void DeviceList::mark_seen(const std::string& token, Clock::time_point now) { last_seen_[token] = now; }

void DeviceList::clear_last_seen() { last_seen_.clear(); }

std::optional<std::string> DeviceList::find(std::string_view presented) const
{
    std::optional<std::string> found;
    // The comparison stands before `!found`, so it runs for each token even after a match and the
    // loop does not end early.
    for (const auto& token : tokens_)
        if (tokens_match(presented, token) && !found)
            found = token;
    return found;
}

// Ids are not stored, so the digest is computed again for each token until one fits.
std::optional<std::string> DeviceList::find_by_id(std::string_view device_id) const
{
    for (const auto& token : tokens_)
        if (device_id_for_token(token) == device_id)
            return token;
    return std::nullopt;
}

std::string DeviceList::name_of(const std::string& token) const
{
    auto it = names_.find(token);
    return it == names_.end() ? std::string(PREVIOUSLY_PAIRED_NAME) : it->second;
}

bool DeviceList::connected(const std::string& token, Clock::time_point now) const
{
    auto it = last_seen_.find(token);
    // The limit is exclusive: a device seen exactly 15 seconds ago is no longer connected.
    return it != last_seen_.end() && now - it->second < CONNECTED_WINDOW;
}

std::size_t DeviceList::prune_last_seen(Clock::time_point now)
{
    for (auto it = last_seen_.begin(); it != last_seen_.end();) {
        // An entry has to be recent and still paired to stay, which makes the remaining size the
        // number of connected devices. erase returns the next position, so the loop advances only
        // when it keeps an entry.
        if (now - it->second < CONNECTED_WINDOW && tokens_.count(it->first))
            ++it;
        else
            it = last_seen_.erase(it);
    }
    return last_seen_.size();
}

std::vector<std::string> DeviceList::entries() const { return entries_without({}); }

// Tokens come out in the set's sorted order, so the same devices give the same list whatever order
// they were added in.
std::vector<std::string> DeviceList::entries_without(const std::string& left_out) const
{
    std::vector<std::string> entries;
    for (const auto& token : tokens_)
        if (token != left_out)
            entries.push_back(paired_device_entry(PairedDevice{token, name_of(token)}));
    return entries;
}

}  // namespace qm::companion
