/*
 * Decides whether a URL may serve as a connector endpoint and reads the permission names that go
 * with connectors. parse_public_https_url parses the text, judges the host through public_host or
 * public_name_host, and rebuilds the URL around the checked host and port. A numeric host spelling
 * is turned into an address first and meets the same block tests as a plain IPv4 address.
 * connection_url_problem applies a separate rule that also admits loopback http. The functions
 * share no state and look up no names.
 */
#include "plugins/connector_arguments.h"

#include "common/ascii.h"
#include "common/text.h"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace qm {
namespace {

namespace urls = boost::urls;

bool in_block(std::uint32_t address, std::uint32_t block, int prefix)
{
    std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == block;
}

bool is_public_ipv4(std::uint32_t address)
{
    // 0.0.0.0/8 as a whole: Linux connects 0.0.0.0 to this computer.
    return !in_block(address, 0x00000000, 8) && !in_block(address, 0x0A000000, 8) &&
           !in_block(address, 0x7F000000, 8) && !in_block(address, 0xA9FE0000, 16) &&
           !in_block(address, 0xAC100000, 12) && !in_block(address, 0xC0A80000, 16);
}

bool is_public_ipv6(const std::array<unsigned char, 16>& bytes)
{
    bool high_zero = true;
    for (int i = 0; i < 10; ++i)
        high_zero = high_zero && bytes[i] == 0;
    // An IPv4-mapped address reaches the IPv4 host it names.
    if (high_zero && bytes[10] == 0xFF && bytes[11] == 0xFF) {
        std::uint32_t v4 = std::uint32_t{bytes[12]} << 24 | std::uint32_t{bytes[13]} << 16 |
                           std::uint32_t{bytes[14]} << 8 | bytes[15];
        return is_public_ipv4(v4);
    }
    bool upper_zero = high_zero && bytes[10] == 0 && bytes[11] == 0 && bytes[12] == 0 && bytes[13] == 0 &&
                      bytes[14] == 0;
    if (upper_zero && (bytes[15] == 0 || bytes[15] == 1))  // :: and ::1
        return false;
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80)  // fe80::/10
        return false;
    if ((bytes[0] & 0xFE) == 0xFC)  // fc00::/7
        return false;
    return true;
}

// The WHATWG URL form of an IPv6 address: lower-case hexadecimal pieces
// without leading zeros, the first longest run of two or more zero pieces
// written "::", never a dotted IPv4 tail.
std::string whatwg_ipv6(const std::array<unsigned char, 16>& bytes)
{
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i)
        pieces[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    // Starting the best length at 1 leaves a single zero piece written as 0, and the strict
    // comparison below keeps the first of two equally long runs.
    int best_start = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0)
            ++j;
        if (j - i > best_length) {
            best_start = i;
            best_length = j - i;
        }
        i = j;
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        // The piece before a run has already written one colon, so only a run at the start adds
        // both. For 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5; the index moves to 6,
        // the loop step makes it 7, and the result is 2001:db8::1.
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        std::string piece;
        for (unsigned value = pieces[i]; value || piece.empty(); value >>= 4)
            piece.insert(piece.begin(), HEX[value & 0xF]);
        out += piece;
        if (i != 7)
            out += ':';
    }
    return out;
}

// Returns at least one label, possibly empty, so callers may use back() unchecked. "a.b." gives
// "a", "b" and "", and that last empty label marks a trailing dot. The views point into the host
// text, which must outlive them.
std::vector<std::string_view> split_labels(std::string_view host)
{
    std::vector<std::string_view> labels;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        labels.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            return labels;
        start = dot + 1;
    }
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether a host is meant as an IPv4 address: its last label (a trailing dot
// aside) is a decimal number or 0x followed by hexadecimal digits.
bool ends_in_number(std::vector<std::string_view> labels)
{
    if (labels.size() > 1 && labels.back().empty())
        labels.pop_back();
    std::string_view last = labels.back();
    if (last.empty())
        return false;
    bool all_decimal = true;
    for (char c : last)
        all_decimal = all_decimal && c >= '0' && c <= '9';
    if (all_decimal)
        return true;
    if (!last.starts_with("0x"))
        return false;
    for (char c : last.substr(2))
        if (!is_hex_digit(c))
            return false;
    return true;
}

// One part of a numeric host: decimal, 0x hexadecimal or 0-prefixed octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    // "0x7f" and "0177" both read as 127. A lone "0" stays decimal, and "08" fails on its 8, so a
    // numeric host holding it is refused rather than taken for a domain name.
    int radix = 10;
    if (part.starts_with("0x")) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() > 1 && part.front() == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99);
        if (digit >= radix)
            return std::nullopt;
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        // Checking after each digit keeps value within 32 bits before the next multiplication, so
        // the 64-bit sum cannot wrap however long the label is.
        if (value > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return value;
}

