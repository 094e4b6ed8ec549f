#pragma once
// A visible workspace's folder, and showing it in the file manager.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_shell/desktop_services.h"

#include <boost/describe/class.hpp>

#include <cstddef>
#include <string>

namespace qm {

struct DesktopWorkspaceIdRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(DesktopWorkspaceIdRequest, (), (workspace_id))

template <>
struct RecordTraits<DesktopWorkspaceIdRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
    static constexpr std::string_view name = "WorkspaceIdRequest";
};

// The stored path of the workspace: PATH_UNAVAILABLE when it is missing or
// hidden, FILE_OPERATION_FAILED when the store cannot be read.
Result<std::string, CommandError> load_visible_workspace_path(Database& database, const std::string& workspace_id);

Result<std::nullptr_t, CommandError> show_workspace_in_explorer(DesktopFileServices& services,
                                                                const DesktopWorkspaceIdRequest& request);

}  // namespace qm
