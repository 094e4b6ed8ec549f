/*
 * Decides which addresses a browser view may show and which paths an agent may reach.
 * check_view_url judges a plain address; resolve_agent_url judges an agent's, turning a file URL
 * into a path and back and measuring an http(s) URL against the session's context. The path checks
 * follow links first and compare canonical paths afterwards, so a link inside the root that points
 * outside it is refused. Refusals travel as BrowserInputError values, which
 * browser_input_error_code turns into text.
 */
#include "browser/browser_url_policy.h"

#include "common/folders.h"
#include "common/text.h"
#include "common/text_pieces.h"
#include "common/uuid.h"
#include "common/web_url.h"

#include <array>
#include <sys/stat.h>
#include <vector>

namespace qm {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t LONGEST_URL = 2048;
constexpr std::size_t LONGEST_PREVIEW_TOKEN = 128;

bool is_loopback_host(std::string_view host)
{
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool usable_preview_token(std::string_view token)
{
    if (token.empty() || token.size() > LONGEST_PREVIEW_TOKEN)
        return false;
    for (char c : token)
        if (!is_ascii_alphanumeric(c))
            return false;
    return true;
}

bool is_version4_session(std::string_view text)
{
    auto id = parse_uuid(text);
    return id && id->version() == 4 && id->is_standard_variant();
}

unsigned effective_port(const WebUrl& url)
{
    if (url.port)
        return *url.port;
    return url.scheme == "https" ? 443 : 80;
}

Result<std::string, BrowserInputError> resolve_agent_file_url(const WebUrl& url, const AgentBrowserContext& context)
{
    auto path = file_url_to_path(url);
    if (!path)
        return tl::unexpected(BrowserInputError::disallowed_url);
    auto resolved = TRY(resolve_worktree_path(context.root, *path));
    auto rebuilt = path_to_file_url(resolved);
    if (!rebuilt)
        return tl::unexpected(BrowserInputError::disallowed_url);
    std::string href = rebuilt->href;
    if (url.query)
        href += "?" + *url.query;
    if (url.fragment)
        href += "#" + *url.fragment;
    auto normalised = parse_absolute_url(href);
    if (!normalised)
        return tl::unexpected(BrowserInputError::disallowed_url);
    return normalised->href;
}

}  // namespace

// The error's numeric value is the index into the table, so the strings must stay in the order of
// the enum, and a new enumerator needs its string at the same position.
std::string_view browser_input_error_code(BrowserInputError error)
{
    static constexpr std::array<std::string_view, 15> CODES = {
        "invalid_identifier", "invalid_url",      "disallowed_url",    "invalid_bounds",   "invalid_action",
        "invalid_selector",   "invalid_text",     "invalid_key",       "invalid_wait",     "invalid_coordinate",
        "invalid_scroll",     "invalid_viewport", "request_too_large", "invalid_worktree", "path_escapes_worktree",
    };
    return CODES[static_cast<std::size_t>(error)];
}

Result<std::string, BrowserInputError> check_view_url(std::string_view text)
{
    // The blank page has no host and would fail the checks below, so it is let through first, and
    // only in this exact spelling.
    if (text == "about:blank")
        return std::string(text);
    if (text.size() > LONGEST_URL)
        return tl::unexpected(BrowserInputError::invalid_url);
    auto url = parse_absolute_url(text);
    if (!url)
        return tl::unexpected(BrowserInputError::invalid_url);
    if ((url->scheme != "https" && url->scheme != "http") || !url->host || url->host->empty() ||
        !url->username.empty() || !url->password.empty())
        return tl::unexpected(BrowserInputError::disallowed_url);
    return url->href;
}

Result<std::string, BrowserInputError> resolve_agent_url(std::string_view text, const AgentBrowserContext& context)
{
    if (text.size() > LONGEST_URL)
        return tl::unexpected(BrowserInputError::invalid_url);
    auto url = parse_absolute_url(text);
    if (!url)
        return tl::unexpected(BrowserInputError::invalid_url);
    if (!url->username.empty() || !url->password.empty())
        return tl::unexpected(BrowserInputError::disallowed_url);
    // File URLs branch off before the host and token checks, because their limit is the worktree
    // root and not the broker's address.
    if (url->scheme == "file")
        return resolve_agent_file_url(*url, context);
    if (url->scheme != "http" && url->scheme != "https")
        return tl::unexpected(BrowserInputError::disallowed_url);
    if (!url->host || url->host->empty())
        return tl::unexpected(BrowserInputError::disallowed_url);
    bool loopback = is_loopback_host(*url->host);
    // The token and the session id go into the prefix below as plain text. Restricting their
    // characters keeps a "/" or ".." in them from changing which paths the prefix covers. Both are
    // required even for a development server on another port.
    if (!usable_preview_token(context.preview_token))
        return tl::unexpected(BrowserInputError::invalid_identifier);
    // The prefix test below only compares text, so a ".." left in the path could match the prefix
    // and still climb out of it.
    if (has_parent_segment(*url))
        return tl::unexpected(BrowserInputError::disallowed_url);
    if (!is_version4_session(context.session_id))
        return tl::unexpected(BrowserInputError::invalid_identifier);
    // The closing "/" makes the token match whole: the prefix for token "ab" does not cover a path
    // with token "abc".
    std::string own_prefix = "/preview/" + context.session_id + "/" + context.preview_token + "/";
    bool on_broker = loopback && effective_port(*url) == context.port;
    bool own_preview = on_broker && url->scheme == "http" && url->path.starts_with(own_prefix);
    // Whatever loopback name reaches the broker, it reaches only this
    // session's own preview: another session's worktree stays closed.
    if (on_broker && !own_preview)
        return tl::unexpected(BrowserInputError::disallowed_url);
    if (!own_preview && !loopback)
        return tl::unexpected(BrowserInputError::disallowed_url);
    return url->href;
}

Result<fs::path, BrowserInputError> resolve_worktree_path(const fs::path& root, std::string_view text)
{
    // A NUL byte would end the C string given to stat early, so the path tested would differ from
    // the path returned.
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return tl::unexpected(BrowserInputError::path_escapes_worktree);
    fs::path candidate;
    if (text.starts_with('/')) {
        candidate = fs::path(std::string(text));
    } else {
        // Backslashes count as separators for this check only, so "a\..\b" is refused too; the
        // path that is joined to the root keeps the text as written.
        std::string checked(text);
        for (auto& c : checked)
            if (c == '\\')
                c = '/';
        for (auto piece : split_text(checked, '/'))
            if (piece == "..")
                return tl::unexpected(BrowserInputError::path_escapes_worktree);
        candidate = root / std::string(text);
    }
    std::error_code error;
    // The root is made canonical as well, since otherwise a root reached through a link would
    // never contain its own canonical files.
    fs::path canonical_root = fs::canonical(root, error);
    if (error)
        return tl::unexpected(BrowserInputError::invalid_worktree);

    fs::path result;
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0) {
        result = fs::canonical(candidate, error);
        if (error)
            return tl::unexpected(BrowserInputError::path_escapes_worktree);
    } else {
        // Climbs to the nearest ancestor that exists, collecting the names passed on the way. For
        // "/w/a/b/c.txt" where only "/w/a" exists, `missing` becomes "c.txt", "b"; read backwards
        // onto the canonical "/w/a" it gives "/w/a/b/c.txt".
        std::vector<fs::path> missing;
        fs::path ancestor = candidate;
        while (::stat(ancestor.c_str(), &status) != 0) {
            fs::path name = ancestor.filename();
            if (!name.empty() && name != "." && name != "..")
                missing.push_back(name);
            fs::path parent = ancestor.parent_path();
            // The climb ends here when no ancestor is left: the parent of "/" is "/" itself, and
            // that of a single relative name is empty.
            if (parent.empty() || parent == ancestor)
                return tl::unexpected(BrowserInputError::path_escapes_worktree);
            ancestor = parent;
        }
        result = fs::canonical(ancestor, error);
        if (error)
            return tl::unexpected(BrowserInputError::path_escapes_worktree);
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
            result /= *it;
    }
    if (!path_is_within(result, canonical_root))
        return tl::unexpected(BrowserInputError::path_escapes_worktree);
    return result;
}

