#pragma once
// Checks of the values that the connector tool servers take on their command
// line: the remote endpoint, the Gmail permission and the YouTube pack.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The endpoint in its normalised form (lower-case scheme and host, no default
// port, "/" for an empty path, dot segments removed) when it is an `https`
// URL without user name or password whose host is a domain name (taken
// without a name lookup) or a public IP address; nothing otherwise. Hosts are
// read the way web browsers read them, so "127.1", "0x7f000001" or a
// percent-encoded address are the addresses they spell; those that always
// mean this computer ("localhost", IPv4-mapped loopback) are refused too.
std::optional<std::string> parse_public_https_url(std::string_view text);

// Whether some query parameter of the URL is named like a credential: its
// name, percent-decoded, lower-cased and without "-", "_" and ".", contains
// "token", "secret", "passw", "apikey", "accesskey", "privatekey",
// "credential", "signature" or "auth", or is "sig", "pwd", "jwt", "session"
// or "sessionid". A plain "key" passes. Such URLs are never stored nor put
// on a command line.
bool url_query_names_credential(std::string_view url);

// The URL rule of a saved http connection: at most 2,048 bytes without NUL,
// CR or LF; "https://", "http://127.0.0.1:" or "http://localhost:" (lower
// case) at its start; an absolute URL without user name or password; no
// credential-like query parameter.
bool is_valid_connection_url(std::string_view url);
// What breaks that rule, as a sentence for the user ("The address must start
// with …"); none when the URL follows it.
std::optional<std::string> connection_url_problem(std::string_view url);

// "read" and "drafts".
bool is_gmail_permission(std::string_view permission);

enum class YoutubePermissionPack { Upload, Manage, Revenue, Analytics };

// "upload", "manage", "revenue" and "analytics".
std::optional<YoutubePermissionPack> parse_youtube_permission_pack(std::string_view name);

}  // namespace qm
