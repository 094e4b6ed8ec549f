// The user's own terminal profiles and quick commands from the stored
// terminal settings. The back end stores them without using them: a custom
// profile runs as its command line typed into a shell terminal, and a quick
// command is typed into the terminal it is chosen for.

import type { TerminalProfileOption } from "../document/api";

export interface CustomProfile {
  id: string;
  name: string;
  command: string;
  args: string[];
  environment: Record<string, string>;
  icon: string;
}

export interface QuickCommand {
  id: string;
  name: string;
  command: string;
  mode: "insert" | "run";
  shortcut: string | null;
  workspaceId: string | null;
}

/** A profile to choose from: a built-in one of the catalogue, or one of the user's own. */
export type ProfileChoice = Omit<TerminalProfileOption, "args" | "environment" | "executablePath" | "icon"> & { icon: string; custom?: CustomProfile };

const isRecord = (value: unknown): value is Record<string, unknown> => Boolean(value) && typeof value === "object" && !Array.isArray(value);
const text = (value: unknown): string | null => (typeof value === "string" ? value : null);

/**
 * The entries of a stored list that have an id, a name and a command; of
 * entries that share an id (the back end stores them) the first is taken.
 */
function namedEntries(terminal: unknown, key: "customProfiles" | "quickCommands") {
  const list = isRecord(terminal) && Array.isArray(terminal[key]) ? terminal[key] : [];
  const seen = new Set<string>();
  return list.flatMap((item: unknown) => {
    if (!isRecord(item)) return [];
    const [id, name, command] = [text(item.id), text(item.name), text(item.command)];
    if (!id || !name?.trim() || !command?.trim() || seen.has(id)) return [];
    seen.add(id);
    return [{ item, id, name, command }];
  });
}

/** The custom profiles that can run: those with an id, a name and a command. */
export function customProfilesOf(terminal: unknown): CustomProfile[] {
  return namedEntries(terminal, "customProfiles").map(({ item, id, name, command }) => {
    const args = Array.isArray(item.args) ? item.args.filter((arg): arg is string => typeof arg === "string") : [];
    const environment: Record<string, string> = {};
    if (isRecord(item.environment)) for (const [key, value] of Object.entries(item.environment)) if (typeof value === "string") environment[key] = value;
    return { id, name, command, args, environment, icon: text(item.icon) ?? "terminal" };
  });
}

/** The quick commands offered in `workspaceId`: the ones for every workspace and the ones for it. */
export function quickCommandsOf(terminal: unknown, workspaceId: string | null): QuickCommand[] {
  return namedEntries(terminal, "quickCommands").flatMap(({ item, id, name, command }) => {
    const owner = text(item.workspaceId);
    if (owner && owner !== workspaceId) return [];
    const shortcut = text(item.shortcut)?.trim() || null;
    return [{ id, name, command, mode: item.mode === "run" ? ("run" as const) : ("insert" as const), shortcut, workspaceId: owner }];
  });
}

/** What a quick command types: its text, with Enter pressed at its end when it runs. */
export function quickCommandInput(command: Pick<QuickCommand, "command" | "mode">): string {
  const typed = command.command.replace(/\r\n?/g, "\n").replace(/\n+$/, "").replace(/\n/g, "\r");
  return command.mode === "run" ? `${typed}\r` : typed;
}

