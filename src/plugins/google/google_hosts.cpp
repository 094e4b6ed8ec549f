/*
 * Supplies one table of Google service base URLs, filled on the first call of google_hosts and
 * shared by reference afterwards. A build with QM_CONNECTOR_TEST_HOOKS can point them elsewhere
 * through the environment.
 */
#include "plugins/google/google_hosts.h"

#include <cstdlib>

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
#ifdef QM_CONNECTOR_TEST_HOOKS
    if (const char* base = std::getenv("QUILLMARROW_TEST_GOOGLE_BASE")) {
        hosts.accounts = hosts.oauth = hosts.gmail = hosts.gmail_mcp = hosts.youtube = hosts.youtube_analytics = base;
        if (const char* domain = std::getenv("QUILLMARROW_TEST_GOOGLE_DOMAIN"))
            hosts.api_domain = domain;
    }
#endif
    return hosts;
}

}  // namespace

const GoogleHosts& google_hosts()
{
    // A function-local static is initialised once, even with several threads calling, so
    // environment changes after the first call have no effect.
    static const GoogleHosts hosts = load_google_hosts();
    return hosts;
}

}  // namespace qm
