// Settings: the theme and the interface scale follow the user's choice and
// stay after a reload; the runtime settings are saved through their command;
// the diagnostics show each probe's answer or failure as it came; the
// application's folders are the ones in use; the terminal settings (font,
// colours, renderer, own profiles, quick commands) and the resource readings
// change what the window shows at once. The system's opener is a stand-in
// that records what it was asked to open.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { makeWorkspace, openWindow, pageSettled, removeHome, seriousAccessibilityViolations, startJourney, structureViolations } from "./harness";

let bin: string;

const journey = startJourney({
  options: () => {
    bin = join(mkdtempSync(join(tmpdir(), "qm-settings-")), "bin");
    mkdirSync(bin);
    symlinkSync(resolve(import.meta.dirname, "../../../tests/fixtures/desktop/record-open.sh"), join(bin, "xdg-open"));
    return { env: { PATH: `${bin}:${process.env.PATH}` } };
  },
});

afterAll(async () => {
  if (bin) removeHome(resolve(bin, ".."));
});

/** Opens one section of the settings page. */
async function openSettings(section: string) {
  await openWindow(journey.session.browser, journey.app);
  await journey.session.browser.$("button[aria-label=Settings]").click();
  await journey.session.browser.$(`button=${section}`).click();
}

const theme = () => journey.session.browser.execute(() => document.documentElement.dataset.theme);
const background = () => journey.session.browser.execute(() => getComputedStyle(document.documentElement).getPropertyValue("--bg").trim());

test("theme and interface scale", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button[aria-label=Settings]").click();
  await browser.$("h2=Appearance").waitForDisplayed();
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  await browser.$("label=Dark").click();
  await browser.waitUntil(async () => (await theme()) === "dark");
  expect(await background()).toBe("#1a1a1a");
  await browser.$("label=Light").click();
  await browser.waitUntil(async () => (await theme()) === "light");
  expect(await background()).toBe("#ffffff");
  // A browser has no save dialog: the theme is offered as a download instead.
  await browser.$("button=Export the theme…").click();
  // Named after the theme it holds.
  const download = await browser.$("a=Download quillmarrow-light.quillmarrow-theme.json");
  await download.waitForDisplayed();
  const href = (await download.getAttribute("href")) ?? "";
  expect(href.startsWith("data:application/json")).toBe(true);
  expect(JSON.parse(decodeURIComponent(href.slice(href.indexOf(",") + 1)))).toMatchObject({ format: "quillmarrow-theme", name: "Quillmarrow Light" });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  await browser.$("select").selectByVisibleText("125%");
  await browser.waitUntil(async () => (await browser.execute(() => document.documentElement.style.zoom)) === "1.25");

  // Both are this window's stored preference: a reload keeps them.
  await browser.refresh();
  await pageSettled(browser);
  await browser.waitUntil(async () => (await theme()) === "light");
  // The scale comes back after the scale command's answer, the theme at once.
  await browser.waitUntil(async () => (await browser.execute(() => document.documentElement.style.zoom)) === "1.25");
  // Back to 100%: WebDriver's pointer does not follow a zoomed page.
  await browser.execute(() => localStorage.removeItem("quillmarrow.uiScale"));
  await browser.refresh();
  await pageSettled(browser);
  expect(await browser.execute(() => document.documentElement.style.zoom)).toBe("");
});

test("runtime settings are saved through the back end", async () => {
  const { browser } = journey.session;
  await openSettings("Runtime");
  const checkbox = await browser.$("label*=When a task fails").$("input");
  await checkbox.waitForDisplayed();
  expect(await checkbox.isSelected()).toBe(true);
  await checkbox.click();
  await browser.$("button=Save").click();
  await browser.waitUntil(async () => {
    const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
    return (snapshot.preferences.notifications as { taskFailed: boolean }).taskFailed === false;
  });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // A value the back end refuses shows the refusal and changes nothing.
  await browser.$("summary=Every setting as JSON").click();
  const text = await browser.$("textarea");
  const stored = JSON.parse(await text.getValue());
  // Typed at once: WebDriver types a long text key by key.
  const typeAtOnce = () =>
    browser.execute(
      (element, value) => {
        (element as unknown as HTMLTextAreaElement).value = value;
        element.dispatchEvent(new Event("input", { bubbles: true }));
      },
      text,
      JSON.stringify(stored),
    );
  stored.terminal.fontSize = "huge";
  await typeAtOnce();
  await browser.$("button=Save the JSON").click();
  // Said in the page before sending, with the member and its rule.
  const alert = await browser.$("#settings-json-problems");
  await alert.waitForDisplayed();
  expect(await alert.getText()).toContain('“terminal.fontSize” must be a whole number, not "huge".');
  // A size the form would not take is refused here too, by the same bounds.
  stored.terminal.fontSize = 9999;
  await typeAtOnce();
  await browser.$("button=Save the JSON").click();
  await browser.waitUntil(async () => (await alert.getText()).includes("“terminal.fontSize” must be from 6 to 48, not 9999."));
  const after = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  expect((after.preferences.terminal as { fontSize: unknown }).fontSize).toBe(14);
});