bool has_parent_segment(const WebUrl& url)
{
    std::string_view path = url.path;
    if (!path.starts_with('/'))
        return false;
    for (auto segment : split_text(path.substr(1), '/'))
        if (segment == "..")
            return true;
    return false;
}

Result<fs::path, BrowserInputError> resolve_managed_worktree_path(const fs::path& data_directory,
                                                                  const fs::path& candidate)
{
    std::error_code error;
    fs::path data = fs::canonical(data_directory, error);
    if (error)
        return tl::unexpected(BrowserInputError::invalid_worktree);
    // canonical fails for a path that does not exist, so a worktree must be on disk before it can
    // be accepted.
    fs::path resolved = fs::canonical(candidate, error);
    if (error || !fs::is_directory(resolved, error) || error)
        return tl::unexpected(BrowserInputError::invalid_worktree);
    if (!path_is_within(resolved, data / "worktrees") && !path_is_within(resolved, data / "team-worktrees"))
        return tl::unexpected(BrowserInputError::invalid_worktree);
    return resolved;
}

bool same_directory(const fs::path& a, const fs::path& b)
{
    if (a.native() == b.native())
        return true;
    // Compares names only and never asks the file system. Dropping "." and empty parts makes
    // "/w/./a/" equal to "/w/a"; ".." is kept, and two links to one folder stay different.
    auto components = [](const fs::path& path) {
        std::vector<fs::path> parts;
        for (const auto& part : path)
            if (!part.empty() && part != ".")
                parts.push_back(part);
        return parts;
    };
    return components(a) == components(b);
}

