#pragma once
// The application's directories other than its data directory, in the XDG
// base-directory layout under the application identifier.

#include "common/result.h"
#include "platform/paths/data_directory.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qm::xdg {

// The environment the directories depend on; unset values are none.
struct XdgEnvironment {
    // HOME and XDG_DATA_HOME, as the data directory reads them.
    DataDirectoryEnvironment data;
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> xdg_cache_home;
    std::optional<std::string> xdg_state_home;
    std::optional<std::string> tmpdir;
    // The running executable; none when the system cannot tell.
    std::optional<std::filesystem::path> executable;
    // Where a build that is not installed keeps its resources.
    std::optional<std::filesystem::path> build_resource_directory;
};

// The environment of this process.
XdgEnvironment current_xdg_environment();

// $XDG_CONFIG_HOME/<identifier>, else <home>/.config/<identifier>.
Result<std::filesystem::path, PathError> application_config_directory(const XdgEnvironment& environment);
// $XDG_CACHE_HOME/<identifier>, else <home>/.cache/<identifier>.
Result<std::filesystem::path, PathError> application_cache_directory(const XdgEnvironment& environment);
// Logs are state in the XDG layout: $XDG_STATE_HOME/<identifier>, else
// <home>/.local/state/<identifier>.
Result<std::filesystem::path, PathError> application_log_directory(const XdgEnvironment& environment);
// <prefix>/share/quillmarrow beside an installed executable (<prefix>/bin),
// else the build tree's resources folder; canonical, and it must exist.
Result<std::filesystem::path, PathError> application_resource_directory(const XdgEnvironment& environment);
// TMPDIR whenever it is set, as it is (even relative or empty), else "/tmp".
std::filesystem::path temporary_directory(const XdgEnvironment& environment);

}  // namespace qm::xdg
