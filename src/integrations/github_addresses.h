#pragma once
// The rules for what users paste as a GitHub repository, the logins `gh`
// reports, and the addresses `gh` prints.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view GITHUB_HOST = "github.com";
inline constexpr std::string_view GITHUB_WEB_PREFIX = "https://github.com/";

// 1 to 100 bytes of ASCII letters, digits, "-", "." and "_", not starting
// with "-" (it would read as an option of `gh` or git) and not "." or "..".
// Checks owners and repository names alike.
std::optional<std::string> validate_github_owner(std::string_view text);

// 1 to 200 bytes of ASCII letters, digits, "_" and "-".
std::optional<std::string> validate_github_login(std::string_view text);

// The text without every trailing ".git" ("x.git.git" gives "x").
std::string_view strip_git_suffixes(std::string_view text);

// owner/name from "owner/name", the https address of the repository on
// github.com (a port allowed, no user, query or fragment), or either SSH
// form, with optional ".git" suffixes; none for anything else.
std::optional<std::string> parse_github_repository(std::string_view text);

// The first line of the output that, trimmed, is at least 19 bytes and
// starts with the https address of github.com.
std::optional<std::string> first_github_url(std::string_view output);

}  // namespace qm
