#pragma once
// Readers of what GitHub gives back through `gh`: repository references,
// the address an issue command prints, item ids, and the items of a project.

#include "teams/team_board.h"

#include <boost/json/fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

inline constexpr std::string_view GITHUB_WEB_PREFIX = "https://github.com/";

// owner/name from "owner/name", an https address on github.com, or either
// SSH form, with an optional ".git"; none for anything else.
std::optional<std::string> parse_github_repository(std::string_view text);
// The first output line that starts with the https address of github.com.
std::optional<std::string> first_github_url(std::string_view output);
// The string under "id" of an object.
std::optional<std::string> json_id_field(const boost::json::value& value);
// One item of `gh project item-list --format json`, without a team id; none
// when it lacks a usable id or title. `status_names` maps board column text
// to the project's status option name.
std::optional<TeamBoardItem> parse_github_project_item(const std::map<std::string, std::string>& status_names,
                                                       const boost::json::value& item);
// The run id of a "quillmarrow-run:" marker in a body, when it is 1..200 bytes.
std::optional<std::string> run_marker_id(std::string_view body);

}  // namespace qm
