/*
 * Reads and writes tabs through the generic record functions, and finds a tab's identifier
 * whatever its kind.
 */
#include "workspaces/workspace_tabs.h"

#include "workspaces/workspace_json.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace qm {

const std::string& workspace_tab_id(const WorkspaceTab& tab)
{
    // The result refers into `tab` and must not outlive it. The explicit return type keeps the
    // lambda from returning a copy.
    return std::visit([](const auto& t) -> const std::string& { return t.id; }, tab);
}

Result<WorkspaceTab, std::string> read_workspace_tab(const boost::json::value& value)
{
    return record::read<WorkspaceTab>(value);
}

Result<std::vector<WorkspaceTab>, std::string> read_workspace_tabs(const boost::json::value& value)
{
    return record::read<std::vector<WorkspaceTab>>(value);
}

boost::json::array workspace_tabs_to_json(const std::vector<WorkspaceTab>& tabs)
{
    return std::move(record::write(tabs).as_array());
}

}  // namespace qm
