// Small pure rules of the terminal view: the sizes the back end accepts, the
// clipboard requests programs send, how a terminal names its agent, where a
// terminal belongs, the keys that belong to the window rather than to the
// program, and cutting text into bounded pieces.

import type { TerminalSnapshot, TerminalStatus } from "./api";

/** The workspace key of the one terminal that belongs to no workspace. */
export const GLOBAL_TERMINAL_KEY = "global-terminal";

// The resize command refuses sizes outside these bounds.
export const MIN_COLS = 2;
export const MAX_COLS = 500;
export const MIN_ROWS = 1;
export const MAX_ROWS = 200;

/** A measured size within what the back end accepts, or null when the pane has no room yet. */
export function terminalSize(cols: number, rows: number): { cols: number; rows: number } | null {
  if (!Number.isFinite(cols) || !Number.isFinite(rows) || cols < 1 || rows < 1) return null;
  return {
    cols: Math.min(MAX_COLS, Math.max(MIN_COLS, Math.floor(cols))),
    rows: Math.min(MAX_ROWS, Math.max(MIN_ROWS, Math.floor(rows))),
  };
}

/**
 * The text of an OSC 52 clipboard write ("c;BASE64", any selection letters),
 * or null for a query ("?"), an empty or malformed payload.
 */
export function clipboardText(payload: string): string | null {
  const separator = payload.indexOf(";");
  if (separator < 0) return null;
  const data = payload.slice(separator + 1);
  if (!data || data === "?" || !/^[A-Za-z0-9+/]*={0,2}$/.test(data)) return null;
  try {
    const binary = atob(data);
    const bytes = Uint8Array.from(binary, (character) => character.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

// The kinds that run a shell rather than an agent program.
const SHELL_KINDS = new Set(["powershell", "cmd", "git-bash", "wsl", "zsh", "bash", "custom"]);

/** Whether a terminal kind runs a shell (no model, effort or permission mode) rather than an agent. */
export function isShellKind(kind: string): boolean {
  return SHELL_KINDS.has(kind);
}

/**
 * "Codex · gpt-5 · high" for an agent terminal, the agent named as the
 * terminal profiles of its kind name it; null for a shell.
 */
export function agentLabel(terminal: Pick<TerminalSnapshot, "kind" | "model" | "effort">, profiles: readonly { kind: string; name: string }[]): string | null {
  if (isShellKind(terminal.kind)) return null;
  const agent = profiles.find((profile) => profile.kind === terminal.kind)?.name ?? terminal.kind;
  return [agent, terminal.model, terminal.effort].filter(Boolean).join(" · ");
}

/** Where a terminal belongs, read from its workspace key. */
export type TerminalPlace =
  | { kind: "workspace"; workspaceId: string }
  | { kind: "global" }
  | { kind: "run"; runId: string }
  | { kind: "run-preview"; runId: string }
  | { kind: "team-run-preview"; teamRunId: string }
  | { kind: "thread-preview"; threadId: string };

// The keys the back end files terminals under that belong to no workspace.
const PLACE_PREFIXES = [
  ["agent-run:", "run"],
  ["agent-run-preview:", "run-preview"],
  ["team-run-preview:", "team-run-preview"],
  ["workspace-thread-preview:", "thread-preview"],
] as const;

export function terminalPlace(workspaceKey: string): TerminalPlace {
  if (workspaceKey === GLOBAL_TERMINAL_KEY) return { kind: "global" };
  for (const [prefix, kind] of PLACE_PREFIXES) {
    if (!workspaceKey.startsWith(prefix)) continue;
    const id = workspaceKey.slice(prefix.length);
    if (kind === "team-run-preview") return { kind, teamRunId: id };
    if (kind === "thread-preview") return { kind, threadId: id };
    return { kind, runId: id };
  }
  return { kind: "workspace", workspaceId: workspaceKey };
}

/** Words for a status, so that it is never told by colour alone. */
export function statusText(status: TerminalStatus | undefined, exitCode: number | null | undefined): string {
  switch (status) {
    case "starting":
      return "Starting";
    case "waiting-input":
      return "Waiting for input";
    case "running":
      return "Running";
    case "exited":
      return exitCode === null || exitCode === undefined ? "Exited" : `Exited with code ${exitCode}`;
    case "unavailable":
      return "Unavailable";
    default:
      return "Not started";
  }
}

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

// With Shift, the window's own keys in a terminal: a new thread, search in
// the workspace, copy and paste. A program cannot tell these from their
// unshifted forms, which it keeps.
const SHIFTED_WINDOW_KEYS = new Set(["n", "f", "c", "v"]);

/**
 * Keys the window keeps while a terminal has focus: the palette (Ctrl+K,
 * the one key that reaches every action), a new terminal, splitting,
 * settings, tab numbers, F6 to leave the terminal, and the Shift forms of a
 * new thread, search, copy and paste. Everything else goes to the program,
 * the line editing keys of shells among them (Ctrl+N, Ctrl+P, Ctrl+T, Ctrl+W).
 */
export function windowKeeps(event: KeyLike): boolean {
  const mod = event.ctrlKey || event.metaKey;
  const key = event.key.toLowerCase();
  if (event.key === "F6") return true;
  if (event.altKey && !mod && /^[1-9]$/.test(event.key)) return true;
  if (!mod || event.altKey) return false;
  if (key === "`" || key === "\\" || key === "|" || key === ",") return true;
  if (key === "k" && !event.shiftKey) return true;
  return event.shiftKey && SHIFTED_WINDOW_KEYS.has(key);
}

/** The first piece of `text` of at most `limit` characters (at least one), never ending inside a surrogate pair. */
export function leadingPiece(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let end = Math.max(1, limit);
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff && end > 1) end -= 1;
  return text.slice(0, end);
}