test("budgets and model providers are edited in their forms, saved and read back", async () => {
  const { browser } = journey.session;
  await openSettings("Models and budgets");
  const budgets = await browser.$("form[aria-label='Agent budgets']");
  await budgets.waitForDisplayed();
  await budgets.$("button=Add a budget").click();
  await budgets.$("button=Add a budget").click();
  // A limit that is no whole number is named, and nothing is sent.
  await budgets.$("input[aria-label='Most runs of budget 1']").setValue("2.5");
  await budgets.$("button=Save the budgets").click();
  await budgets.$("li=Budget 1 (codex): the most runs must be a whole number.").waitForDisplayed();
  await budgets.$("input[aria-label='Most runs of budget 1']").setValue("5");
  await budgets.$("select[aria-label='Period of budget 2']").selectByVisibleText("per month");
  await budgets.$("input[aria-label='Most tokens of budget 2']").setValue("200000");
  await budgets.$("button=Save the budgets").click();
  await browser.waitUntil(async () => {
    const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
    return (
      JSON.stringify(snapshot.preferences.agentBudgets) ===
      JSON.stringify([
        { agent: "codex", enabled: true, maxRuns: 5, maxTokens: null, period: "day" },
        { agent: "claude", enabled: true, maxRuns: null, maxTokens: 200000, period: "month" },
      ])
    );
  });

  const providers = await browser.$("form[aria-label='Model providers']");
  await providers.$("button=Add a provider").click();
  const fieldset = await providers.$("fieldset*=Provider 1");
  await fieldset.$("label*=Name").$("input").setValue("Local Ollama");
  await fieldset.$("label*=Id").$("input").setValue("local");
  await fieldset.$("label*=API key environment variable").$("input").setValue("OLLAMA_KEY");
  await fieldset.$("button=Add a model").click();
  await fieldset.$("input[aria-label='Id of model 1 of Provider 1: Local Ollama']").setValue("llama3");
  await fieldset.$("input[aria-label='Name of model 1 of Provider 1: Local Ollama']").setValue("Llama 3");
  await fieldset.$("input[aria-label='Context window of model 1 of Provider 1: Local Ollama']").setValue("8192");
  await fieldset.$("label=tools").$("input").click();
  await providers.$("button=Save the providers").click();
  await browser.waitUntil(async () => {
    const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
    return (
      JSON.stringify(snapshot.preferences.modelProviders) ===
      JSON.stringify([
        {
          apiKeyEnvironment: "OLLAMA_KEY",
          baseUrl: "http://127.0.0.1:11434",
          enabled: true,
          id: "local",
          kind: "ollama",
          modelPrefix: "",
          models: [{ capabilities: ["chat", "tools"], contextWindow: 8192, enabled: true, id: "llama3", name: "Llama 3" }],
          name: "Local Ollama",
        },
      ])
    );
  });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // A fresh page reads both forms back from the stored document.
  await browser.refresh();
  await pageSettled(browser);
  await openSettings("Models and budgets");
  const runs = await browser.$("input[aria-label='Most runs of budget 1']");
  await runs.waitForDisplayed();
  expect(await runs.getValue()).toBe("5");
  expect(await browser.$("select[aria-label='Agent of budget 2']").getValue()).toBe("claude");
  expect(await browser.$("input[aria-label='Context window of model 1 of Provider 1: Local Ollama']").getValue()).toBe("8192");

  // Removing a row and saving stores the list without it.
  await browser.$("button[aria-label='Remove the budget of codex']").click();
  await browser.$("button=Save the budgets").click();
  await browser.waitUntil(async () => {
    const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
    const stored = snapshot.preferences.agentBudgets as { agent: string }[];
    return stored.length === 1 && stored[0]?.agent === "claude";
  });
});

