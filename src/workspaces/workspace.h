#pragma once
// `WorkspaceSummary`: the one record that describes a workspace throughout
// the system, with its JSON reader and writer.

#include "common/command_error.h"
#include "common/result.h"
#include "common/time.h"
#include "workspaces/pane_layout.h"
#include "workspaces/workspace_tabs.h"

#include <boost/json/fwd.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Members in declared order, which is the ascending order of their keys.
struct WorkspaceSummary {
    std::string active_tab_id;
    std::string branch;
    std::int64_t dirty_files = 0;
    std::string head_commit;
    std::string id;
    bool is_git_repository = false;
    std::string name;
    std::optional<WorkspacePaneLayout> pane_layout;
    std::string path;
    std::optional<std::string> project_id;
    std::optional<std::string> repository_path;
    std::vector<WorkspaceTab> tabs;

    friend bool operator==(const WorkspaceSummary&, const WorkspaceSummary&) = default;
};

// Reads a record from an object (unknown keys skipped) or from an array of
// exactly twelve values in declared order.
Result<WorkspaceSummary, std::string> visit_workspace_summary(const boost::json::value& value);

// The record as sent: `paneLayout` and `projectId` only when present,
// `repositoryPath` always (null when none), tabs and pane nodes with `type`
// first. Stored text sorts the keys itself.
boost::json::object workspace_summary_to_json(const WorkspaceSummary& summary);

// Models, efforts and branch names from requests end up in the argument
// lists of git and of agent programs; one that begins with "-" would be read
// as an option there, so it is refused.
bool reads_as_option(std::string_view argument);

// A fresh random version-4 UUID in lower-case hyphenated text, for tabs,
// panes and terminals; INTERNAL when the system's random source fails.
Result<std::string, CommandError> new_workspace_identifier();

}  // namespace qm
