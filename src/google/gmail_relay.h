#pragma once
// The Gmail relay: the side mode an agent starts as its local Gmail tool
// server. It trades the connection's stored refresh token for access tokens,
// posts each JSON-RPC line to Google's hosted Gmail tool server and writes
// every message of the reply as one line, and answers one tool of its own,
// `gmail_connection_info`, which it adds to each tool list.

#include "common/result.h"
#include "google/google_http.h"
#include "plugins/plugin_credentials.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace qm {

struct GmailRelayOptions {
    std::string connection_id;  // as written on the command line
    std::string permission;     // "read" or "drafts"
    std::filesystem::path data_directory;
};

struct GmailAccessToken {
    std::string token;
    std::chrono::steady_clock::time_point refresh_at;
};

Result<GmailAccessToken, std::string> refresh_gmail_access_token(const GmailCredential& credential);

// The local tool as it is added to a tool list.
boost::json::object gmail_connection_info_tool();

// Start-up checks, then the loop until standard input ends; a failure
// message for the process entry's line on standard error.
Result<void, std::string> run_gmail_mcp_relay(const GmailRelayOptions& options, std::FILE* input, std::FILE* output);

// The side mode: Gmail's tools for one connection over standard input and
// output, logging to the user's log folder; an error text for standard error.
Result<void, std::string> run_gmail_mcp_server(const std::string& connection, const std::string& permission);

}  // namespace qm