// The IPv4 address that a numeric host spells, in the forms that web
// browsers and the system resolver both accept (1 to 4 parts).
std::optional<std::uint32_t> parse_numeric_host(std::vector<std::string_view> labels)
{
    if (labels.size() > 1 && labels.back().empty())
        labels.pop_back();
    if (labels.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view label : labels) {
        if (label.empty())
            return std::nullopt;
        auto number = parse_ipv4_number(label);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    std::uint64_t address = numbers.back();
    // The last part fills all the bytes that the parts before it leave over: it must be below 2^32
    // when alone, 2^24 after one part, 256 after three. In "127.1" the 1 passes the 2^24 limit,
    // then 127 is shifted left by 24, giving 127.0.0.1.
    if (address >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
        return std::nullopt;
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255)
            return std::nullopt;
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

// Expects lower-case labels. total counts one dot per label, so 254 allows a name of 253
// characters, with a trailing dot left out of the count.
bool is_domain_name(const std::vector<std::string_view>& labels)
{
    std::size_t count = labels.size();
    if (count > 1 && labels.back().empty())
        --count;
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::string_view label = labels[i];
        if (label.empty() || label.size() > 63)
            return false;
        for (char c : label)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
                return false;
        total += label.size() + 1;
    }
    return total <= 254;
}

// Only the last label counts, so "app.localhost" and "localhost." are caught as well as
// "localhost".
bool names_this_computer(const std::vector<std::string_view>& labels)
{
    std::size_t count = labels.size();
    if (count > 1 && labels.back().empty())
        --count;
    return labels[count - 1] == "localhost";
}

// The host as it is written in the normalised URL, or nothing when a host
// given as a name is not a public one.
std::optional<std::string> public_name_host(std::string host)
{
    // Lower-casing comes before the split because the labels are views into host and the later
    // checks know only lower-case letters. Names in other scripts are not converted and have to
    // arrive in their ASCII form.
    for (char& c : host) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return std::nullopt;
        c = ascii_lower(c);
    }
    if (host.empty())
        return std::nullopt;
    auto labels = split_labels(host);
    // The numeric test must come before the domain test: "127.1" consists of characters a domain
    // name may hold and would otherwise pass as one.
    if (ends_in_number(labels)) {
        auto address = parse_numeric_host(labels);
        if (!address || !is_public_ipv4(*address))
            return std::nullopt;
        return urls::ipv4_address(*address).to_string();
    }
    if (!is_domain_name(labels) || names_this_computer(labels))
        return std::nullopt;
    return host;
}

// Names are handed on decoded, so that a percent-encoded spelling meets the same tests. A missing
// host or a future IP literal falls to the default case.
std::optional<std::string> public_host(const urls::url_view& url)
{
    switch (url.host_type()) {
    case urls::host_type::ipv4: {
        auto address = url.host_ipv4_address();
        if (!is_public_ipv4(address.to_uint()))
            return std::nullopt;
        return address.to_string();
    }
    case urls::host_type::ipv6: {
        auto address = url.host_ipv6_address();
        if (!is_public_ipv6(address.to_bytes()))
            return std::nullopt;
        return "[" + whatwg_ipv6(address.to_bytes()) + "]";
    }
    case urls::host_type::name: return public_name_host(url.encoded_host().decode());
    default: return std::nullopt;
    }
}

// Boost.URL 1.81 reads a host that begins with a dotted quad, such as
// "1.2.3.4.example", as that address and moves the rest into the path, which
// after an authority can only begin with "/". For such a text this returns
// the true host and the text with that host replaced by a plain name, which
// the parser reads correctly.
std::optional<std::pair<std::string, std::string>> split_misread_host(std::string_view text, const urls::url_view& url)
{
    auto path = url.encoded_path();
    if (!url.has_authority() || path.empty() || path.front() == '/')
        return std::nullopt;
    std::size_t authority_start = text.find("//") + 2;
    std::size_t authority_end = text.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos)
        authority_end = text.size();
    std::string_view authority = text.substr(authority_start, authority_end - authority_start);
    std::size_t at = authority.rfind('@');
    std::size_t host_start = at == std::string_view::npos ? 0 : at + 1;
    // A colon left of the host belongs to the user information, not to a port. That part stays in
    // the replaced text, so the caller's user name and password check still sees it.
    std::size_t colon = authority.rfind(':');
    std::size_t host_end = colon == std::string_view::npos || colon < host_start ? authority.size() : colon;
    std::string host(authority.substr(host_start, host_end - host_start));
    std::string replaced(text.substr(0, authority_start + host_start));
    replaced += "host.invalid";
    replaced += text.substr(authority_start + host_end);
    return std::pair{std::move(host), std::move(replaced)};
}

// The port the URL connects to (443 when it names none), or nothing when it
// is beyond 65535.
std::optional<std::uint32_t> port_number(const urls::url_view& url)
{
    if (!url.has_port() || url.port().empty())
        return 443;
    std::uint32_t value = 0;
    for (char c : url.port()) {
        // Stopping at the first value past 65535 keeps the multiplication from overflowing,
        // however many digits follow.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535)
            return std::nullopt;
    }
    return value;
}

}  // namespace

