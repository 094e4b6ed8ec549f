/*
 * Parses an absolute URL in the manner of the WHATWG URL Standard and writes it back in normalized
 * form. The input is trimmed, then cut into scheme, fragment, query, authority and path in that
 * order, since each cut decides what the next may contain. Hosts become an IPv6 address, an IPv4
 * address, an ASCII domain or an opaque text, and the other parts are percent-encoded with a set
 * of their own. There is no base URL, so a relative reference fails, and failure anywhere gives an
 * empty optional. A stricter entry point on top accepts just web links.
 */
#include "common/web_url.h"

#include "common/ascii.h"
#include "common/text.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qm {

namespace {

using Byte = unsigned char;

bool is_alpha(Byte c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(Byte c) { return c >= '0' && c <= '9'; }
bool is_hex(Byte c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The percent-encode sets of the standard, each a superset of the one before.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Control bytes and everything from 0x7F up belong to every set. "%" belongs to none, so escapes
// already in the input pass through unchanged: "%20" does not become "%2520".
bool in_set(Byte c, EncodeSet set)
{
    if (c < 0x20 || c > 0x7E)
        return true;
    switch (set) {
    case EncodeSet::c0_control: return false;
    case EncodeSet::fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query: return in_set(c, EncodeSet::query) || c == '\'';
    case EncodeSet::path:
        return in_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
        return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
               c == '\\' || c == ']' || c == '|';
    }
    return false;
}

// Works byte by byte, so a character of several bytes becomes several escapes: "é" in UTF-8 gives
// "%C3%A9".
std::string percent_encode(std::string_view text, EncodeSet set)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<Byte>(ch);
        if (in_set(c, set)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hexadecimal digits after it is kept as it stands, as in "%4" or "%zz".
        // The result may hold any byte, NUL included, so callers have to check it.
        if (text[i] == '%' && i + 2 < text.size() && is_hex(Byte(text[i + 1])) && is_hex(Byte(text[i + 2]))) {
            out += char(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_special(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::optional<unsigned> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

bool is_forbidden_host_code_point(Byte c)
{
    switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
    }
}

// Domains are tested after percent-decoding, where a "%" that is still there cannot belong to an
// escape. Opaque hosts keep their escapes and are tested against the shorter list.
bool is_forbidden_domain_code_point(Byte c)
{
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

std::optional<std::string> parse_ipv6(std::string_view inside)
{
    // The address parser reads a C string: a NUL would cut the address short.
    if (inside.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string text(inside);
    std::array<std::uint8_t, 16> bytes{};
    if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1)
        return std::nullopt;
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i)
        pieces[i] = unsigned(bytes[2 * i]) << 8 | bytes[2 * i + 1];
    // The first longest run of two or more zero pieces is compressed.
    int best_start = -1;
    // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison
    // below keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes [2001:db8::1:0:0:1].
    int best_length = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int start = i;
        while (i < 8 && pieces[i] == 0)
            ++i;
        if (i - start > best_length) {
            best_start = start;
            best_length = i - start;
        }
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            // The piece before the run has already written one colon, so one more completes "::";
            // at the very start both are needed. The index then moves to the last piece of the
            // run, and the loop's own step leaves it.
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned digit = (pieces[i] >> shift) & 0xF;
            // Skips leading zeros but not the last digit, so 0x0db8 gives "db8" and a zero piece
            // gives "0".
            if (leading && digit == 0 && shift > 0)
                continue;
            leading = false;
            out += HEX[digit];
        }
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// One part of an IPv4 address: decimal, octal after "0", hexadecimal after "0x".
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part)
{
    if (part.empty())
        return std::nullopt;
    int radix = 10;
    // The length test leaves a lone "0" as decimal, while "0x" and "00" lose their prefix.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    // Nothing after the "0x" counts as zero.
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char ch : part) {
        auto c = Byte(ch);
        int digit;
        if (radix == 16 && is_hex(c))
            digit = hex_digit_value(char(c));
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        else
            return std::nullopt;
        value = value * radix + digit;
        // Clamping after each digit also keeps the next multiplication, by at most 16, within 64
        // bits, however long the part is.
        if (value > 0xFFFFFFFFull * 256)
            value = 0xFFFFFFFFull * 256;  // large enough to fail every range test below
    }
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Decides by the last label, ignoring one trailing dot, whether a domain has to be an IPv4
// address. A yes is binding: "example.0x1f" and "a.09" go on to the IPv4 parser and fail there
// instead of being kept as names.
bool ends_in_a_number(std::string_view domain)
{
    auto parts = split(domain, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    auto last = parts.back();
    if (!last.empty()) {
        bool digits = true;
        for (char c : last)
            digits = digits && is_digit(Byte(c));
        if (digits)
            return true;
    }
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        for (char c : last.substr(2))
            if (!is_hex(Byte(c)))
                return false;
        return true;
    }
    return false;
}

// Nullopt marks failure.
std::optional<std::string> parse_ipv4(std::string_view domain)
{
    auto parts = split(domain, '.');
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number)
            return std::nullopt;
        numbers.push_back(*number);
    }
    // Each part but the last stands for one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::nullopt;
    // The last part fills the bytes that the others leave. For "127.1" there are two parts, so the
    // limit is 2^24, and the address is 1 + (127 << 24), written as 127.0.0.1. A single part may
    // use all 32 bits.
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> domain_to_ascii(const std::string& domain)
{
    // NUL is forbidden in a domain, and the IDNA library reads C strings:
    // a decoded "%00" would otherwise cut the host short unnoticed.
    if (domain.find('\0') != std::string::npos)
        return std::nullopt;
    bool needs_idna = false;
    for (char c : domain)
        needs_idna = needs_idna || Byte(c) >= 0x80;
    // Labels that are already in "xn--" form go through the library too, although they are ASCII;
    // a domain with neither these nor bytes from 0x80 up is merely lower-cased.
    for (auto label : split(domain, '.'))
        needs_idna = needs_idna || (label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--");
    if (!needs_idna)
        return ascii_lower(domain);
    char* ascii = nullptr;
    // Nontransitional processing keeps characters such as "ß" distinct instead of mapping them to
    // "ss", and the NFC flag normalizes the input first. The library allocates the result, so both
    // ways out free it, the successful one after copying.
    int result = idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (result != IDN2_OK || !ascii) {
        idn2_free(ascii);
        return std::nullopt;
    }
    std::string out = ascii_lower(ascii);
    idn2_free(ascii);
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special)
{
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']')
            return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Hosts of other schemes are opaque: they are neither decoded nor lower-cased, and a number is
    // not read as an IPv4 address.
    if (!special) {
        for (char c : input)
            if (is_forbidden_host_code_point(Byte(c)))
                return std::nullopt;
        return percent_encode(input, EncodeSet::c0_control);
    }
    // Decoding comes first so that the checks below see the real characters: "ex%61mple.com"
    // becomes "example.com", while "a%2Fb" turns into "a/b" and is refused for its slash.
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii || ascii->empty())
        return std::nullopt;
    for (char c : *ascii)
        if (is_forbidden_domain_code_point(Byte(c)))
            return std::nullopt;
    if (ends_in_a_number(*ascii))
        return parse_ipv4(*ascii);
    return ascii;
}

bool is_single_dot(std::string_view segment)
{
    auto lowered = ascii_lower(segment);
    return lowered == "." || lowered == "%2e";
}

// Escaped dots count as dots in either case, so "/a/%2E%2E/b" shrinks to "/b" just as "/a/../b"
// does.
bool is_double_dot(std::string_view segment)
{
    auto lowered = ascii_lower(segment);
    return lowered == ".." || lowered == ".%2e" || lowered == "%2e." || lowered == "%2e%2e";
}

// A hierarchical path; `text` starts after the authority (or the scheme).
std::string serialize_path(std::string_view text, bool special)
{
    // The leading slash is dropped because the output puts one before every segment; left in, it
    // would add an empty first segment.
    if (!text.empty() && (text.front() == '/' || (special && text.front() == '\\')))
        text.remove_prefix(1);
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    // Runs one step past the end to store the last segment, which is empty when the text ends in a
    // slash. Empty segments in the middle stay, so "/a//b" is unchanged.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '/' || (special && text[i] == '\\')) {
            segments.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<std::string> path;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        bool last = i + 1 == segments.size();
        if (is_double_dot(segments[i])) {
            // At the root there is nothing to remove, so extra ".." segments have no effect.
            if (!path.empty())
                path.pop_back();
            // A dot segment at the end names a directory, and the empty segment keeps its slash:
            // "/a/b/.." gives "/a/" and "/a/b/." gives "/a/b/".
            if (last)
                path.emplace_back();
        } else if (is_single_dot(segments[i])) {
            if (last)
                path.emplace_back();
        } else {
            path.push_back(percent_encode(segments[i], EncodeSet::path));
        }
    }
    std::string out;
    for (const auto& segment : path)
        out += "/" + segment;
    return out;
}

struct Authority {
    std::string username;
    std::string password;
    std::optional<std::string> host;
    std::optional<unsigned> port;
};

std::optional<Authority> parse_authority(std::string_view text, std::string_view scheme, bool special)
{
    Authority authority;
    // The last "@" ends the user information and the first colon inside it starts the password, so
    // "a@b:c:d@host" has the user name "a%40b" and the password "c%3Ad".
    auto at = text.rfind('@');
    if (at != std::string_view::npos) {
        auto userinfo = text.substr(0, at);
        auto colon = userinfo.find(':');
        authority.username = percent_encode(userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::string_view::npos)
            authority.password = percent_encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
        text.remove_prefix(at + 1);
    }
    // The port's colon is the last one outside the brackets of an IPv6 host.
    auto bracket = text.rfind(']');
    auto colon = text.rfind(':');
    std::string_view host_text = text;
    // In "[::1]" the last colon lies before the bracket and belongs to the address; in
    // "[::1]:8080" it lies after it and starts the port.
    bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
    if (has_port) {
        host_text = text.substr(0, colon);
        auto port_text = text.substr(colon + 1);
        // A colon with nothing after it is accepted and means no port.
        if (!port_text.empty()) {
            unsigned port = 0;
            for (char c : port_text) {
                if (!is_digit(Byte(c)))
                    return std::nullopt;
                port = port * 10 + unsigned(c - '0');
                // Testing after every digit keeps a long number from wrapping round to a valid
                // port.
                if (port > 65535)
                    return std::nullopt;
            }
            if (port != default_port(scheme))
                authority.port = port;
        }
    }
    if (host_text.empty()) {
        if (special && scheme != "file")
            return std::nullopt;
        if (at != std::string_view::npos || has_port)
            return std::nullopt;
        authority.host = "";
        return authority;
    }
    authority.host = parse_host(host_text, special);
    if (!authority.host)
        return std::nullopt;
    if (scheme == "file" && *authority.host == "localhost")
        authority.host = "";
    return authority;
}

}  // namespace

std::optional<WebUrl> parse_absolute_url(std::string_view input)
{
    while (!input.empty() && Byte(input.front()) <= 0x20)
        input.remove_prefix(1);
    while (!input.empty() && Byte(input.back()) <= 0x20)
        input.remove_suffix(1);
    // Tabs and line breaks are dropped even inside the text, so a link wrapped over two lines is
    // still read. The views taken below point into `cleaned`, which has to outlive them.
    std::string cleaned;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    std::string_view text = cleaned;

    if (text.empty() || !is_alpha(Byte(text.front())))
        return std::nullopt;
    std::size_t colon = 1;
    while (colon < text.size() && text[colon] != ':') {
        auto c = Byte(text[colon]);
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return std::nullopt;
        ++colon;
    }
    // Without a colon there is no scheme, and with no base URL to supply one the text is refused.
    if (colon == text.size())
        return std::nullopt;

    WebUrl url;
    url.scheme = ascii_lower(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    bool special = is_special(url.scheme);

    // The fragment and the query end the hierarchical part.
    std::optional<std::string_view> fragment;
    // The fragment is cut off before the query is looked for, so in "a#b?c" the "?" belongs to the
    // fragment.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    std::optional<std::string_view> query;
    if (auto question = rest.find('?'); question != std::string_view::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::string path;
    bool has_authority = false;
    if (special && url.scheme != "file") {
        while (!rest.empty() && is_slash(rest.front()))
            rest.remove_prefix(1);
        has_authority = true;
    } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end]))
            ++end;
        auto authority = parse_authority(rest.substr(0, end), url.scheme, special);
        if (!authority)
            return std::nullopt;
        url.username = std::move(authority->username);
        url.password = std::move(authority->password);
        url.host = std::move(authority->host);
        url.port = authority->port;
        rest.remove_prefix(end);
    } else if (url.scheme == "file") {
        url.host = "";
    }

    // The other branch is for opaque paths such as "mailto:a@b", which are escaped as one text,
    // with no segments to resolve.
    if (special || has_authority || (!rest.empty() && rest.front() == '/'))
        path = (special && rest.empty()) ? "/" : serialize_path(rest, special);
    else
        path = percent_encode(rest, EncodeSet::c0_control);
    if (special && path.empty())
        path = "/";

    url.href = url.scheme + ":";
    if (url.host) {
        url.href += "//";
        // A password without a user name still needs the "@", as in ":secret@host".
        if (!url.username.empty() || !url.password.empty()) {
            url.href += url.username;
            if (!url.password.empty())
                url.href += ":" + url.password;
            url.href += "@";
        }
        url.href += *url.host;
        if (url.port)
            url.href += ":" + std::to_string(*url.port);
    }
    // The path is appended before it is moved into the result, since moving leaves `path`
    // unspecified.
    url.href += path;
    url.path = std::move(path);
    if (query) {
        url.query = percent_encode(*query, special ? EncodeSet::special_query : EncodeSet::query);
        url.href += "?" + *url.query;
    }
    if (fragment) {
        url.fragment = percent_encode(*fragment, EncodeSet::fragment);
        url.href += "#" + *url.fragment;
    }
    return url;
}

// Gives the normalized address, not the input. Control characters are looked for in the raw input,
// because the parser would silently drop tabs and line breaks.
std::optional<std::string> web_link_address(std::string_view input)
{
    // A browser reads these as an address without a host and guesses one.
    if (input.empty() || !has_no_control_characters(input) || starts_with_ignoring_ascii_case(input, "http:///") ||
        starts_with_ignoring_ascii_case(input, "https:///"))
        return std::nullopt;
    auto url = parse_absolute_url(input);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
        !url->username.empty() || !url->password.empty())
        return std::nullopt;
    return std::move(url->href);
}

}  // namespace qm
