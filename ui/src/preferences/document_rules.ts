// The shape and the member types the back end demands of the whole settings
// document, checked in the page before "Save the JSON" sends it: the back
// end's refusal, "The desktop request is invalid.", names neither the member
// nor the rule.

import { TERMINAL_THEME_IDS, THEME_COLOURS } from "../terminals/xterm_options";

type Json = unknown;

const TERMINAL_KEYS = [
  "cursorBlink",
  "cursorStyle",
  "customProfiles",
  "customTheme",
  "defaultProfileId",
  "fontFamily",
  "fontSize",
  "lineHeight",
  "osc52ClipboardWrite",
  "quickCommands",
  "scrollback",
  "themeId",
  "useWebgl",
];
const CURSOR_STYLES = ["block", "underline", "bar"];

/** The terminal font sizes the back end stores: the settings form's bounds and the JSON editor's. */
export const TERMINAL_FONT_SIZES = { min: 6, max: 48 } as const;

/** The whole numbers that must lie within bounds, by path. */
const RANGES: [string, { min: number; max: number }][] = [["terminal.fontSize", TERMINAL_FONT_SIZES]];
const DISPLAY_MODES = ["used", "remaining"];

/** Each section that must be an object with exactly these keys. */
const OBJECTS: [string, string[]][] = [
  ["blackbox", ["excludedWorkspaceIds", "recordFilePaths", "recordPrompts", "recordStructuredPayloads", "retentionDays"]],
  ["notifications", ["enabled", "needsInput", "taskCompleted", "taskFailed"]],
  ["resourceManager", ["enabled", "showCpu", "showMemory", "showTerminals"]],
  ["usageLimits", ["displayMode", "providers"]],
  ["terminal", TERMINAL_KEYS],
  ["terminal.customTheme", [...THEME_COLOURS]],
];

/** Each list with its longest length and the exact keys of its elements (none: not looked at here). */
const LISTS: [string, number, string[] | null][] = [
  ["agentBudgets", 9, ["agent", "enabled", "maxRuns", "maxTokens", "period"]],
  ["modelProviders", 16, ["apiKeyEnvironment", "baseUrl", "enabled", "id", "kind", "modelPrefix", "models", "name"]],
  ["terminal.customProfiles", 32, ["args", "command", "environment", "icon", "id", "name"]],
  ["terminal.quickCommands", 128, ["command", "id", "mode", "name", "shortcut", "workspaceId"]],
  ["usageLimits.providers", 2, ["enabled", "provider", "windows"]],
];

type Kind = "boolean" | "string" | "integer" | "number" | string[];

/** The members whose type the reader checks, by path. */
const MEMBERS: [string, Kind][] = [
  ["keepInactiveWorkspacesRunning", "boolean"],
  ...["enabled", "needsInput", "taskCompleted", "taskFailed"].map((key): [string, Kind] => [`notifications.${key}`, "boolean"]),
  ...["enabled", "showCpu", "showMemory", "showTerminals"].map((key): [string, Kind] => [`resourceManager.${key}`, "boolean"]),
  ["terminal.cursorBlink", "boolean"],
  ["terminal.cursorStyle", CURSOR_STYLES],
  ["terminal.defaultProfileId", "string"],
  ["terminal.fontFamily", "string"],
  ["terminal.fontSize", "integer"],
  ["terminal.lineHeight", "number"],
  ["terminal.osc52ClipboardWrite", "boolean"],
  ["terminal.scrollback", "integer"],
  ["terminal.themeId", [...TERMINAL_THEME_IDS]],
  ["terminal.useWebgl", "boolean"],
  ["usageLimits.displayMode", DISPLAY_MODES],
];

const isObject = (value: Json): value is Record<string, Json> => typeof value === "object" && value !== null && !Array.isArray(value);
const shown = (value: Json) => JSON.stringify(value) ?? String(value);

function at(document: Record<string, Json>, path: string): Json {
  let value: Json = document;
  for (const key of path.split(".")) value = isObject(value) ? value[key] : undefined;
  return value;
}

function keyProblem(path: string, value: Json, keys: string[]): string | null {
  if (!isObject(value)) return `“${path}” must be an object, not ${shown(value ?? null)}.`;
  const missing = keys.filter((key) => !(key in value));
  if (missing.length) return `“${path}” lacks ${missing.map((key) => `“${key}”`).join(", ")}.`;
  const extra = Object.keys(value).filter((key) => !keys.includes(key));
  if (extra.length) return `“${path}” has ${extra.map((key) => `“${key}”`).join(", ")}, which ${extra.length === 1 ? "is not a setting" : "are not settings"}.`;
  return null;
}

function typeProblem(path: string, value: Json, kind: Kind): string | null {
  if (Array.isArray(kind)) {
    // An enumeration is its text, or an object whose one key is the text and whose value is null.
    const text =
      typeof value === "string"
        ? value
        : isObject(value) && Object.keys(value).length === 1 && Object.values(value)[0] === null
          ? Object.keys(value)[0]
          : undefined;
    return text !== undefined && kind.includes(text) ? null : `“${path}” must be one of ${kind.map((word) => `"${word}"`).join(", ")}, not ${shown(value)}.`;
  }
  const holds =
    kind === "integer" ? typeof value === "number" && Number.isSafeInteger(value) : kind === "number" ? typeof value === "number" : typeof value === kind;
  if (holds) return null;
  const wanted = { boolean: "true or false", string: "a text", integer: "a whole number", number: "a number" }[kind];
  return `“${path}” must be ${wanted}, not ${shown(value)}.`;
}

/**
 * What the back end would refuse in the settings document, one sentence per
 * member; empty when the shape, the types and the bounds hold. Other values
 * within a type are the back end's to judge.
 */
export function preferencesProblems(document: Record<string, Json>): string[] {
  const problems: string[] = [];
  for (const [path, keys] of OBJECTS) {
    const problem = keyProblem(path, at(document, path), keys);
    if (problem) problems.push(problem);
  }
  for (const [path, longest, keys] of LISTS) {
    const value = at(document, path);
    if (!Array.isArray(value)) problems.push(`“${path}” must be a list, not ${shown(value ?? null)}.`);
    else if (value.length > longest) problems.push(`“${path}” holds at most ${longest} entries; it has ${value.length}.`);
    else if (keys)
      value.forEach((entry, index) => {
        const problem = keyProblem(`${path}[${index}]`, entry, keys);
        if (problem) problems.push(problem);
      });
  }
  for (const [path, kind] of MEMBERS) {
    const value = at(document, path);
    // A member that is not there is said by its section's key check.
    if (value === undefined && path.includes(".")) continue;
    const problem = typeProblem(path, value, kind);
    if (problem) problems.push(problem);
  }
  for (const [path, { min, max }] of RANGES) {
    const value = at(document, path);
    if (typeof value === "number" && Number.isSafeInteger(value) && (value < min || value > max))
      problems.push(`“${path}” must be from ${min} to ${max}, not ${value}.`);
  }
  return problems;
}