// Works on bytes, so "é" in UTF-8 becomes "%C3%A9". A "/" is encoded as well, which is why callers
// pass one segment at a time.
std::string percent_encode_segment(std::string_view segment)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : segment) {
        // Where char is signed, a byte above 0x7F is negative and would index outside HEX after
        // the shift.
        auto c = static_cast<unsigned char>(ch);
        if (is_ascii_alphanumeric(ch) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        }
    }
    return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool require_utf8)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A "%" without two hex digits after it is kept as it stands, so "%4" and "%zz" pass
        // through unchanged. Text is decoded once: "%2541" gives "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    if (require_utf8 && !is_valid_utf8(out))
        return std::nullopt;
    return out;
}

std::optional<std::string> file_url_to_path(const WebUrl& url)
{
    if (url.scheme != "file" || (url.host && !url.host->empty()) || !url.path.starts_with('/'))
        return std::nullopt;
    // An encoded "/" would turn into a separator on decoding and change the path's structure, so
    // "%2F" in either case is refused beforehand.
    for (std::size_t at = url.path.find('%'); at != std::string::npos; at = url.path.find('%', at + 1))
        if (url.path.size() > at + 2 && url.path[at + 1] == '2' && (url.path[at + 2] == 'f' || url.path[at + 2] == 'F'))
            return std::nullopt;
    // Without require_utf8 the decoder has no failing case, so its result can be dereferenced
    // directly.
    return utf8_lossy(*percent_decode(url.path, false));
}

std::optional<WebUrl> path_to_file_url(const fs::path& path)
{
    if (!path.is_absolute())
        return std::nullopt;
    std::string text = "file://";
    // A trailing slash shows up as a last, empty part and so adds its own "/"; the test after the
    // loop keeps it from being doubled. The root "/" has no parts at all and gets its slash from
    // the last test.
    for (const auto& part : path.relative_path())
        text += "/" + percent_encode_segment(part.native());
    if (path.native().ends_with('/') && !text.ends_with('/'))
        text += "/";
    if (text == "file://")
        text += "/";
    return parse_absolute_url(text);
}

}  // namespace qm
