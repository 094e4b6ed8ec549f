/*
 * Works out where the application keeps its config, cache, log, resource and temporary files, from
 * a snapshot of the environment. One function takes the snapshot and the others read only what
 * they are passed. The config, cache and log lookups share one rule and just compose a path,
 * without checking that it exists or creating it. The resource lookup does ask the file system.
 */
#include "platform/xdg/application_directories.h"

#include "common/own_executable.h"

#include <system_error>

namespace qm::xdg {

namespace {

bool is_absolute_text(const std::optional<std::string>& value)
{
    // The emptiness test comes before front(), which is undefined on an empty string.
    return value && !value->empty() && value->front() == '/';
}

// The base-directory rule: an absolute variable wins, a relative one is
// ignored, and the default lies under the home folder.
Result<std::filesystem::path, PathError> base_directory(const XdgEnvironment& environment,
                                                        const std::optional<std::string>& variable,
                                                        const char* home_relative_default)
{
    // With HOME "/home/u", a variable of "/x" gives "/x/<identifier>", while "x", empty or unset
    // gives "/home/u/.config/<identifier>" for the config default. HOME must be absolute too, or
    // the result is an error.
    if (is_absolute_text(variable))
        return std::filesystem::path(*variable) / APPLICATION_IDENTIFIER;
    if (is_absolute_text(environment.data.home))
        return std::filesystem::path(*environment.data.home) / home_relative_default / APPLICATION_IDENTIFIER;
    return unexpected(PathError{"no home folder was found"});
}

std::optional<std::filesystem::path> existing_canonical(const std::filesystem::path& candidate)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(candidate, error);
    // A missing candidate already failed in canonical, through the error code instead of an
    // exception; this also turns away a regular file.
    if (error || !std::filesystem::is_directory(canonical, error) || error)
        return std::nullopt;
    return canonical;
}

}  // namespace

XdgEnvironment current_xdg_environment()
{
    XdgEnvironment environment;
    environment.data = current_data_directory_environment();
    environment.xdg_config_home = environment_value("XDG_CONFIG_HOME");
    environment.xdg_cache_home = environment_value("XDG_CACHE_HOME");
    environment.xdg_state_home = environment_value("XDG_STATE_HOME");
    environment.tmpdir = environment_value("TMPDIR");
    environment.executable = own_executable();
#ifdef QM_BUILD_RESOURCE_DIR
    environment.build_resource_directory = std::filesystem::path(QM_BUILD_RESOURCE_DIR);
#endif
    return environment;
}

Result<std::filesystem::path, PathError> application_config_directory(const XdgEnvironment& environment)
{
    return base_directory(environment, environment.xdg_config_home, ".config");
}

Result<std::filesystem::path, PathError> application_cache_directory(const XdgEnvironment& environment)
{
    return base_directory(environment, environment.xdg_cache_home, ".cache");
}

Result<std::filesystem::path, PathError> application_log_directory(const XdgEnvironment& environment)
{
    return base_directory(environment, environment.xdg_state_home, ".local/state");
}

Result<std::filesystem::path, PathError> application_resource_directory(const XdgEnvironment& environment)
{
    if (environment.executable) {
        // "/usr/bin/app" gives "/usr/share/quillmarrow". It is tried first, so installed resources
        // win over the build tree's.
        auto installed = environment.executable->parent_path().parent_path() / "share" / "quillmarrow";
        if (auto found = existing_canonical(installed))
            return *found;
    }
    if (environment.build_resource_directory) {
        if (auto found = existing_canonical(*environment.build_resource_directory))
            return *found;
    }
    return unexpected(PathError{"no resource directory was found"});
}

std::filesystem::path temporary_directory(const XdgEnvironment& environment)
{
    // A relative value resolves against the working directory when the path is used.
    if (environment.tmpdir)
        return std::filesystem::path(*environment.tmpdir);
    return "/tmp";
}

}  // namespace qm::xdg
