// The phone companion's four commands. Each answers the companion's status;
// a refusal is the command error {code, message}.

import { invoke } from "../transport/bridge";

/** A paired phone: `connected` while its last request is under 15 seconds old. */
export interface CompanionDevice {
  id: string;
  name: string;
  connected: boolean;
}

export interface CompanionStatus {
  devices: CompanionDevice[];
  connectedDevices: number;
  /** Why the companion cannot serve (no private address, a start failure), or null. */
  error: string | null;
  pairingExpiresAt: string | null;
  pairingUrl: string | null;
  pairingUrls: string[];
  port: number | null;
  state: "pairing" | "connected" | "stopped";
}

const call = (command: string, request: object = {}) => invoke<CompanionStatus>(command, { request });

export const companionApi = {
  status: () => call("phase_eight_companion_status"),
  beginPairing: () => call("phase_eight_companion_begin_pairing"),
  stop: () => call("phase_eight_companion_stop"),
  revokeDevice: (deviceId: string) => call("phase_eight_companion_revoke_device", { deviceId }),
};
