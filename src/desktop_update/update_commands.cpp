/*
 * Runs the two self-update commands on top of the feed functions. Both begin with a fresh check:
 * one command turns the offer into a status for display, the other compares it with the confirmed
 * version, then downloads, installs and restarts. The detail of a failed step goes to the log,
 * while the caller gets a fixed command error.
 */
#include "desktop_update/update_commands.h"

#include "commands/command_row.h"
#include "desktop_update/update_progress.h"

#include "common/log.h"
#include "desktop_update/update_errors.h"

namespace qm {

namespace {

// Accepts 1 to 64 ASCII letters, digits, dots, pluses and hyphens. This checks characters and not
// version syntax: "..." passes here and is turned down later, when it matches no offer.
bool is_version_text(std::string_view version)
{
    if (version.empty() || version.size() > 64)
        return false;
    for (char c : version)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '+' ||
              c == '-'))
            return false;
    return true;
}

}  // namespace

Result<std::optional<UpdateOffer>, CommandError> check_for_desktop_update(const DesktopUpdater& updater)
{
    auto offer = check_update_feed(updater.settings);
    if (!offer) {
        log::warn("update check", offer.error().detail);
        return unexpected(UPDATE_CHECK_FAILED);
    }
    return std::move(*offer);
}

Result<DesktopUpdateStatus, CommandError> check_desktop_update(DesktopUpdater& updater,
                                                               const CheckDesktopUpdateRequest&)
{
    auto offer = TRY(check_for_desktop_update(updater));
    DesktopUpdateStatus status;
    if (!offer) {
        // With no offer to take it from, the running version comes from the settings; `available`
        // keeps its default of false.
        status.current_version = updater.settings.current_version;
        return status;
    }
    status.available = true;
    status.current_version = std::move(offer->current_version);
    if (offer->notes)
        status.notes = cut_release_notes(std::move(*offer->notes), RELEASE_NOTES_LIMIT);
    if (offer->published_at)
        status.published_at = format_release_date(*offer->published_at);
    status.version = std::move(offer->version);
    return status;
}

Result<std::monostate, CommandError> install_desktop_update(DesktopUpdater& updater,
                                                            const InstallDesktopUpdateRequest& request)
{
    if (!request.confirmed || !is_version_text(request.version))
        return unexpected(UPDATE_INVALID_ARGUMENT);
    auto offer = TRY(check_for_desktop_update(updater));
    // The feed may have moved on since the user confirmed. If 0.2.0 was confirmed and 0.3.0 is
    // offered now, the request is refused, so a version the user did not agree to is not
    // installed.
    if (!offer || offer->version != request.version)
        return unexpected(UPDATE_NOT_AVAILABLE);

    // This copy of the shared pointer keeps the platform alive until the restart below; the
    // progress callback refers to it.
    auto platform = updater.platform;
    UpdateProgress progress(request.version, [&platform](const DesktopUpdateProgress& event) {
        platform->emit(DESKTOP_UPDATE_PROGRESS_EVENT, record::write(event));
    });
    progress.started();
    DownloadObserver observer{
        [&](std::size_t length, std::optional<std::uint64_t> total) { progress.on_chunk(length, total); },
        [&] { progress.on_finished(); },
    };
    auto bytes = download_update(updater.settings, *offer, observer);
    if (!bytes) {
        log::warn("update download", bytes.error().detail);
        return unexpected(UPDATE_INSTALL_FAILED);
    }
    if (auto installed = install_update(updater.settings, *bytes); !installed) {
        log::warn("update installation", installed.error().detail);
        return unexpected(UPDATE_INSTALL_FAILED);
    }
    platform->restart(updater.settings.executable);
    return std::monostate{};
}

void install_desktop_update_row(shell::CommandInvocation& invocation, app::CommandContext&)
{
    auto updater = app::detail::find_state<DesktopUpdater>(invocation);
    if (!updater)
        return;
    auto request = app::read_argument<InstallDesktopUpdateRequest>(invocation, "request");
    if (!request)
        return invocation.responder.reject(boost::json::value(request.error()));
    auto installed = install_desktop_update(*updater, *request);
    if (!installed)
        invocation.responder.reject(serialize_command_error(installed.error()));
}

}  // namespace qm
