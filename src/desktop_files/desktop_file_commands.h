#pragma once
// The desktop file commands: terminal text to the clipboard, a workspace
// folder in the file manager, an event-history export or a workspace file
// saved where the user picks, and one folder of a run's worktree listed.
// Platform work (clipboard, opener, save dialog) goes through the window
// shell's desktop platform, so each back end (or a test) gives its own.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qm {

class Database;
namespace desktop {
class DesktopPlatform;
}

// The managed state of these commands.
struct DesktopFileServices {
    std::shared_ptr<Database> database;
    std::shared_ptr<desktop::DesktopPlatform> platform;
};

struct TerminalClipboardRequest {
    std::string text;
};
BOOST_DESCRIBE_STRUCT(TerminalClipboardRequest, (), (text))

struct DesktopWorkspaceIdRequest {
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(DesktopWorkspaceIdRequest, (), (workspace_id))

enum class TimelineExportFormat { json, markdown };
BOOST_DESCRIBE_ENUM(TimelineExportFormat, json, markdown)

struct SaveTimelineExportRequest {
    std::string content;
    std::string default_name;
    TimelineExportFormat format = TimelineExportFormat::json;
};
BOOST_DESCRIBE_STRUCT(SaveTimelineExportRequest, (), (content, default_name, format))

struct SaveWorkspaceFileAsRequest {
    std::string content;
    std::string suggested_relative_path;
    std::string workspace_id;
};
BOOST_DESCRIBE_STRUCT(SaveWorkspaceFileAsRequest, (), (content, suggested_relative_path, workspace_id))

struct AgentRunDirectoryRequest {
    std::string relative_path;
    std::string run_id;
};
BOOST_DESCRIBE_STRUCT(AgentRunDirectoryRequest, (), (relative_path, run_id))

template <> struct RecordTraits<TerminalClipboardRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
    static constexpr bool plural_element_count = true;
};
template <> struct RecordTraits<DesktopWorkspaceIdRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
    static constexpr std::string_view name = "WorkspaceIdRequest";
};
template <> struct RecordTraits<SaveTimelineExportRequest> : DefaultRecordTraits {
    static constexpr std::string_view name = "SaveBlackboxExportRequest";
    static constexpr bool deny_unknown_fields = true;
};
template <> struct RecordTraits<SaveWorkspaceFileAsRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
template <> struct RecordTraits<AgentRunDirectoryRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

Result<bool, CommandError> phase_ten_write_terminal_clipboard(DesktopFileServices& services,
                                                              const TerminalClipboardRequest& request);
Result<std::nullptr_t, CommandError> phase_ten_show_workspace_in_explorer(DesktopFileServices& services,
                                                                          const DesktopWorkspaceIdRequest& request);
Result<boost::json::value, CommandError> phase_ten_save_blackbox_export(DesktopFileServices& services,
                                                                        const SaveTimelineExportRequest& request);
Result<boost::json::value, CommandError> phase_ten_save_workspace_file_as(DesktopFileServices& services,
                                                                          const SaveWorkspaceFileAsRequest& request);
Result<boost::json::value, CommandError> phase_ten_list_team_run_directory(DesktopFileServices& services,
                                                                           const AgentRunDirectoryRequest& request);
Result<boost::json::value, CommandError> phase_ten_list_agent_run_directory(DesktopFileServices& services,
                                                                            const AgentRunDirectoryRequest& request);

// Writes `content` to a temporary sibling of `target`, flushes it and
// renames it over the target, so a failed save leaves the earlier file as it
// was. The new file keeps the earlier file's permission bits (0666 less the
// umask for a new one). `directory` is an open descriptor of the target's
// canonical parent; the name is one component and is never followed as a
// link.
Result<void, std::error_code> replace_file_beneath(int directory, const std::string& name, std::string_view content);

}  // namespace qm
