/*
 * Keeps a small JSON file that announces a listening port and two tokens. A writer tests the
 * target with check_state_target and then replaces it with write_state_file. A reader fetches the
 * text with read_state_file_text and hands it to parse_broker_state, which gives up on the whole
 * text at the first thing it does not accept. broker_state_token_matches looks at one token alone,
 * so a broker can tell whether the file on disk is still its own. No state is kept here between
 * calls.
 */
#include "browser/broker_state_file.h"

#include "common/atomic_file.h"
#include "common/json/json_text.h"
#include "common/secure_compare.h"
#include "common/small_file.h"

#include <boost/json.hpp>

#include <sys/stat.h>

namespace qm {

namespace {

constexpr std::size_t LONGEST_STATE_FILE = 16384;

// The state file is the broker's own: never read through a link, never
// waiting on something else put in its place.
std::optional<std::string> read_state_text(const std::filesystem::path& path)
{
    auto text = read_small_file(path, LONGEST_STATE_FILE);
    if (!text)
        return std::nullopt;
    return std::move(*text);
}

}  // namespace

Result<void, std::string> check_state_target(const std::filesystem::path& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return {};
    if (!S_ISREG(status.st_mode))
        return tl::unexpected(std::string("invalid state target"));
    // Either write bit is enough to refuse: mode 0644 passes, while 0664 fails on the group bit.
    if (status.st_mode & (S_IWGRP | S_IWOTH))
        return tl::unexpected(std::string("unsafe state permissions"));
    return {};
}

std::string write_broker_state(const BrowserBrokerState& state)
{
    boost::json::object object;
    // boost::json::object keeps insertion order, so the order of these assignments is the order in
    // the file.
    object["previewToken"] = state.preview_token.value_or("");
    object["port"] = state.port;
    object["token"] = state.token;
    return to_json_text(object);
}

Result<void, std::error_code> write_state_file(const std::filesystem::path& path, const BrowserBrokerState& state)
{
    return write_file_atomically(path, write_broker_state(state), 0600);
}

bool broker_state_token_matches(const std::filesystem::path& path, std::string_view token)
{
    auto text = read_state_text(path);
    if (!text)
        return false;
    boost::system::error_code error;
    auto value = boost::json::parse(*text, error);
    if (error || !value.is_object())
        return false;
    const auto* stored = value.as_object().if_contains("token");
    // The tests run left to right: if_contains gives null for a missing member, and as_string may
    // only be called on a string.
    return stored && stored->is_string() && constant_time_equal(stored->as_string(), token);
}

bool is_hex_token(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

std::optional<BrowserBrokerState> parse_broker_state(std::string_view text)
{
    if (text.size() > LONGEST_STATE_FILE)
        return std::nullopt;
    boost::system::error_code error;
    auto value = boost::json::parse(text, error);
    if (error || !value.is_object())
        return std::nullopt;
    BrowserBrokerState state;
    bool has_port = false;
    bool has_token = false;
    for (const auto& member : value.as_object()) {
        const auto& v = member.value();
        // The parser yields int64 for integers that fit and uint64 only for larger ones. A port
        // written as 8080.0 arrives as a double and is refused.
        if (member.key() == "port") {
            std::int64_t port = 0;
            if (v.is_int64())
                port = v.as_int64();
            else if (v.is_uint64() && v.as_uint64() <= 65535)
                port = static_cast<std::int64_t>(v.as_uint64());
            else
                return std::nullopt;
            // Must come before the narrowing cast, which would turn 65537 into port 1.
            if (port < 1 || port > 65535)
                return std::nullopt;
            state.port = static_cast<std::uint16_t>(port);
            has_port = true;
        } else if (member.key() == "token") {
            if (!v.is_string() || !is_hex_token(v.as_string()))
                return std::nullopt;
            state.token = std::string(v.as_string());
            has_token = true;
        } else if (member.key() == "previewToken") {
            if (!v.is_string() || !is_hex_token(v.as_string()))
                return std::nullopt;
            state.preview_token = std::string(v.as_string());
        } else {
            return std::nullopt;
        }
    }
    // An object such as {"port":8080} passes the loop without complaint and is turned away here.
    // previewToken needs no flag because it may be absent.
    if (!has_port || !has_token)
        return std::nullopt;
    return state;
}

std::optional<std::string> read_state_file_text(const std::filesystem::path& path) { return read_state_text(path); }

}  // namespace qm
