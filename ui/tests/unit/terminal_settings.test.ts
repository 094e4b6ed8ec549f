import { execFileSync } from "node:child_process";
import { describe, expect, onTestFinished, test } from "vitest";
import type { DesktopSnapshot, TerminalProfileOption } from "../../src/document/api";
import { resourceFigures } from "../../src/preferences/resources";
import { DocumentStore } from "../../src/document/store.svelte";
import { readEnvironment } from "../../src/settings/terminal_fields";
import { TerminalsStore } from "../../src/terminals/store.svelte";
import { customProfilesOf, matchesShortcut, profileCommandLine, quickCommandInput, quickCommandsOf } from "../../src/terminals/user_terminal_settings";
import { changedOptions, wantsWebgl, xtermLook, type StoredTerminalSettings } from "../../src/terminals/xterm_options";

const WINDOW = { mono: "DejaVu Sans Mono", background: "#141414", foreground: "#e6e6e6", selection: "#1f3a5c" };
// The stored defaults of the back end.
const DEFAULTS: StoredTerminalSettings = {
  cursorBlink: true,
  cursorStyle: "block",
  fontFamily: "Cascadia Mono, Consolas, monospace",
  fontSize: 14,
  lineHeight: 1.0,
  scrollback: 10000,
  themeId: "quillmarrow",
  useWebgl: true,
  customTheme: { background: "#10151c", foreground: "#dce5ef", red: "#e97878", cursor: "" },
};

describe("terminal settings as xterm.js options", () => {
  const cases: { name: string; settings: StoredTerminalSettings; expected: Partial<ReturnType<typeof xtermLook>> }[] = [
    {
      name: "the defaults, in the window's own colours",
      settings: DEFAULTS,
      expected: {
        fontFamily: "Cascadia Mono, Consolas, monospace",
        fontSize: 14,
        lineHeight: 1,
        scrollback: 10000,
        cursorBlink: true,
        cursorStyle: "block",
        theme: { background: "#141414", foreground: "#e6e6e6", cursor: "#e6e6e6", selectionBackground: "#1f3a5c" },
      },
    },
    {
      name: "a named theme",
      settings: { ...DEFAULTS, themeId: "dracula", fontFamily: "  Fira Code  " },
      expected: { fontFamily: "Fira Code", theme: expect.objectContaining({ background: "#282a36", brightWhite: "#ffffff" }) },
    },
    {
      name: "the custom theme, an empty colour left to xterm.js",
      settings: { ...DEFAULTS, themeId: "custom" },
      expected: { theme: { background: "#10151c", foreground: "#dce5ef", red: "#e97878" } },
    },
    {
      name: "an unknown theme follows the window",
      settings: { ...DEFAULTS, themeId: "sepia" },
      expected: { theme: expect.objectContaining({ background: "#141414" }) },
    },
    {
      name: "values out of range are bounded, wrong types replaced",
      settings: { fontFamily: "", fontSize: 400, lineHeight: 0.2, scrollback: -5, cursorBlink: "yes", cursorStyle: "Bar" },
      expected: { fontFamily: "DejaVu Sans Mono", fontSize: 48, lineHeight: 1, scrollback: 0, cursorBlink: false, cursorStyle: "block" },
    },
    {
      name: "nothing stored",
      settings: {},
      expected: { fontFamily: "DejaVu Sans Mono", fontSize: 13, lineHeight: 1, scrollback: 5000, cursorStyle: "block" },
    },
    {
      name: "an underline cursor",
      settings: { cursorStyle: "underline", lineHeight: 1.25 },
      expected: { cursorStyle: "underline", lineHeight: 1.25 },
    },
  ];
  for (const c of cases) test(c.name, () => expect(xtermLook(c.settings, WINDOW)).toMatchObject(c.expected));

  test("only what changed is set again, a theme compared colour by colour", () => {
    const now = xtermLook(DEFAULTS, WINDOW);
    expect(changedOptions(now, xtermLook({ ...DEFAULTS }, WINDOW))).toEqual({});
    expect(changedOptions(now, xtermLook({ ...DEFAULTS, fontSize: 16 }, WINDOW))).toEqual({ fontSize: 16 });
    expect(Object.keys(changedOptions(now, xtermLook({ ...DEFAULTS, themeId: "nord" }, WINDOW)))).toEqual(["theme"]);
  });

  test.each([
    [{ useWebgl: true }, false, true],
    [{ useWebgl: false }, false, false],
    [{}, false, true],
    [{ useWebgl: true }, true, false],
    [{}, true, false],
  ])("WebGL for %j, in the window %s: %s", (settings, inNativeWindow, expected) => expect(wantsWebgl(settings, inNativeWindow)).toBe(expected));
});