test("diagnostics show each probe's own answer", async () => {
  const { browser } = journey.session;
  await openSettings("Diagnostics");
  await browser.$("button=Run the diagnostics").click();
  await browser.waitUntil(
    async () => (await browser.$$("ul[aria-label='Diagnostic results'] li").length) === 4 && (await browser.$$("li[data-state=pending]").length) === 0,
  );
  const items = await browser.$$("ul[aria-label='Diagnostic results'] li").map((item) => item.getText());
  expect(items[0]).toMatch(/Command bridge:\s*works/);
  // The preview web views' own answer, success or refusal, as the command gave it.
  let create = "";
  try {
    await journey.app.invoke("phase_two_create_preview", {
      request: { id: "probe", url: "about:blank", bounds: { x: 0, y: 0, width: 10, height: 10 }, scale: 1 },
    });
    create = "works";
  } catch (error) {
    create = JSON.parse(String((error as Error).message).replace(/^[^"{]*/, ""));
  }
  expect(items[2]).toContain(create);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("the data folder shown is the one the application uses, and it opens", async () => {
  const { browser } = journey.session;
  await openSettings("Application");
  // The harness starts the application with QUILLMARROW_DATA_DIR set.
  const data = await browser.$("//tr[th='Data']/td[1]");
  await data.waitForDisplayed();
  expect(await data.getText()).toBe(journey.app.dataDir);

  await browser.$("button[aria-label='Open the data folder']").click();
  const opened = join(bin, "opened.txt");
  await browser.waitUntil(() => existsSync(opened));
  expect(readFileSync(opened, "utf8")).toBe(`1\n${journey.app.dataDir}\n`);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  // Its sections are landmarks named apart from the window's own (the toasts' "Notifications").
  expect(await structureViolations(browser)).toEqual([]);
});

/** How the shown workspace's terminal is drawn, as the page has it. */
const terminalLook = () =>
  journey.session.browser.execute(() => {
    const section = document.querySelector<HTMLElement>("main .terminal-tab section.terminal");
    const rows = section?.querySelector(".xterm-rows");
    const viewport = section?.querySelector(".xterm-viewport");
    return {
      renderer: section?.dataset.renderer ?? null,
      note: section?.querySelector(".note")?.textContent ?? null,
      font: rows ? getComputedStyle(rows).fontFamily : null,
      background: viewport ? getComputedStyle(viewport).backgroundColor : null,
    };
  });

/** The lines the shown terminal's DOM renderer drew. */
const terminalLines = () =>
  journey.session.browser.execute(() =>
    Array.from(document.querySelectorAll("main .terminal-tab .xterm-rows > div"), (row) => (row.textContent ?? "").replace(/\u00a0/g, " ").trimEnd()),
  );

async function showWorkspaces() {
  await journey.session.browser.$("button[aria-label=Workspaces]").click();
  await journey.session.browser.$("main .terminal-tab .xterm").waitForDisplayed({ timeout: 30_000 });
}

async function saveRuntime(check: (snapshot: DesktopSnapshot) => boolean) {
  await journey.session.browser.$("button=Save").click();
  await journey.session.browser.waitUntil(async () => check(await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })), {
    timeout: 30_000,
    timeoutMsg: "the settings were not saved",
  });
}

const storedTerminal = (snapshot: DesktopSnapshot): Record<string, unknown> => ({ ...snapshot.preferences.terminal });

test("the terminal's font, colours and renderer follow the settings", async () => {
  const { browser } = journey.session;
  await makeWorkspace(journey.app, mkdtempSync(join(tmpdir(), "qm-settings-terminal-")), "looks");
  await openWindow(browser, journey.app);
  await showWorkspaces();
  await browser.waitUntil(async () => Boolean((await terminalLook()).font?.includes("Cascadia Mono")));

  // The default theme follows the window's, in the open terminal too.
  await browser.keys(["Control", "k"]);
  const search = browser.$("input[aria-label='Search actions']");
  await search.waitForDisplayed();
  await search.setValue("Use the dark theme");
  await browser.keys("Enter");
  await search.waitForDisplayed({ reverse: true });
  await browser.waitUntil(async () => (await terminalLook()).background === "rgb(20, 20, 20)", {
    timeoutMsg: "the open terminal did not take the window's dark colours",
  });

  await openSettings("Runtime");
  await browser.$("label*=Font family").$("input").setValue("DejaVu Sans Mono, monospace");
  await browser.$("label*=Colour theme").$("select").selectByVisibleText("Dracula");
  await saveRuntime((snapshot) => storedTerminal(snapshot).themeId === "dracula");
  await showWorkspaces();
  await browser.waitUntil(
    async () => {
      const look = await terminalLook();
      return Boolean(look.font?.includes("DejaVu Sans Mono")) && look.background === "rgb(40, 42, 54)";
    },
    { timeoutMsg: "the terminal did not take the saved font and theme" },
  );

  // The custom theme's colours.
  await openSettings("Runtime");
  await browser.$("label*=Colour theme").$("select").selectByVisibleText("Custom");
  await browser.$("label=Background").$("input").setValue("#203040");
  await saveRuntime((snapshot) => storedTerminal(snapshot).themeId === "custom");
  await showWorkspaces();
  await browser.waitUntil(async () => (await terminalLook()).background === "rgb(32, 48, 64)");

  // WebGL where the page gives a context; the DOM renderer, said so, where it does not.
  await openSettings("Runtime");
  await browser.$("label*=Draw terminals with WebGL").$("input").click();
  await saveRuntime((snapshot) => storedTerminal(snapshot).useWebgl === true);
  await showWorkspaces();
  await browser.waitUntil(
    async () => {
      const look = await terminalLook();
      return look.renderer === "webgl" ? look.note === null : Boolean(look.note?.includes("WebGL is not available"));
    },
    { timeoutMsg: "the terminal neither drew with WebGL nor said why not" },
  );
  await openSettings("Runtime");
  await browser.$("label*=Draw terminals with WebGL").$("input").click();
  await saveRuntime((snapshot) => storedTerminal(snapshot).useWebgl === false);
  await showWorkspaces();
  await browser.waitUntil(async () => (await terminalLook()).renderer === "dom" && (await terminalLines()).length > 0);
  expect((await terminalLook()).note).toBeNull();
});

test("an own profile and a quick command saved in the settings run in terminals", async () => {
  const { browser } = journey.session;
  await openSettings("Runtime");
  await browser.$("button=Add a profile").click();
  const profile = browser.$("[role=group][aria-label^='Profile']");
  await profile.$("label*=Name").$("input").setValue("Greeter");
  await profile.$("label*=Command").$("input").setValue("printf 'hello from %s\\n'");
  await profile.$("label*=Arguments").$("textarea").setValue("profile");
  await browser.$("label*=Default profile").$("select").selectByVisibleText("Greeter");
  await browser.$("button=Add a quick command").click();
  const quick = browser.$("[role=group][aria-label^='Quick command']");
  await quick.$("label*=Name").$("input").setValue("Answer");
  await quick.$("label*=Command").$("input").setValue("echo $((6*7))");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await saveRuntime((snapshot) => {
    const terminal = storedTerminal(snapshot);
    return (terminal.customProfiles as unknown[]).length === 1 && (terminal.quickCommands as unknown[]).length === 1;
  });

  await showWorkspaces();
  // The quick command is typed into the open terminal and run.
  await browser.$("main").$("summary=Quick commands").click();
  await browser.$("main").$("button*=Answer").click();
  await browser.waitUntil(async () => (await terminalLines()).includes("42"), {
    timeout: 30_000,
    timeoutMsg: "the quick command's answer never showed",
  });

  // The own profile is offered where a terminal is started, and runs its command.
  await browser.$("button=Global terminal").click();
  await browser.$("select[aria-label='Profile of the global terminal']").waitForDisplayed();
  const offered = await browser.execute(() =>
    Array.from(document.querySelectorAll("select[aria-label='Profile of the global terminal'] option"), (option) => option.textContent),
  );
  expect(offered).toContain("Greeter");
  await browser.$("button=Global terminal").click();
  await browser.$("button=Add terminal").click();
  const adding = browser.$("form[aria-label='Add a terminal']");
  await adding.$("select").selectByVisibleText("Greeter");
  await adding.$("button=Add").click();
  await browser.waitUntil(async () => (await terminalLines()).includes("hello from profile"), {
    timeout: 30_000,
    timeoutMsg: "the profile's command did not run in the added terminal",
  });
});

test("the resource readings follow Show CPU and Show memory", async () => {
  const { browser } = journey.session;
  await openSettings("Runtime");
  const status = browser.$("footer[aria-label=Status]");
  await browser.waitUntil(async () => (await status.getText()).includes("CPU"), { timeoutMsg: "the status bar never showed the CPU" });
  // The figures are measured: the application's own memory is never nothing.
  await browser.waitUntil(async () => /^[1-9]\d* MB$/.test(await status.$("[data-reading=memory]").getText()), {
    timeoutMsg: "the status bar never showed a measured memory figure",
  });
  await browser.$("label*=Show CPU").$("input").click();
  await saveRuntime((snapshot) => (snapshot.preferences.resourceManager as { showCpu: boolean }).showCpu === false);
  await browser.waitUntil(async () => !(await status.getText()).includes("CPU"), { timeoutMsg: "the CPU figure stayed" });
  expect(await status.$("[data-reading=memory]").getText()).toMatch(/^[1-9]\d* MB$/);
  // Switched off, the status bar shows no figures.
  await browser.$("label*=Watch the agents").$("input").click();
  await saveRuntime((snapshot) => (snapshot.preferences.resourceManager as { enabled: boolean }).enabled === false);
  await browser.waitUntil(async () => !(await status.$("[data-item=resources]").isExisting()), { timeoutMsg: "the figures stayed when switched off" });
});
