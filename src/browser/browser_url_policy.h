#pragma once
// What a browser view may show, and the path checks that keep an agent
// inside its own worktree. Pure functions of their inputs and of the file
// system at the moment of the call; safe on any thread.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct WebUrl;

// The kinds of a rejected browser request; each is answered with its code and
// the message "The browser request was rejected.".
enum class BrowserInputError {
    invalid_identifier,
    invalid_url,
    disallowed_url,
    invalid_bounds,
    invalid_action,
    invalid_selector,
    invalid_text,
    invalid_key,
    invalid_wait,
    invalid_coordinate,
    invalid_scroll,
    invalid_viewport,
    request_too_large,
    invalid_worktree,
    path_escapes_worktree,
};

inline constexpr std::string_view BROWSER_REQUEST_REJECTED = "The browser request was rejected.";
std::string_view browser_input_error_code(BrowserInputError error);

// What binds an agent's view to its session.
struct AgentBrowserContext {
    std::string session_id;  // hyphenated lower-case
    std::string preview_token;
    std::filesystem::path root;
    std::uint16_t port = 0;
};

// "about:blank" as written, or an http(s) URL with a host and no
// credentials, of at most 2048 bytes: the normalised text.
Result<std::string, BrowserInputError> check_view_url(std::string_view text);

// A URL an agent may open: a file of its own root (returned as a file URL of
// the canonical path), its own session's preview on the broker, or a
// development server on a loopback host. On the broker's port every loopback
// host name reaches only the session's own preview prefix.
Result<std::string, BrowserInputError> resolve_agent_url(std::string_view text, const AgentBrowserContext& context);

// A canonical absolute path inside the canonical `root`: `invalid_worktree`
// when the root cannot be made canonical, `path_escapes_worktree` for every
// other refusal. A path that does not exist yet resolves through its nearest
// existing ancestor.
Result<std::filesystem::path, BrowserInputError> resolve_worktree_path(const std::filesystem::path& root,
                                                                       std::string_view path);

// True when one of the URL's path segments is exactly "..".
bool has_parent_segment(const WebUrl& url);

// The canonical candidate when it is an existing directory inside the data
// directory's "worktrees" or "team-worktrees" folder; else `invalid_worktree`.
Result<std::filesystem::path, BrowserInputError> resolve_managed_worktree_path(
    const std::filesystem::path& data_directory, const std::filesystem::path& candidate);

// Two paths that name the same folder: equal bytes, or equal components.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

// A path segment percent-encoded for a URL: everything but the unreserved
// ASCII characters (letters, digits, "-", ".", "_", "~").
std::string percent_encode_segment(std::string_view segment);

// The decoded bytes of percent-encoded text; none when a decoded sequence is
// not valid UTF-8 and `require_utf8` is set.
std::optional<std::string> percent_decode(std::string_view text, bool require_utf8);

// The path of a file URL (host empty, no encoded "/"), decoded; none when it
// has none. Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> file_url_to_path(const WebUrl& url);

// The file URL of an absolute path, each segment percent-encoded; none when
// it does not parse.
std::optional<WebUrl> path_to_file_url(const std::filesystem::path& path);

}  // namespace qm
