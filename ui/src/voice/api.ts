// The dictation window's commands, as the main window uses them: open,
// close and restore the pill, and follow whether it is open or docked.

import { invoke, onEvent } from "../transport/bridge";

export type VoiceWindowOperation = "toggle" | "restore" | "dock-status";

export const voiceApi = {
  window: (operation: VoiceWindowOperation) => invoke<unknown>("phase_voice_window", { operation }),
  onOpen: (handler: (open: boolean) => void) => onEvent<unknown>("dictation-open", (value) => handler(value === true)),
  onDocked: (handler: (docked: boolean) => void) =>
    onEvent<unknown>("dictation-docked", (value) => handler(value === true)),
};
