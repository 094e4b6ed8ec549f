#pragma once
// Parsing an absolute URL the way web browsers do (the WHATWG URL Standard),
// so that what the checks accept is what a browser will open.
//
// Covered: schemes, the special schemes' lenient slashes and backslashes,
// credentials, ports (default ports dropped), hosts (IPv6, the IPv4 number
// forms, domains through IDNA, opaque hosts), dot segments, and the
// percent-encoding of paths, queries and fragments. Not covered: parsing
// against a base URL, and the drive-letter quirks of file URLs.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct WebUrl {
    // Lower case, without the ":".
    std::string scheme;
    std::string username;
    std::string password;
    // Serialised: lower-case ASCII domain, dotted IPv4, or [IPv6]. Empty when
    // the URL has an empty host; none when it has no authority at all.
    std::optional<std::string> host;
    std::optional<unsigned> port;
    // The serialised path ("/a/b" for hierarchical URLs), still
    // percent-encoded; the query and fragment without their "?" and "#".
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    // The whole normalised URL.
    std::string href;
};

// None when `input` is not a valid absolute URL.
std::optional<WebUrl> parse_absolute_url(std::string_view input);

// The normalised form of `input` when it may be shown as a link: an absolute
// http or https URL with a host, without credentials or control characters.
// None for anything else (javascript:, data:, file:, a bare path).
std::optional<std::string> web_link_address(std::string_view input);

}  // namespace qm
