#pragma once
// The four companion commands: begin pairing, status, stop and revoke a
// device. Each answers the companion status; revoke fails with
// OPERATION_FAILED when the device is unknown or the list cannot be saved.

#include "common/command_error.h"
#include "common/json/record.h"
#include "common/result.h"
#include "companion/companion_status.h"

#include <memory>
#include <string>

namespace qm::companion {

struct CompanionServer;

// The managed state that holds the application's one companion server.
struct CompanionServices {
    std::shared_ptr<CompanionServer> server;
};

struct EmptyCompanionRequest {};
BOOST_DESCRIBE_STRUCT(EmptyCompanionRequest, (), ())

struct RevokeCompanionDeviceRequest {
    std::string device_id;
};
BOOST_DESCRIBE_STRUCT(RevokeCompanionDeviceRequest, (), (device_id))

Result<CompanionStatus, CommandError> companion_begin_pairing(CompanionServices& services,
                                                              const EmptyCompanionRequest& request);
Result<CompanionStatus, CommandError> companion_status_command(CompanionServices& services,
                                                               const EmptyCompanionRequest& request);
Result<CompanionStatus, CommandError> companion_stop(CompanionServices& services, const EmptyCompanionRequest& request);
Result<CompanionStatus, CommandError> companion_revoke_device(CompanionServices& services,
                                                              const RevokeCompanionDeviceRequest& request);

}  // namespace qm::companion

namespace qm {
template <>
struct RecordTraits<companion::RevokeCompanionDeviceRequest> : DefaultRecordTraits {
    static constexpr bool deny_unknown_fields = true;
};
}  // namespace qm
