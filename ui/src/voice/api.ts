// The dictation commands as the main window uses them: open, close and
// restore the pill and follow whether it is open or docked; the recording
// shortcut; the local runtime's status and setup.

import { invoke, onEvent } from "../transport/bridge";

export type VoiceWindowOperation = "toggle" | "restore" | "dock-status" | "shortcut" | "shortcut-pause";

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

export const voiceApi = {
  window: (operation: VoiceWindowOperation, keys?: number[]) =>
    invoke<unknown>("phase_voice_window", keys ? { operation, keys } : { operation }),
  status: () => invoke<VoiceStatus>("phase_voice_request", { request: { operation: "status" } }),
  setup: () => invoke<{ ready: boolean }>("phase_voice_request", { request: { operation: "setup" } }),
  onOpen: (handler: (open: boolean) => void) => onEvent<unknown>("dictation-open", (value) => handler(value === true)),
  onDocked: (handler: (docked: boolean) => void) =>
    onEvent<unknown>("dictation-docked", (value) => handler(value === true)),
};