describe("quick commands", () => {
  const stored = {
    quickCommands: [
      { id: "a", name: "Status", command: "git status", mode: "run", shortcut: "Ctrl+Alt+S", workspaceId: null },
      { id: "b", name: "Here only", command: "make", mode: "insert", shortcut: null, workspaceId: "w1" },
      { id: "c", name: "", command: "nameless", mode: "run", shortcut: null, workspaceId: null },
      { id: "a", name: "Same id", command: "whoami", mode: "run", shortcut: null, workspaceId: null },
      "not a command",
    ],
  };

  test("each workspace is offered the shared ones and its own, an id once", () => {
    expect(quickCommandsOf(stored, "w1").map((command) => command.id)).toEqual(["a", "b"]);
    expect(quickCommandsOf(stored, "w2").map((command) => command.id)).toEqual(["a"]);
    expect(quickCommandsOf(stored, null).map((command) => command.id)).toEqual(["a"]);
    expect(quickCommandsOf({ quickCommands: "none" }, "w1")).toEqual([]);
  });

  test.each([
    ["run", "ls -l", "ls -l\r"],
    ["run", "ls -l\n", "ls -l\r"],
    ["run", "cd src\r\nmake", "cd src\rmake\r"],
    ["insert", "git commit -m ", "git commit -m "],
    ["insert", "echo\n\n", "echo"],
  ] as const)("%s %j types %j", (mode, command, typed) => expect(quickCommandInput({ mode, command })).toBe(typed));

  test.each([
    ["Ctrl+Alt+S", { key: "s", ctrlKey: true, altKey: true }, true],
    ["ctrl + alt + s", { key: "S", ctrlKey: true, altKey: true }, true],
    ["Ctrl+Alt+S", { key: "s", ctrlKey: true, altKey: true, shiftKey: true }, false],
    ["Ctrl+Alt+S", { key: "s", ctrlKey: true }, false],
    ["Shift+S", { key: "S", shiftKey: true }, false],
    ["S", { key: "s" }, false],
    ["Hyper+S", { key: "s", ctrlKey: true }, false],
    ["Ctrl+Space", { key: " ", ctrlKey: true }, true],
  ])("%s against %j: %s", (shortcut, keys, expected) =>
    expect(matchesShortcut(shortcut, { ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...keys })).toBe(expected),
  );
});

describe("custom profiles", () => {
  test("only profiles with an id, a name and a command are offered", () => {
    const profiles = customProfilesOf({
      customProfiles: [
        { id: "p", name: "Logs", command: "tail", args: ["-f", 3], environment: { A: "1", B: 2 }, icon: "linux" },
        { id: "q", name: "No command", command: " ", args: [], environment: {}, icon: "terminal" },
        null,
      ],
    });
    expect(profiles).toEqual([{ id: "p", name: "Logs", command: "tail", args: ["-f"], environment: { A: "1" }, icon: "linux" }]);
  });

  // The line is run by a real shell: what the program receives is what the profile holds.
  test.each([
    [{ command: "printf '%s|'", args: ["plain", "two words", "it's", "$HOME", "a\\b"], environment: {} }, "plain|two words|it's|$HOME|a\\b|"],
    [{ command: "sh -c 'printf %s \"$GREETING\"'", args: [], environment: { GREETING: "hello 'you' $x" } }, "hello 'you' $x"],
    [{ command: "printf '[%s]'", args: [""], environment: {} }, "[]"],
  ])("%j runs as written", (profile, output) => {
    const line = profileCommandLine(profile);
    expect(line.endsWith("\r")).toBe(true);
    expect(execFileSync("/bin/sh", ["-c", line.slice(0, -1)], { encoding: "utf8" })).toBe(output);
  });

  test.each([
    ["A=1\n\nB=two words=", { A: "1", B: "two words=" }],
    ["", {}],
    ["A=1\nnot a pair", "Line 2 of the environment needs the form NAME=value."],
    ["=1", "Line 1 of the environment needs the form NAME=value."],
    ["A=1\nA=2", "Line 2 of the environment sets A a second time."],
  ])("environment text %j reads as %j", (text, expected) => expect(readEnvironment(text)).toEqual(expected));
});

