#pragma once
// Readers of what GitHub gives back through `gh`: repository references,
// the address an issue command prints, item ids, and the items of a project.

#include "integrations/github_addresses.h"
#include "teams/team_board.h"

#include <boost/json/fwd.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The string under "id" of an object.
std::optional<std::string> json_id_field(const boost::json::value& value);
// One item of `gh project item-list --format json`, without a team id; none
// when it lacks a usable id or title. `status_mapping` maps a project status
// name to a board column; the first key (in key order) that equals the
// item's trimmed status, ignoring ASCII case, places it, else backlog.
std::optional<TeamBoardItem> parse_github_project_item(const std::map<std::string, TeamBoardColumn>& status_mapping,
                                                       const boost::json::value& item);
// The same with the team board's map from board column text to the
// project's status option name.
std::optional<TeamBoardItem> parse_github_project_item(const std::map<std::string, std::string>& status_names,
                                                       const boost::json::value& item);
// Names from a JSON array of strings or of objects with `name` (else
// `login`); other elements skipped; at most 100.
std::vector<std::string> json_name_list(const boost::json::value* value);
// The run id of a "quillmarrow-run:" marker in a body, when it is 1..200 bytes.
std::optional<std::string> run_marker_id(std::string_view body);

}  // namespace qm
