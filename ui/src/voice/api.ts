// The dictation commands: open, hide, close and restore the pill, hold to
// talk through it, and follow whether it is open or docked; the recording
// shortcut; the local runtime's status and setup; the microphones, the
// start sound's preview, recording and cancelling.

import { invoke, onEvent } from "../transport/bridge";
import { call, type ReplyOf } from "../transport/command";

export type VoiceWindowOperation = "open" | "hide" | "toggle" | "restore" | "dock-status" | "hold-start" | "hold-stop" | "shortcut" | "shortcut-pause";

/** An audio device with at least one input channel; `id` is its index among all devices. */
export interface VoiceDevice {
  id: number;
  name: string;
}

export interface VoiceStatus {
  gpuInstalled: boolean;
  gpuVerified: boolean;
  installationIssue?: string | null;
  installedBytes?: number;
  installing: boolean;
  ready: boolean;
}

/** The settings that pin each download of the voice runtime's setup. */
export const VOICE_PINS = [
  { setting: "QUILLMARROW_VOICE_UV_INSTALLER_SHA256", checks: "the uv 0.8.22 installer (SHA-256)" },
  { setting: "QUILLMARROW_VOICE_REQUIREMENTS", checks: "the Python packages (a requirements file, every line with --hash)" },
  { setting: "QUILLMARROW_VOICE_MODEL_REVISION", checks: "the whisper-base.en model (its repository's commit)" },
] as const;

// The service reads the request by hand: its `operation` names what to do.
const voiceRequest = <T>(request: { operation: string; sound?: number }) => call<"phase_voice_request", T>("phase_voice_request", request);

export const voiceApi = {
  // The window command reads its operation and keys as arguments of their own, not as a request.
  window: (operation: VoiceWindowOperation, keys?: number[]) =>
    invoke<ReplyOf<"phase_voice_window">>("phase_voice_window", keys ? { operation, keys } : { operation }),
  status: () => voiceRequest<VoiceStatus>({ operation: "status" }),
  setup: () => voiceRequest<{ ready: boolean }>({ operation: "setup" }),
  devices: () => voiceRequest<VoiceDevice[]>({ operation: "devices" }),
  previewChime: (sound: number) => voiceRequest<{ played: boolean }>({ operation: "preview_chime", sound }),
  /** Stops the speech worker, and with it a recording or transcription under way. */
  cancel: () => voiceRequest<null>({ operation: "cancel" }),
  // The window's own marks, told only inside the window, whose events are never cut off.
  onOpen: (handler: (open: boolean) => void) => onEvent("dictation-open", handler, null),
  onDocked: (handler: (docked: boolean) => void) => onEvent("dictation-docked", handler, null),
};
