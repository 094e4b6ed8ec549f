// The terminal commands: starting and pausing a workspace's terminals, the
// global terminal, restart and stop, writing, resizing, reading output, and
// the clipboard write that programs ask for through their output.

import type { DesktopSnapshot, WorkspaceRuntimeReply } from "../document/api";
import { call } from "../transport/command";
import type { TerminalOutputRead, TerminalPaneSize } from "../transport/wire.generated";

export type { TerminalReply as TerminalSnapshot, TerminalOutputRead, TerminalStatus } from "../transport/wire.generated";

/** The longest a read waits for new output, as the back end allows. */
export const MAX_OUTPUT_WAIT_MS = 15_000;

export const terminalsApi = {
  /** `terminalSizes`: the sizes of the terminals' panes, which they start at. */
  startWorkspace: (workspaceId: string, terminalSizes: TerminalPaneSize[] = []) =>
    call<"phase_six_start_workspace", WorkspaceRuntimeReply>("phase_six_start_workspace", { workspaceId, terminalSizes }),
  pauseWorkspace: (workspaceId: string) => call<"phase_six_pause_workspace", WorkspaceRuntimeReply>("phase_six_pause_workspace", { workspaceId }),
  startGlobal: (cwd: string, profileId: string) =>
    call<"phase_six_start_global_terminal", DesktopSnapshot>("phase_six_start_global_terminal", { cwd, profileId }),
  restart: (terminalId: string) => call<"phase_six_restart_terminal", DesktopSnapshot>("phase_six_restart_terminal", { terminalId }),
  stop: (terminalId: string) => call<"phase_six_stop_terminal", DesktopSnapshot>("phase_six_stop_terminal", { terminalId }),
  write: (terminalId: string, data: string) => call("phase_six_write_terminal", { terminalId, data }),
  resize: (terminalId: string, cols: number, rows: number) => call("phase_six_resize_terminal", { terminalId, cols, rows }),
  /** Output after `offset` (everything retained when null), waiting up to `waitMs` for something new. */
  output: (terminalId: string, offset: number | null, waitMs: number) =>
    call<"phase_six_get_terminal_output", TerminalOutputRead>("phase_six_get_terminal_output", { terminalId, offset, waitMs }),
  /** The same read with its output deflated (zlib, in base64) in `data`: see `inflatedText`. */
  deflatedOutput: (terminalId: string, offset: number | null, waitMs: number) =>
    call<"phase_six_get_terminal_output", TerminalOutputRead>("phase_six_get_terminal_output", { terminalId, offset, waitMs, deflated: true }),
  /** Puts text a terminal's program sent (OSC 52) on the system clipboard, when the preference allows it. */
  writeClipboard: (text: string) => call("phase_ten_write_terminal_clipboard", { text }),
};
