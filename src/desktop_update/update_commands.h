#pragma once
// Checking for and installing a newer release of the application.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "desktop_update/update_feed.h"
#include "desktop_update/update_settings.h"
#include "platform/desktop/desktop_platform.h"

#include <boost/describe/class.hpp>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qm::app {
struct CommandContext;
}
namespace qm::shell {
struct CommandInvocation;
}

namespace qm {

// The managed state of the update commands.
struct DesktopUpdater {
    UpdateSettings settings;
    std::shared_ptr<desktop::DesktopPlatform> platform;
};

struct CheckDesktopUpdateRequest {
    // Accepted and not used: every check asks the service anew.
    bool force = false;
};
BOOST_DESCRIBE_STRUCT(CheckDesktopUpdateRequest, (), (force))

template <>
struct RecordTraits<CheckDesktopUpdateRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
    static constexpr bool has_default(std::string_view member) { return member == "force"; }
};

struct InstallDesktopUpdateRequest {
    bool confirmed = false;
    std::string version;
};
BOOST_DESCRIBE_STRUCT(InstallDesktopUpdateRequest, (), (confirmed, version))

template <>
struct RecordTraits<InstallDesktopUpdateRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};

struct DesktopUpdateStatus {
    bool available = false;
    bool configured = true;
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<std::string> published_at;
    std::optional<std::string> version;
};
BOOST_DESCRIBE_STRUCT(DesktopUpdateStatus, (), (available, configured, current_version, notes, published_at, version))

inline constexpr std::size_t RELEASE_NOTES_LIMIT = 20000;

// The check step of both commands: none when nothing newer is offered.
Result<std::optional<UpdateOffer>, CommandError> check_for_desktop_update(const DesktopUpdater& updater);

Result<DesktopUpdateStatus, CommandError> check_desktop_update(DesktopUpdater& updater,
                                                               const CheckDesktopUpdateRequest& request);

// Checks again, downloads with progress events, verifies, installs and asks
// the platform to restart. On success the application is on its way out.
Result<std::monostate, CommandError> install_desktop_update(DesktopUpdater& updater,
                                                            const InstallDesktopUpdateRequest& request);

// The row of install_desktop_update: it answers only failures, as a
// successful installation restarts the application instead.
void install_desktop_update_row(shell::CommandInvocation& invocation, app::CommandContext& context);

}  // namespace qm
