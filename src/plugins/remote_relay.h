#pragma once
// The relay an agent starts as a local stdio tool server for a remote
// plugin: one JSON-RPC message per input line is posted to the endpoint with
// the token, the session id and the protocol version, and every message of
// the reply is written as one output line.
//
// Bearer mode: the token is the connection's stored key, and the endpoint on
// the command line must be the stored connection's own (normalised) URL, so
// that whoever writes an agent's configuration cannot send the token
// elsewhere. OAuth mode: the stored credential names the endpoint; the
// access token is refreshed shortly before it expires, under a lock shared
// with every other relay of the connection (which re-reads the item first,
// so rotating refresh tokens are never used twice), and stored again.
//
// A 404 to a request that carried a session id means the session expired:
// the id is dropped and the relay opens a new session with the agent's
// initialize request before sending the message again, once.
//
// Requests go through the connector HTTP client (public addresses only).

#include "common/result.h"

#include <boost/json/value.hpp>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct BearerRelayOptions {
    // The argument's text, a UUID.
    std::string connection_id;
    // Normalised by parse_public_https_url.
    std::string endpoint;
    std::filesystem::path data_directory;
};

struct OAuthRelayOptions {
    std::string connection_id;
    std::filesystem::path data_directory;
};

// The messages of a reply body: the body as one JSON value, else the JSON
// payload of each "data:" line of an event stream; a message text when a
// payload is not JSON or the stream holds none.
Result<std::vector<boost::json::value>, std::string> parse_remote_mcp_reply(std::string_view body);

// Each runs until standard input ends; a failure message for the process
// entry's one line on standard error.
Result<void, std::string> run_remote_bearer_relay(const BearerRelayOptions& options, std::FILE* input,
                                                  std::FILE* output);
Result<void, std::string> run_remote_oauth_relay(const OAuthRelayOptions& options, std::FILE* input, std::FILE* output);

// The side mode: relays one connection over standard input and output with
// the user's data folder, logging to the user's log folder; `endpoint` is
// present for the bearer variant. An error text for standard error.
Result<void, std::string> run_remote_mcp_proxy(const std::string& connection,
                                               const std::optional<std::string>& endpoint);

}  // namespace qm
