#pragma once
// Application paths, the first run, the save and folder dialogs, and opening
// a path with the system's default application.

#include "common/command_error.h"
#include "common/json/empty_request.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_shell/desktop_services.h"

#include <boost/describe/class.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm {

struct SaveFilter {
    std::string name;
    std::vector<std::string> extensions;
};
BOOST_DESCRIBE_STRUCT(SaveFilter, (), (name, extensions))

struct SaveDialogRequest {
    std::string title;
    std::optional<std::string> default_name;
    // Missing means no filter; null is refused by the reader.
    std::vector<SaveFilter> filters;
};
BOOST_DESCRIBE_STRUCT(SaveDialogRequest, (), (title, default_name, filters))

template <>
struct RecordTraits<SaveDialogRequest> : DefaultRecordTraits {
    static constexpr bool has_default(std::string_view member) { return member == "filters"; }
};

struct PathRequest {
    std::string path;
};
BOOST_DESCRIBE_STRUCT(PathRequest, (), (path))

struct ApplicationPaths {
    std::string app_data_dir;
    std::string app_config_dir;
    std::string app_cache_dir;
    std::string app_log_dir;
    std::string resource_dir;
    std::string temp_dir;
    // The data directory this run keeps its store in: QUILLMARROW_DATA_DIR
    // when it is used, else the same as `app_data_dir`.
    std::string data_dir;
};
BOOST_DESCRIBE_STRUCT(ApplicationPaths, (),
                      (app_data_dir, app_config_dir, app_cache_dir, app_log_dir, resource_dir, temp_dir, data_dir))

// The page reads it once at start, so it also carries what the person must
// know before anything else: a damaged or emptied store and what to do
// about it (only then; a sound store leaves the reply as it always was).
struct FirstRunStatus {
    bool completed = false;
    Omittable<std::string> store_damaged;
};
BOOST_DESCRIBE_STRUCT(FirstRunStatus, (), (completed, store_damaged))

inline constexpr const char* FIRST_RUN_MARKER = "first-run-complete-v1";

Result<ApplicationPaths, DesktopShellError> application_paths(DesktopServices& services, const EmptyRequest& request);
Result<FirstRunStatus, DesktopShellError> first_run_status(DesktopServices& services, const EmptyRequest& request);
// Writes the marker, then makes the main window maximizable and maximizes it.
Result<std::monostate, DesktopShellError> complete_first_run(DesktopServices& services, const EmptyRequest& request);
// The chosen path, or none when the user cancelled. Creates no file.
Result<std::optional<std::string>, DesktopShellError> save_dialog(DesktopServices& services,
                                                                  const SaveDialogRequest& request);
Result<std::optional<std::string>, DesktopShellError> select_folder(DesktopServices& services,
                                                                    const EmptyRequest& request);
Result<std::monostate, DesktopShellError> open_path_command(DesktopServices& services, const PathRequest& request);

}  // namespace qm
