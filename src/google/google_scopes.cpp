/*
 * Turns the name of a permission pack into the full OAuth scope identifiers to request, and builds
 * the address of the Gmail tool server. Each pack lists short suffixes, which one helper joins to
 * the common Google prefix.
 */
#include "google/google_scopes.h"

#include "google/google_hosts.h"

#include <algorithm>

namespace qm {

namespace {

std::vector<std::string> scopes(std::initializer_list<std::string_view> suffixes)
{
    std::vector<std::string> list;
    for (auto suffix : suffixes)
        list.push_back(GOOGLE_SCOPE_PREFIX + std::string(suffix));
    return list;
}

}  // namespace

// A pack name is matched exactly, so "Read" or an empty name gives none rather than a default set
// of scopes.
std::optional<std::vector<std::string>> gmail_pack_scopes(std::string_view pack)
{
    if (pack == "read")
        return scopes({"gmail.readonly"});
    if (pack == "drafts")
        return scopes({"gmail.readonly", "gmail.compose"});
    return std::nullopt;
}

std::optional<std::vector<std::string>> youtube_pack_scopes(std::string_view pack)
{
    std::vector<std::string> list;
    if (pack == "analytics")
        list = scopes({"youtube.readonly", "yt-analytics.readonly"});
    else if (pack == "upload")
        list = scopes({"youtube.readonly", "youtube.upload", "yt-analytics.readonly"});
    else if (pack == "manage")
        list = scopes({"youtube.force-ssl", "youtube.readonly", "youtube.upload", "yt-analytics.readonly"});
    else if (pack == "revenue")
        list = scopes({"youtube.readonly", "yt-analytics-monetary.readonly", "yt-analytics.readonly"});
    else
        return std::nullopt;
    // Keeps the ascending order the header promises even if a list above is edited out of order;
    // "-" sorts before ".", so the monetary scope precedes "yt-analytics.readonly".
    std::sort(list.begin(), list.end());
    return list;
}

std::string gmail_mcp_endpoint() { return google_hosts().gmail_mcp + "/mcp/v1"; }

}  // namespace qm
