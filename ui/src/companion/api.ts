// The phone companion's four commands. Each answers the companion's status;
// a refusal is the command error {code, message}.

import { call } from "../transport/command";
import type { CompanionStatus } from "../transport/wire.generated";

// A device is `connected` while its last request is under 15 seconds old; the
// status's `error` says why the companion cannot serve (no private address, a
// start failure), and its `state` is "pairing", "connected" or "stopped".
export type { CompanionStatus };

export const companionApi = {
  status: () => call("phase_eight_companion_status", {}),
  beginPairing: () => call("phase_eight_companion_begin_pairing", {}),
  stop: () => call("phase_eight_companion_stop", {}),
  revokeDevice: (deviceId: string) => call("phase_eight_companion_revoke_device", { deviceId }),
};
