import { expect, test } from "vitest";
import { preferencesProblems } from "../../src/preferences/document_rules";
import { projectNameProblem, renameProblem, workspaceNameProblem } from "../../src/projects/names";

test.each([
  ["api", null],
  ["  api  ", null],
  ["é".repeat(80), null],
  ["", "Give the workspace a name."],
  ["   ", "Give the workspace a name."],
  ["é".repeat(81), "A workspace name holds at most 80 characters; this one has 81."],
  [".hidden", "A workspace name cannot begin or end with a dot: it is also the name of the workspace's folder."],
  ["v1.", "A workspace name cannot begin or end with a dot: it is also the name of the workspace's folder."],
  ["<b>x</b>", 'A workspace name cannot contain < > /; none of < > : " / \\ | ? * may appear in it.'],
  ['say "hi"', 'A workspace name cannot contain "; none of < > : " / \\ | ? * may appear in it.'],
  ["tab\there", "A workspace name cannot contain control characters."],
  ["c1\u0085", "A workspace name cannot contain control characters."],
])("the workspace name %j", (name, expected) => {
  expect(workspaceNameProblem(name)).toBe(expected);
});

test("a project's new name is counted in bytes, a new project's in characters", () => {
  expect(renameProblem("project", "  ")).toBe("Give the project a name: an empty name is not saved.");
  expect(renameProblem("workspace", "é".repeat(40))).toBeNull();
  expect(renameProblem("workspace", "é".repeat(41))).toBe("A workspace name holds at most 80 bytes; this one has 82.");
  expect(projectNameProblem("é".repeat(41))).toBeNull();
  expect(projectNameProblem("")).toBe("Give the project a name.");
});

// The back end's defaults document, which it accepts as it is.
const THEME = Object.fromEntries(
  "background foreground cursor selectionBackground black red green yellow blue magenta cyan white brightBlack brightRed brightGreen brightYellow brightBlue brightMagenta brightCyan brightWhite"
    .split(" ")
    .map((key) => [key, "#101010"]),
);
const defaults = () => ({
  agentBudgets: [],
  blackbox: { excludedWorkspaceIds: [], recordFilePaths: true, recordPrompts: true, recordStructuredPayloads: true, retentionDays: null },
  keepInactiveWorkspacesRunning: true,
  modelProviders: [],
  notifications: { enabled: true, needsInput: true, taskCompleted: true, taskFailed: true },
  resourceManager: { enabled: true, showCpu: true, showMemory: true, showTerminals: true },
  terminal: {
    cursorBlink: true,
    cursorStyle: "block",
    customProfiles: [],
    customTheme: THEME,
    defaultProfileId: "zsh",
    fontFamily: "monospace",
    fontSize: 14,
    lineHeight: 1,
    osc52ClipboardWrite: false,
    quickCommands: [],
    scrollback: 10000,
    themeId: "quillmarrow",
    useWebgl: true,
  },
  usageLimits: { displayMode: "used", providers: [] },
});

/** The document with `changes` made: each a member's path and its new value (undefined: left out). */
function changed(changes: [string, unknown][]): Record<string, unknown> {
  const document: Record<string, unknown> = defaults();
  for (const [path, value] of changes) {
    const keys = path.split(".");
    const parent = keys.slice(0, -1).reduce((object, key) => object[key] as Record<string, unknown>, document);
    if (value === undefined) delete parent[keys[keys.length - 1]!];
    else parent[keys[keys.length - 1]!] = value;
  }
  return document;
}

test.each<[string, [string, unknown][], string[]]>([
  ["the defaults", [], []],
  ["a one-member enumeration", [["terminal.cursorStyle", { bar: null }]], []],
  ["a font size in words", [["terminal.fontSize", "huge"]], ['“terminal.fontSize” must be a whole number, not "huge".']],
  ["a fractional scrollback", [["terminal.scrollback", 10.5]], ["“terminal.scrollback” must be a whole number, not 10.5."]],
  [
    "a theme outside the list",
    [["terminal.themeId", "sepia"]],
    ['“terminal.themeId” must be one of "quillmarrow", "vscode-dark", "dracula", "nord", "solarized-dark", "high-contrast", "custom", not "sepia".'],
  ],
  [
    "a section with a member missing and one unknown",
    [
      ["notifications.taskFailed", undefined],
      ["notifications.sound", true],
    ],
    ["“notifications” lacks “taskFailed”."],
  ],
  ["an unknown member", [["resourceManager.showDisk", true]], ["“resourceManager” has “showDisk”, which is not a setting."]],
  ["a section left out", [["usageLimits", null]], ["“usageLimits” must be an object, not null.", "“usageLimits.providers” must be a list, not null."]],
  ["too many budgets", [["agentBudgets", Array.from({ length: 10 }, () => ({}))]], ["“agentBudgets” holds at most 9 entries; it has 10."]],
  // The settings form's bounds hold for the JSON too.
  ["a font size past the form's largest", [["terminal.fontSize", 9999]], ["“terminal.fontSize” must be from 6 to 48, not 9999."]],
  ["a font size below the form's smallest", [["terminal.fontSize", 5]], ["“terminal.fontSize” must be from 6 to 48, not 5."]],
  ["the form's largest font size", [["terminal.fontSize", 48]], []],
])("the settings document: %s", (_name, changes, expected) => {
  expect(preferencesProblems(changed(changes))).toEqual(expected);
});
