#pragma once
// Where the application keeps its data, and making private folders there.

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace qm {

inline constexpr const char* APPLICATION_IDENTIFIER = "com.quillmarrow.desktop";

// The environment values the choice depends on; unset values are none.
struct DataDirectoryEnvironment {
    std::optional<std::string> quillmarrow_data_dir;
    std::optional<std::string> xdg_data_home;
    // $HOME, or the home folder of the user database when $HOME is unset.
    std::optional<std::string> home;
};

struct PathError {
    std::string message;
};

// The value of an environment variable of this process; none when unset.
std::optional<std::string> environment_value(const char* name);

// The environment of this process.
DataDirectoryEnvironment current_data_directory_environment();

// The application data directory: $XDG_DATA_HOME/<identifier> when that is
// absolute, else <home>/.local/share/<identifier>; an error when neither can
// be found.
Result<std::filesystem::path, PathError> application_data_directory(const DataDirectoryEnvironment& environment);

// The data directory of this start: QUILLMARROW_DATA_DIR when it is non-empty
// and begins with "/" (a relative or empty value is ignored), else the
// application data directory. Without a home folder this fails even when
// QUILLMARROW_DATA_DIR is usable, as start-up requires.
Result<std::filesystem::path, PathError> choose_data_directory(const DataDirectoryEnvironment& environment);

// Creates `directory` and its missing parents with mode 0700 whatever the
// umask. Parents that exist keep their mode; `directory` itself, when it
// exists with access for the group or others, is tightened to its owner.
// Fails when the path ends in something that is not a directory.
std::error_code create_private_directories(const std::filesystem::path& directory);

}  // namespace qm
