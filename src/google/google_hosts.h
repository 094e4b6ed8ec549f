#pragma once
// Where Google's services live: the one table of the hosts that the Gmail
// and YouTube connectors reach. Every address a token is sent to comes from
// here, always over https.

#include <string>

namespace qm {

struct GoogleHosts {
    // Base URLs (scheme and host, no trailing slash).
    std::string accounts;           // the browser's authorization page
    std::string oauth;              // the token endpoint
    std::string gmail;              // the Gmail API
    std::string gmail_mcp;          // Google's hosted Gmail tool server
    std::string youtube;            // the YouTube Data API and its uploads
    std::string youtube_analytics;  // the YouTube Analytics API
    // The domain that every API host belongs to: an upload address must be
    // on it or below it.
    std::string api_domain;
};

// Google's own hosts. Tests keep them and send the connections elsewhere
// through the connector client's test hooks (connect-to entries), which
// only test builds have.
const GoogleHosts& google_hosts();

// The prefix of Google's OAuth scope identifiers.
inline constexpr const char* GOOGLE_SCOPE_PREFIX = "https://www.googleapis.com/auth/";

}  // namespace qm