/** `value` as one word of a POSIX shell. */
export function shellWord(value: string): string {
  return /^[A-Za-z0-9_@%+=:,./-]+$/.test(value) ? value : `'${value.replace(/'/g, `'\\''`)}'`;
}

/**
 * The line a shell runs for a custom profile: the environment through env(1),
 * the command as the user wrote it (it may hold its own words), each
 * argument quoted as one word.
 */
export function profileCommandLine(profile: Pick<CustomProfile, "command" | "args" | "environment">): string {
  const environment = Object.keys(profile.environment)
    .sort()
    .map((name) => shellWord(`${name}=${profile.environment[name]}`));
  const words = [...(environment.length ? ["env", ...environment] : []), profile.command.trim(), ...profile.args.map(shellWord)];
  return `${words.join(" ")}\r`;
}

/** A custom profile as a profile to choose. */
export function customChoice(profile: CustomProfile): ProfileChoice {
  return {
    id: profile.id,
    kind: "custom",
    name: profile.name,
    availability: "available",
    builtIn: false,
    command: profile.command,
    icon: profile.icon,
    custom: profile,
  };
}

// Kinds the back end still reads but no longer starts in a Terminal tab.
const RETIRED_KINDS = new Set(["gemini", "aider", "deepseek"]);

/** The catalogue's profiles that a terminal can start from here: available, and of a kind still started. */
export function builtInProfiles(catalogue: TerminalProfileOption[]): TerminalProfileOption[] {
  return catalogue.filter((profile) => profile.availability === "available" && !RETIRED_KINDS.has(profile.kind));
}

/**
 * The profile new terminals start from: the stored default when it is among
 * `choices`, else the first. A new workspace's choices are the built-in
 * ones only, so a default of the user's own falls back there.
 */
export function defaultProfileOf<T extends { id: string }>(choices: readonly T[], terminal: unknown): T | null {
  const preferred = isRecord(terminal) ? terminal.defaultProfileId : undefined;
  return choices.find((profile) => profile.id === preferred) ?? choices[0] ?? null;
}

/**
 * Every profile a terminal can be made from: the catalogue's available
 * ones, then the user's own while a shell to run them exists (one whose id
 * a built-in one has is left out).
 */
export function profileChoices(catalogue: TerminalProfileOption[], terminal: unknown): ProfileChoice[] {
  const builtIn = builtInProfiles(catalogue);
  if (!shellForCustom(catalogue)) return builtIn;
  const taken = new Set(builtIn.map((profile) => profile.id));
  return [
    ...builtIn,
    ...customProfilesOf(terminal)
      .filter((profile) => !taken.has(profile.id))
      .map(customChoice),
  ];
}

/**
 * The shell a custom profile runs in: the first available POSIX shell of the
 * catalogue, since its command line is written for one.
 */
export function shellForCustom(catalogue: TerminalProfileOption[]): TerminalProfileOption | null {
  return catalogue.find((profile) => profile.availability === "available" && (profile.kind === "bash" || profile.kind === "zsh")) ?? null;
}

const MODIFIERS: Record<string, "ctrl" | "alt" | "shift" | "meta"> = {
  ctrl: "ctrl",
  control: "ctrl",
  alt: "alt",
  option: "alt",
  shift: "shift",
  meta: "meta",
  cmd: "meta",
  command: "meta",
  super: "meta",
};

/**
 * Whether a key press is the shortcut text (modifiers and one key joined by
 * "+", such as "Ctrl+Alt+B"); a shortcut without Ctrl, Alt or Meta never
 * matches, so that plain typing always reaches the terminal.
 */
export function matchesShortcut(shortcut: string, event: Pick<KeyboardEvent, "key" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">): boolean {
  const parts = shortcut.split("+").map((part) => part.trim().toLowerCase());
  const key = parts.pop();
  if (!key) return false;
  const wanted = new Set<string>();
  for (const part of parts) {
    const modifier = MODIFIERS[part];
    if (!modifier) return false;
    wanted.add(modifier);
  }
  if (!wanted.has("ctrl") && !wanted.has("alt") && !wanted.has("meta")) return false;
  if (
    wanted.has("ctrl") !== event.ctrlKey ||
    wanted.has("alt") !== event.altKey ||
    wanted.has("shift") !== event.shiftKey ||
    wanted.has("meta") !== event.metaKey
  )
    return false;
  return event.key.toLowerCase() === key || (key === "space" && event.key === " ");
}
