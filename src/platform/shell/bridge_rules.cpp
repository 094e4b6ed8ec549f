#include "platform/shell/bridge_rules.h"

#include "common/json/large_tree_storage.h"
#include "common/json/parse_noting_repeated_key.h"
#include "common/uuid.h"
#include "platform/shell/assets.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

namespace qm::shell::bridge {

namespace {

// "http://NAME:PORT" naming the bridge under a loopback name.
bool same_origin(std::string_view given, std::string_view own)
{
    static constexpr std::string_view SCHEME = "http://";
    auto colon = own.rfind(':');
    auto port = colon == std::string_view::npos ? std::nullopt : parse_port(own.substr(colon + 1));
    if (!port || given.size() <= SCHEME.size() || !equals_ignoring_case(given.substr(0, SCHEME.size()), SCHEME))
        return false;
    auto host = given.substr(SCHEME.size());
    // An origin always names its port here: the bridge never listens on 80.
    return host.find(':') != std::string_view::npos && host_allowed(host, *port);
}

bool tokens_equal(std::string_view given, std::string_view expected)
{
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port)
{
    auto colon = host.rfind(':');
    auto name = host.substr(0, colon);
    if (colon != std::string_view::npos) {
        auto given = parse_port(host.substr(colon + 1));
        if (!given || *given != port)
            return false;
    }
    return name == "127.0.0.1" || equals_ignoring_case(name, "localhost");
}

std::optional<Refusal> check_host(const CallerHeaders& headers, std::uint16_t port)
{
    if (!headers.host || headers.repeated_host || !host_allowed(*headers.host, port))
        return Refusal{400, json_text("the Host header must name 127.0.0.1 or localhost on the bridge's port")};
    return std::nullopt;
}

std::optional<Refusal> check_caller(const CallerHeaders& headers, std::string_view token, std::string_view origin,
                                    bool token_in_query)
{
    std::optional<std::string_view> given;
    std::optional<std::string> from_query;
    if (headers.authorization && headers.authorization->size() > 7 &&
        equals_ignoring_case(headers.authorization->substr(0, 7), "Bearer "))
        given = headers.authorization->substr(7);
    else if (token_in_query && (from_query = query_parameter(headers.target, "token")))
        given = *from_query;
    if (!given || !tokens_equal(*given, token))
        return Refusal{401, json_text("missing or invalid bridge token")};
    // Pages of other origins never reach the bridge, even with the token.
    if (headers.origin && *headers.origin != origin && !same_origin(*headers.origin, origin))
        return Refusal{403, json_text("requests from the origin " + std::string(*headers.origin) + " are refused")};
    return std::nullopt;
}

Result<CallPayload, std::string> read_payload(std::string_view content_type, std::string_view body)
{
    content_type = content_type.substr(0, content_type.find(';'));
    while (!content_type.empty() && content_type.back() == ' ')
        content_type.remove_suffix(1);
    CallPayload call;
    call.body_bytes = body.size();
    if (equals_ignoring_case(content_type, "application/octet-stream")) {
        call.payload = std::vector<std::uint8_t>(body.begin(), body.end());
        return call;
    }
    if (body.empty()) {
        call.payload = boost::json::object();
        return call;
    }
    // A large body's tree (millions of small values), and the parser's stack
    // of values while it builds it, go into storage of their own on huge
    // pages: allocated value by value, their page faults and allocator locks
    // cost several times the parse itself.
    // The value and its repeated key come from one pass over the text.
    boost::system::error_code ec;
    auto parsed = body.size() < LARGE_BODY_BYTES
                      ? parse_json_noting_repeated_key(body, ec)
                      : parse_json_noting_repeated_key(body, ec, large_tree_storage(body.size()),
                                                       large_tree_storage(body.size()));
    if (ec)
        return tl::unexpected("invalid JSON body: " + ec.message());
    // Constructed in place: assigning a value copies it into the storage of
    // the value it replaces.
    call.payload.emplace<boost::json::value>(std::move(parsed.value));
    call.repeated_key = std::move(parsed.repeated_key);
    return call;
}

std::optional<std::string> query_parameter(std::string_view target, std::string_view name)
{
    auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        auto pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string_view::npos ? std::string() : percent_decode_lossy(pair.substr(eq + 1));
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text)
{
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long value = 0;
    for (char c : text)
        value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> random_token() { return random_hex(32); }

bool is_valid_label(std::string_view label)
{
    return !label.empty() && label.size() <= 128 && std::all_of(label.begin(), label.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '/' || c == ':';
    });
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    // ASCII only, whatever the locale: header names and values compared here are ASCII.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string json_text(std::string_view text)
{
    return boost::json::serialize(boost::json::value(boost::json::string(text)));
}

}  // namespace qm::shell::bridge
