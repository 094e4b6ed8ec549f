#pragma once
// Saving where the user picks in the save dialog: an event-history export
// anywhere, or a workspace file inside its workspace. The file is replaced
// whole, never written half.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_shell/desktop_services.h"

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qm {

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

template <>
struct RecordTraits<SaveTimelineExportRequest> : DefaultRecordTraits {
    static constexpr std::string_view name = "SaveBlackboxExportRequest";
    static constexpr bool deny_unknown_fields = true;
};
template <>
struct RecordTraits<SaveWorkspaceFileAsRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

// A workspace file as saved: the text the editor holds, without a revision.
struct SavedWorkspaceFile {
    std::string content;
    std::string encoding = "utf8";
    std::string kind = "text";
    std::string media_type = "text/plain";
    std::uint64_t modified_at = 0;  // whole milliseconds since the epoch
    std::string name;
    std::string relative_path;
    std::uint64_t size = 0;
};
BOOST_DESCRIBE_STRUCT(SavedWorkspaceFile, (),
                      (content, encoding, kind, media_type, modified_at, name, relative_path, size))

// The path written, or none when the dialog was closed without a choice.
Result<std::optional<std::string>, CommandError> save_blackbox_export(DesktopFileServices& services,
                                                                      const SaveTimelineExportRequest& request);
// The file written, or none when the dialog was closed without a choice.
Result<std::optional<SavedWorkspaceFile>, CommandError> save_workspace_file_as(
    DesktopFileServices& services, const SaveWorkspaceFileAsRequest& request);

// Writes `content` to a temporary sibling of `target`, flushes it and
// renames it over the target, so a failed save leaves the earlier file as it
// was. The new file keeps the earlier file's permission bits (0666 less the
// umask for a new one). `directory` is an open descriptor of the target's
// canonical parent; the name is one component and is never followed as a
// link.
Result<void, std::error_code> replace_file_beneath(int directory, const std::string& name, std::string_view content);

}  // namespace qm
