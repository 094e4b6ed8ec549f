/*
 * Turns workspace records to and from JSON through the shared record templates, with two helpers
 * for checking arguments and making identifiers.
 */
#include "workspaces/workspace.h"

#include "common/time.h"
#include "common/uuid.h"
#include "workspaces/workspace_json.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>

namespace qm {

Result<WorkspaceSummary, std::string> visit_workspace_summary(const boost::json::value& value)
{
    // The array form holds every member, the optional ones included.
    constexpr std::size_t MEMBERS = 12;
    // Checked before the general reader, so an array of 11 or 13 values is refused with its length
    // in the message; objects pass straight on.
    if (value.is_array() && value.get_array().size() != MEMBERS)
        return unexpected("invalid length " + std::to_string(value.get_array().size()) + ", expected " +
                          record::elements_text("struct WorkspaceSummary", MEMBERS));
    return record::read<WorkspaceSummary>(value);
}

// An empty argument gives false.
bool reads_as_option(std::string_view argument) { return argument.starts_with('-'); }

Result<std::string, CommandError> new_workspace_identifier()
{
    auto uuid = new_uuid_v4();
    if (!uuid)
        return unexpected(INTERNAL_ERROR);
    return uuid->hyphenated();
}

boost::json::object workspace_summary_to_json(const WorkspaceSummary& summary)
{
    // Moves the object out of the temporary value, which dies with this statement.
    return std::move(record::write(summary).as_object());
}

}  // namespace qm
