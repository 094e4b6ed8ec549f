/*
 * Validates GitHub owners, repository names and logins, and reduces the accepted spellings of a
 * repository to "owner/name". Parsing first strips whichever address form it recognises, then
 * sends the rest through one shared path: suffix removal, a split at the single slash, and the
 * owner check on both halves. A separate scan picks the first GitHub address out of command
 * output.
 */
#include "integrations/github_addresses.h"

#include "common/ascii.h"
#include "common/text.h"

#include <boost/url/parse.hpp>

#include <algorithm>

namespace qm {

namespace {

// Written out by range so that the result does not depend on the locale, as std::isalnum would.
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<std::string> validate_github_owner(std::string_view text)
{
    if (text.empty() || text.size() > 100 || text.front() == '-' || text == "." || text == "..")
        return std::nullopt;
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; }))
        return std::nullopt;
    return std::string(text);
}

std::optional<std::string> validate_github_login(std::string_view text)
{
    if (text.empty() || text.size() > 200)
        return std::nullopt;
    // Unlike the owner rule, this refuses a dot and accepts a leading hyphen.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; }))
        return std::nullopt;
    return std::string(text);
}

std::string_view strip_git_suffixes(std::string_view text)
{
    while (text.ends_with(".git"))
        text.remove_suffix(4);
    return text;
}

std::optional<std::string> parse_github_repository(std::string_view text)
{
    auto trimmed = trim(text);
    if (trimmed.empty() || trimmed.size() > 2048 || has_nul_or_line_break(trimmed))
        return std::nullopt;
    std::string rest;
    const std::string scp = "git@" + std::string(GITHUB_HOST) + ":";
    const std::string ssh = "ssh://git@" + std::string(GITHUB_HOST) + "/";
    // The SSH prefixes are matched with exact case, whereas the scheme and host of an https
    // address are lowered before comparison.
    if (trimmed.starts_with(scp)) {
        rest = trimmed.substr(scp.size());
    } else if (trimmed.starts_with(ssh)) {
        rest = trimmed.substr(ssh.size());
    } else if (trimmed.find(':') != std::string_view::npos) {
        auto url = boost::urls::parse_absolute_uri(trimmed);
        if (!url)
            return std::nullopt;
        std::string scheme = ascii_lower(std::string(url->scheme()));
        std::string host = ascii_lower(std::string(url->encoded_host()));
        if (scheme != "https" || host != GITHUB_HOST || url->has_userinfo() || url->has_query() || url->has_fragment())
            return std::nullopt;
        // The path stays percent-encoded, so an escaped character leaves a "%" that the owner
        // check refuses.
        std::string_view path = url->encoded_path();
        while (path.starts_with('/'))
            path.remove_prefix(1);
        rest = path;
    } else {
        rest = trimmed;
    }
    // Suffixes go before the split, so "owner/.git" becomes "owner/" and fails on its empty name.
    std::string_view name = strip_git_suffixes(rest);
    auto slash = name.find('/');
    // Exactly one slash is allowed, so a trailing slash or a deeper path such as
    // "owner/name/issues" gives none.
    if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos)
        return std::nullopt;
    auto owner = validate_github_owner(name.substr(0, slash));
    auto repository = validate_github_owner(name.substr(slash + 1));
    if (!owner || !repository)
        return std::nullopt;
    return *owner + "/" + *repository;
}

std::optional<std::string> first_github_url(std::string_view output)
{
    std::size_t start = 0;
    // start may equal the size after a final line feed; substr accepts that position and yields an
    // empty line, which does not match.
    while (start <= output.size()) {
        auto end = output.find('\n', start);
        auto line = trim(output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // The prefix itself is 19 bytes long, so a line holding nothing else already matches.
        if (line.size() >= 19 && line.starts_with(GITHUB_WEB_PREFIX))
            return std::string(line);
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace qm
