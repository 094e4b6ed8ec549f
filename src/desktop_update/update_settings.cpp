/*
 * Builds the updater's settings from configured values, environment overrides and the running
 * version. update_settings_for takes the environment's values as arguments and reads nothing from
 * the process; update_settings_from_environment looks them up, passes them on and then adds the
 * executable's path.
 */
#include "desktop_update/update_settings.h"

#include "common/own_executable.h"

#include <cstdlib>
#include <system_error>

namespace qm {

namespace {

std::string chosen(std::string_view configured, const std::optional<std::string>& environment)
{
    // A variable that is set but empty counts as unset, so it cannot blank out a configured value.
    if (environment && !environment->empty())
        return *environment;
    return std::string(configured);
}

std::optional<std::string> environment_value(const char* name)
{
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    // Copied at once, as a later change to the environment may invalidate the pointer from getenv.
    return std::string(value);
}

}  // namespace

UpdateSettings update_settings_for(std::string_view configured_endpoint, std::string_view configured_public_key,
                                   const std::optional<std::string>& environment_endpoint,
                                   const std::optional<std::string>& environment_public_key,
                                   std::string current_version)
{
    UpdateSettings settings;
    settings.endpoint = chosen(configured_endpoint, environment_endpoint);
    settings.public_key = chosen(configured_public_key, environment_public_key);
    settings.current_version = std::move(current_version);
    return settings;
}

UpdateSettings update_settings_from_environment(std::string_view configured_endpoint,
                                                std::string_view configured_public_key, std::string current_version)
{
    auto settings = update_settings_for(configured_endpoint, configured_public_key,
                                        environment_value("QUILLMARROW_UPDATE_ENDPOINT"),
                                        environment_value("QUILLMARROW_UPDATE_PUBKEY"), std::move(current_version));
    // If the path cannot be found it stays empty, and install_update then returns an error.
    if (auto executable = own_executable())
        settings.executable = *executable;
    return settings;
}

}  // namespace qm
