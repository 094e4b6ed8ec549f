/*
 * Supplies one fixed table of Google base URLs, handed out as a const reference so that callers
 * share it and cannot change it.
 */
#include "google/google_hosts.h"

namespace qm {

namespace {

GoogleHosts load_google_hosts()
{
    GoogleHosts hosts{
        .accounts = "https://accounts.google.com",
        .oauth = "https://oauth2.googleapis.com",
        .gmail = "https://gmail.googleapis.com",
        .gmail_mcp = "https://gmailmcp.googleapis.com",
        .youtube = "https://www.googleapis.com",
        .youtube_analytics = "https://youtubeanalytics.googleapis.com",
        .api_domain = "googleapis.com",
    };
    return hosts;
}

}  // namespace

const GoogleHosts& google_hosts()
{
    // Built on the first call, and once only, even if several threads arrive together.
    static const GoogleHosts hosts = load_google_hosts();
    return hosts;
}

}  // namespace qm