describe("terminal profiles to choose from", () => {
  const catalogue: TerminalProfileOption[] = [
    {
      id: "zsh",
      kind: "zsh",
      name: "zsh",
      availability: "missing",
      builtIn: true,
      command: "/bin/zsh",
      icon: "terminal",
      args: [],
      environment: {},
      executablePath: null,
    },
    {
      id: "bash",
      kind: "bash",
      name: "Bash",
      availability: "available",
      builtIn: true,
      command: "/bin/bash",
      icon: "terminal",
      args: [],
      environment: {},
      executablePath: null,
    },
  ];
  const custom = { id: "logs", name: "Logs", command: "tail -f log", args: [], environment: { LANG: "C" }, icon: "linux" };
  // What the terminal store sends is recorded: the back end is not needed to
  // see which input a terminal is given.
  function fresh() {
    const written: { terminalId: string; data: string }[] = [];
    const api = { write: (terminalId: string, data: string) => (written.push({ terminalId, data }), Promise.resolve(null)) };
    const projects = new DocumentStore();
    const terminals = new TerminalsStore({ document: projects, api: api as never });
    onTestFinished(() => terminals.destroy());
    return { projects, terminals, written };
  }
  const show = (projects: DocumentStore, terminal: Record<string, unknown>, terminalProfiles = catalogue, terminalsShown: unknown[] = [], revision = 1) =>
    projects.apply({
      projects: [],
      workspaces: [],
      runningWorkspaceIds: [],
      terminals: terminalsShown,
      resources: {},
      tasks: [],
      terminalProfiles,
      preferences: { terminal },
      revision,
    } as unknown as DesktopSnapshot);

  test("the available built-in ones, then the user's own, which start as a shell that runs their command", async () => {
    // Ids repeated in the stored list, or taken by a built-in profile, are offered once.
    const repeated = [custom, { ...custom, name: "Again" }, { ...custom, id: "bash", name: "Not bash" }];
    const { projects, terminals, written } = fresh();
    show(projects, { customProfiles: repeated, defaultProfileId: "logs" });
    expect(terminals.profiles.map((profile) => profile.name)).toEqual(["Bash", "Logs"]);
    show(projects, { customProfiles: [custom], defaultProfileId: "logs" });
    expect(terminals.profiles.map((profile) => profile.id)).toEqual(["bash", "logs"]);
    expect(terminals.defaultProfile?.id).toBe("logs");

    const entry = terminals.newEntry(terminals.defaultProfile!, "Logs 1");
    expect(entry).toMatchObject({ kind: "bash", profileId: "bash", name: "Logs 1", nameSource: "manual" });
    terminals.sendLaunches();
    expect(written).toEqual([]);
    // The command line is typed once the shell runs, and only once.
    const listed = { id: entry.id, status: "running", workspaceId: "w", tabId: "t", kind: "bash", name: "Logs 1" };
    // (The window sends them as snapshots arrive; the store's effects do not run here.)
    show(projects, { customProfiles: [custom], defaultProfileId: "logs" }, catalogue, [listed], 2);
    terminals.sendLaunches();
    terminals.sendLaunches();
    await Promise.resolve();
    expect(written).toEqual([{ terminalId: entry.id, data: "env LANG=C tail -f log\r" }]);
  });

  test.each([
    ["a retired kind, first in the catalogue and the stored default", "gemini", "bash", "bash"],
    ["one of the user's own, which a new workspace cannot start", "logs", "logs", "bash"],
    ["a missing profile", "zsh", "bash", "bash"],
  ])("with %s as the default, a terminal tab and a new workspace start from the profile that can run", (_, stored, tab, workspace) => {
    const { projects, terminals } = fresh();
    const retired: TerminalProfileOption = { ...catalogue[1]!, id: "gemini", kind: "gemini", name: "Gemini" };
    show(projects, { customProfiles: [custom], defaultProfileId: stored }, [retired, ...catalogue]);
    expect(terminals.defaultProfile?.id).toBe(tab);
    expect(terminals.defaultWorkspaceProfile?.id).toBe(workspace);
    expect(terminals.workspaceProfiles.map((profile) => profile.id)).toEqual(["bash"]);
  });

  test("without a shell to run them, the user's own are not offered", () => {
    const { projects, terminals } = fresh();
    show(projects, { customProfiles: [custom], defaultProfileId: "logs" }, [catalogue[0]!], [], 10);
    expect(terminals.profiles).toEqual([]);
    expect(terminals.defaultProfile).toBeNull();
  });
});

test.each([
  [undefined, { watched: true, cpu: true, memory: true, terminals: true }],
  [
    { resourceManager: { enabled: true, showCpu: false, showMemory: true, showTerminals: false } },
    { watched: true, cpu: false, memory: true, terminals: false },
  ],
  [{ resourceManager: { enabled: false, showCpu: true, showMemory: true, showTerminals: true } }, { watched: false, cpu: true, memory: true, terminals: true }],
  [{ resourceManager: null }, { watched: true, cpu: true, memory: true, terminals: true }],
])("resource readings shown for %j", (preferences, expected) => expect(resourceFigures(preferences)).toEqual(expected));
