#include "workspaces/workspace.h"

#include "common/time.h"
#include "common/uuid.h"
#include "workspaces/json_fields.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>

namespace qm {

Result<WorkspaceSummary, std::string> visit_workspace_summary(const boost::json::value& value)
{
    using json_fields::Field;
    using Read = Result<void, std::string>;
    WorkspaceSummary summary;
    using json_fields::into_optional_text;
    using json_fields::into_text;
    std::array<Field, 12> fields{{
        {"activeTabId", true, into_text(summary.active_tab_id)},
        {"branch", true, into_text(summary.branch)},
        {"dirtyFiles", true, [&](const auto& v) -> Read {
             summary.dirty_files = TRY(json_fields::read_int64(v));
             return {};
         }},
        {"headCommit", true, into_text(summary.head_commit)},
        {"id", true, into_text(summary.id)},
        {"isGitRepository", true, [&](const auto& v) -> Read {
             summary.is_git_repository = TRY(json_fields::read_bool(v));
             return {};
         }},
        {"name", true, into_text(summary.name)},
        {"paneLayout", false, [&](const auto& v) -> Read {
             summary.pane_layout = TRY(pane_layout_from_json(v));
             return {};
         }},
        {"path", true, into_text(summary.path)},
        {"projectId", false, into_optional_text(summary.project_id)},
        {"repositoryPath", false, into_optional_text(summary.repository_path)},
        {"tabs", true, [&](const auto& v) -> Read {
             summary.tabs = TRY(read_workspace_tabs(v));
             return {};
         }},
    }};
    if (value.is_array()) {
        const auto& array = value.get_array();
        if (array.size() != fields.size())
            return unexpected("invalid length " + std::to_string(array.size()) +
                              ", expected struct WorkspaceSummary with 12 elements");
        for (auto& field : fields)
            field.required = true;
        TRY(json_fields::read_positional(array, 0, fields, "struct WorkspaceSummary with 12 elements"));
    } else if (value.is_object()) {
        TRY(json_fields::read_object(value.get_object(), fields, false));
    } else {
        return unexpected(json_fields::invalid_type(value, "struct WorkspaceSummary"));
    }
    return summary;
}

std::size_t character_count(std::string_view text)
{
    std::size_t count = 0;
    for (unsigned char byte : text)
        if ((byte & 0xC0) != 0x80)
            ++count;
    return count;
}

bool reads_as_option(std::string_view argument)
{
    return argument.starts_with('-');
}

Result<std::string, CommandError> new_workspace_identifier()
{
    auto uuid = new_uuid_v4();
    if (!uuid)
        return unexpected(INTERNAL_ERROR);
    return uuid->hyphenated();
}

boost::json::object workspace_summary_to_json(const WorkspaceSummary& summary)
{
    boost::json::object object;
    object.reserve(12);
    object.emplace("activeTabId", summary.active_tab_id);
    object.emplace("branch", summary.branch);
    object.emplace("dirtyFiles", summary.dirty_files);
    object.emplace("headCommit", summary.head_commit);
    object.emplace("id", summary.id);
    object.emplace("isGitRepository", summary.is_git_repository);
    object.emplace("name", summary.name);
    if (summary.pane_layout)
        pane_layout_to_json(object, *summary.pane_layout);
    object.emplace("path", summary.path);
    if (summary.project_id)
        object.emplace("projectId", *summary.project_id);
    if (summary.repository_path)
        object.emplace("repositoryPath", *summary.repository_path);
    else
        object.emplace("repositoryPath", nullptr);
    object.emplace("tabs", workspace_tabs_to_json(summary.tabs));
    return object;
}

}  // namespace qm
