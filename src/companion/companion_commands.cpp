/*
 * Forwards each companion command to the one server held in the shared services and answers its
 * status. Revoke alone handles a failure here, turning the server's error text into a fixed
 * command error.
 */
#include "companion/companion_commands.h"

#include "common/log.h"
#include "companion/companion_server.h"

namespace qm::companion {

Result<CompanionStatus, CommandError> companion_begin_pairing(CompanionServices& services, const EmptyCompanionRequest&)
{
    // The pointer is dereferenced without a check, so the services must already hold a server.
    return begin_companion_pairing(*services.server);
}

Result<CompanionStatus, CommandError> companion_status_command(CompanionServices& services,
                                                               const EmptyCompanionRequest&)
{
    return companion_status(*services.server);
}

Result<CompanionStatus, CommandError> companion_stop(CompanionServices& services, const EmptyCompanionRequest&)
{
    return stop_companion(*services.server);
}

Result<CompanionStatus, CommandError> companion_revoke_device(CompanionServices& services,
                                                              const RevokeCompanionDeviceRequest& request)
{
    auto status = revoke_companion_device(*services.server, request.device_id);
    if (!status) {
        // The error text goes to the log, since the caller gets only the general code.
        log::error("phase_eight_companion_revoke_device", status.error());
        return unexpected(INTEGRATION_OPERATION_FAILED);
    }
    return std::move(*status);
}

}  // namespace qm::companion