std::optional<std::string> parse_public_https_url(std::string_view text)
{
    auto parsed = urls::parse_uri(urls::string_view(text.data(), text.size()));
    if (!parsed)
        return std::nullopt;
    urls::url_view view = *parsed;
    std::optional<std::string> host;
    // Declared out here because view refers into this text after the second parse and is used to
    // the end of the function.
    std::string reparsed_text;
    if (auto misread = split_misread_host(text, view)) {
        reparsed_text = std::move(misread->second);
        parsed = urls::parse_uri(reparsed_text);
        if (!parsed)
            return std::nullopt;
        view = *parsed;
        // The host was cut from raw text, so its percent escapes are checked before decode runs; a
        // broken one refuses the URL.
        auto encoded = urls::make_pct_string_view(misread->first);
        if (!encoded)
            return std::nullopt;
        host = public_name_host(encoded->decode());
    } else {
        host = public_host(view);
    }
    if (!host || view.scheme_id() != urls::scheme::https || !view.has_authority())
        return std::nullopt;
    if (!view.encoded_user().empty() || !view.encoded_password().empty())
        return std::nullopt;
    auto port = port_number(view);
    if (!port)
        return std::nullopt;

    urls::url normalised(view);
    normalised.normalize_path();
    std::string out = "https://" + *host;
    if (*port != 443)
        out += ":" + std::to_string(*port);
    std::string_view path(normalised.encoded_path().data(), normalised.encoded_path().size());
    out += path.empty() ? std::string_view("/") : path;
    if (normalised.has_query())
        out += "?" + std::string(normalised.encoded_query());
    if (normalised.has_fragment())
        out += "#" + std::string(normalised.encoded_fragment());
    return out;
}

// Works on the raw text without parsing it, splitting parameters at both "&" and ";". In
// "?access%5Ftoken=x" the name decodes to access_token, loses its underscore and matches "token".
bool url_query_names_credential(std::string_view url)
{
    auto query_start = url.find('?');
    if (query_start == std::string_view::npos)
        return false;
    auto query = url.substr(query_start + 1);
    query = query.substr(0, query.find('#'));
    static constexpr std::string_view CONTAINED[] = {"token",      "secret",     "passw",     "apikey", "accesskey",
                                                     "privatekey", "credential", "signature", "auth"};
    // Compared with the whole name, since "sig" also occurs inside "design".
    static constexpr std::string_view EXACT[] = {"sig", "pwd", "jwt", "session", "sessionid"};
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find_first_of("&;", start);
        auto pair = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        auto raw_name = pair.substr(0, pair.find('='));
        std::string name;
        for (std::size_t i = 0; i < raw_name.size(); ++i) {
            char c = raw_name[i];
            if (c == '%' && i + 2 < raw_name.size() && hex_digit_value(raw_name[i + 1]) >= 0 &&
                hex_digit_value(raw_name[i + 2]) >= 0) {
                c = static_cast<char>(hex_digit_value(raw_name[i + 1]) * 16 + hex_digit_value(raw_name[i + 2]));
                i += 2;
            } else if (c == '+') {
                c = ' ';
            }
            if (c == '-' || c == '_' || c == '.' || c == ' ')
                continue;
            name += ascii_lower(c);
        }
        for (auto word : CONTAINED)
            if (name.find(word) != std::string::npos)
                return true;
        for (auto word : EXACT)
            if (name == word)
                return true;
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return false;
}

std::optional<std::string> connection_url_problem(std::string_view url)
{
    if (url.size() > 2'048)
        return "The address is longer than 2,048 bytes.";
    if (has_nul_or_line_break(url))
        return "The address holds a line break or a NUL character.";
    if (!url.starts_with("https://") && !url.starts_with("http://127.0.0.1:") && !url.starts_with("http://localhost:"))
        return "The address must start with https://, or be http://127.0.0.1 or http://localhost with a port.";
    // An absolute URI has no fragment in its grammar, so an address with "#" ends here as well.
    auto parsed = urls::parse_absolute_uri(urls::string_view(url.data(), url.size()));
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty())
        return "The address is not a web address with a host.";
    if (!parsed->encoded_user().empty() || parsed->has_password())
        return "The address must not hold a user name or password: give a token as the credential instead.";
    if (url_query_names_credential(url))
        return "The address must not carry a credential in its query: give it as the credential instead.";
    return std::nullopt;
}

bool is_valid_connection_url(std::string_view url) { return !connection_url_problem(url); }

bool is_gmail_permission(std::string_view permission) { return permission == "read" || permission == "drafts"; }

// Names are matched exactly, with case; an unknown one gives nothing, so a new pack needs a line
// here as well as in the enum.
std::optional<YoutubePermissionPack> parse_youtube_permission_pack(std::string_view name)
{
    if (name == "upload")
        return YoutubePermissionPack::Upload;
    if (name == "manage")
        return YoutubePermissionPack::Manage;
    if (name == "revenue")
        return YoutubePermissionPack::Revenue;
    if (name == "analytics")
        return YoutubePermissionPack::Analytics;
    return std::nullopt;
}

}  // namespace qm
