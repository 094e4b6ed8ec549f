// Talking to a personal agent from the window: the runtimes to install when
// none is found; an agent created on a runtime, a streamed reply, folded tool
// activity, a permission answered, a turn stopped, its files, and the agent
// archived. Neither real runtime can be installed here, so both are the ACP
// agent of tests/fixtures/personal_agents/fake_acp_agent.mjs, written with
// the official ACP SDK (from the npm cache that scripts/setup-npm.sh fills).
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { homedir, tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, expect, test } from "vitest";
import type { AgentEntry } from "../../src/personal_agents/api";
import {
  focusGoesTo,
  openWindow,
  pressByKeyboard,
  removeHome,
  seriousAccessibilityViolations,
  startApp,
  startBrowser,
  type App,
  type Browser,
  type BrowserSession,
} from "./harness";

const FIXTURES = join(import.meta.dirname, "../../../tests/fixtures/personal_agents");
const NPM = process.env.QUILLMARROW_NPM_DIR ?? join(homedir(), ".cache/quillmarrow-npm");

let app: App | undefined;
let session: BrowserSession;
const machine = mkdtempSync(join(tmpdir(), "qm-agents-"));

// `hermes` and `goose` on a private PATH, both the SDK-built fake (made once for the file).
let runtimes: Record<string, string> | undefined;
function fakeRuntimes(): Record<string, string> {
  if (runtimes) return runtimes;
  const bin = join(machine, "bin");
  const agent = join(machine, "agent");
  mkdirSync(bin, { recursive: true });
  mkdirSync(agent, { recursive: true });
  copyFileSync(join(FIXTURES, "fake_acp_agent.mjs"), join(agent, "fake_acp_agent.mjs"));
  symlinkSync(join(NPM, "acp-sdk/node_modules"), join(agent, "node_modules"));
  for (const name of ["hermes", "goose"]) {
    writeFileSync(join(bin, name), `#!/bin/sh\nexec ${process.execPath} ${join(agent, "fake_acp_agent.mjs")} "$@"\n`);
    chmodSync(join(bin, name), 0o755);
  }
  runtimes = { PATH: `${bin}:/usr/bin:/bin`, QM_MCP_SDK_DIR: join(NPM, "mcp-sdk/node_modules/@modelcontextprotocol/sdk") };
  return runtimes;
}

beforeAll(async () => {
  session = await startBrowser();
});

afterEach(async () => {
  await app?.stop();
  app = undefined;
});

afterAll(async () => {
  await session?.stop();
  removeHome(machine);
});

// Agent turns and the status reads take their time on a loaded machine; the bound only ends a journey gone wrong.
const until = (browser: Browser, condition: () => Promise<boolean>) => browser.waitUntil(condition, { timeout: 30_000 });

async function noViolations(browser: Browser) {
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
}

async function openAgentsPage(browser: Browser, started: App) {
  await openWindow(browser, started);
  await browser.$("nav[aria-label=Pages] button[aria-label='Personal agents']").click();
  await browser.$("h1=Personal agents").waitForDisplayed();
}

const conversation = (browser: Browser) => browser.$("[aria-label='Conversation with Ada']");

async function send(browser: Browser, text: string) {
  await until(browser, async () => !(await browser.$("p.working").isExisting()));
  await browser.$("#agent-message").setValue(text);
  await browser.$("button=Send").click();
}

// The working line is drawn again as the turn's progress changes, so its Stop
// button is looked up afresh until a click lands on it.
async function stopTurn(browser: Browser) {
  await until(browser, async () => {
    try {
      await browser.$("p.working").$("button=Stop").click();
      return true;
    } catch {
      return false;
    }
  });
}

// The text of the newest finished reply of the agent.
async function lastReply(browser: Browser): Promise<string> {
  const texts = (await browser.execute(() =>
    Array.from(document.querySelectorAll("[data-role=assistant]:not([data-streaming]) p.text"), (node) => node.textContent ?? ""),
  )) as string[];
  return texts.at(-1) ?? "";
}

test("without a runtime the page says what to install", async () => {
  app = await startApp({ env: { PATH: "/usr/bin:/bin" } });
  const { browser } = session;
  await openAgentsPage(browser, app);
  const notice = browser.$("section[aria-label='Agent runtimes']");
  await notice.waitForDisplayed();
  expect(await notice.getText()).toContain("No agent runtime is ready.");
  expect(await notice.$("a=How to install Goose").getAttribute("href")).toBe("https://block.github.io/goose/docs/getting-started/installation/");
  await noViolations(browser);
});

test("create an agent, chat, answer a permission, stop a turn, read its files and archive it", async () => {
  app = await startApp({ env: fakeRuntimes() });
  const started = app;
  const { browser } = session;
  await openAgentsPage(browser, started);
  expect(await browser.$("section[aria-label='Agent runtimes']").isExisting()).toBe(false);

  await browser.$("button=New agent").click();
  const form = browser.$("form[aria-label='New agent']");
  await form.waitForDisplayed();
  await form.$("label=Name").$("input").setValue("Ada");
  await form.$("label=Title").$("input").setValue("Research assistant");
  await form.$("label*=Hermes Agent").waitForDisplayed();
  await form.$("label*=Hermes Agent").click();
  // The models come from the runtime itself.
  await form.$("button=List the runtime's models").click();
  await form.$("p*=2 models; the runtime uses fake-small by default.").waitForDisplayed();
  await form.$("label*=Model").$("input").setValue("fake-large");
  await noViolations(browser);
  await pressByKeyboard(browser, "button=Create the agent");
  await conversation(browser).waitForDisplayed();
  // The form left with the focus: the new agent's message box has it.
  await focusGoesTo(browser, "textarea#agent-message");
  const [saved] = (await started.invoke<AgentEntry[]>("phase_agents_request", { request: { operation: "list" } })) as AgentEntry[];
  expect(saved).toMatchObject({ name: "Ada", title: "Research assistant", runtime: "hermes", model: "fake-large", status: "idle" });
  await noViolations(browser);

  // The title is the agent's own to change; the header shows it.
  await browser.$("button=Settings").click();
  const edit = browser.$("form[aria-label='Edit Ada']");
  const titleField = edit.$("label=Title").$("input");
  await titleField.waitForDisplayed();
  expect(await titleField.getValue()).toBe("Research assistant");
  await titleField.setValue("Reviewer");
  await edit.$("button=Save").click();
  await until(browser, async () => {
    const [entry] = (await started.invoke<AgentEntry[]>("phase_agents_request", { request: { operation: "list" } })) as AgentEntry[];
    return entry?.title === "Reviewer";
  });
  await browser.$("header.head span[title*='Reviewer']").waitForDisplayed();
  await browser.$("button=Chat").click();

  // A streamed reply ends as one finished message.
  await send(browser, "please stream");
  await until(browser, async () => (await lastReply(browser)) === "Hello, I amstreaming.");
  expect(await browser.execute(() => document.querySelectorAll("[data-role=user]").length)).toBe(1);

  // Tool activity is folded; opening it shows what the tool gave back.
  await send(browser, "use a tool");
  const tool = conversation(browser).$("[data-role=activity] details");
  await tool.waitForDisplayed();
  await until(browser, async () => (await tool.$("summary").getText()).includes("completed"));
  // The reply after the tool scrolls the conversation; a click aimed before that lands elsewhere.
  await until(browser, async () => !(await browser.$("p.working").isExisting()));
  expect(await tool.$("pre*=file body").isDisplayed()).toBe(false);
  await tool.$("summary").click();
  expect(await tool.$("pre=file body").isDisplayed()).toBe(true);

  // A permission request waits for the answer given here.
  await send(browser, "ask permission");
  const approval = browser.$("section[aria-label='Permission asked by Ada']");
  await approval.waitForDisplayed();
  expect(await approval.getText()).toContain("Write notes.md");
  // The agent labels its own options; each button says first what it does, its label beside where it says more.
  expect(await approval.$$("button").map((button) => button.getText())).toEqual(["Allow once", "Reject once · Reject"]);
  await noViolations(browser);
  await approval.$("button*=Allow once").click();
  await until(browser, async () => (await lastReply(browser)) === "Permission: allow.");
  // The card leaves once the answer is taken; the reply may come sooner over its own channel.
  await approval.waitForExist({ reverse: true });

  // A message that arrives while the reader is scrolled up leaves the view where it was.
  const long = Array.from({ length: 80 }, (_, index) => `line ${index + 1}`).join("\n");
  await started.invoke("phase_agents_request", { request: { operation: "send", id: saved!.id, message: long } });
  await until(browser, async () => (await lastReply(browser)) === "Hello, I amstreaming." && !(await browser.$("p.working").isExisting()));
  const place = () =>
    browser.execute(() => {
      const log = document.querySelector<HTMLElement>("[aria-label='Conversation with Ada']")!;
      return { top: log.scrollTop, height: log.scrollHeight, view: log.clientHeight };
    });
  await browser.execute(() => {
    document.querySelector<HTMLElement>("[aria-label='Conversation with Ada']")!.scrollTop = 0;
  });
  await until(browser, async () => (await place()).top === 0);
  const before = await place();
  expect(before.height).toBeGreaterThan(before.view);
  await started.invoke("phase_agents_request", { request: { operation: "send", id: saved!.id, message: "please stream" } });
  await until(browser, async () => (await place()).height > before.height && (await browser.$("header span.state").getText()) === "Idle");
  // Two frames, for a view that follows the new content after it is laid out.
  await browser.executeAsync((done: () => void) => requestAnimationFrame(() => requestAnimationFrame(() => done())));
  expect((await place()).top).toBe(0);
  // Back at the bottom, the view follows new records again.
  await browser.execute(() => {
    const log = document.querySelector<HTMLElement>("[aria-label='Conversation with Ada']")!;
    log.scrollTop = log.scrollHeight;
  });
  await until(browser, async () => {
    const at = await place();
    return at.height - at.top - at.view < 2;
  });

  // A turn that does not end is stopped.
  await send(browser, "hang for a while");
  const working = browser.$("p.working");
  await working.waitForDisplayed();
  await stopTurn(browser);
  await conversation(browser).$("[data-role=error]").$("p*=Stopped by you.").waitForDisplayed();
  await until(browser, async () => !(await working.isExisting()));

  // While it browses, its browser shows as a picture of the page, until the turn stops.
  const site = createServer((_request, response) => {
    response.writeHead(200, { "Content-Type": "text/html" });
    response.end("<!doctype html><title>Agent page</title><h1>agent</h1>");
  });
  await new Promise<void>((done) => site.listen(0, "127.0.0.1", done));
  try {
    const page = `http://127.0.0.1:${(site.address() as { port: number }).port}/page`;
    await send(browser, `browse: ${page}`);
    const preview = browser.$('section[aria-label="The agent\'s browser"]');
    await preview.waitForDisplayed({ timeout: 60_000 });
    // Read from the document in one step: the driver's visible-text rule reads nothing in a line cut
    // with an ellipsis, and the picture is drawn anew with each read of it.
    const shown = async () =>
      (await browser.execute(() => {
        const section = document.querySelector('section[aria-label="The agent\'s browser"]');
        return { url: section?.querySelector("p.url")?.textContent ?? "", image: section?.querySelector("img")?.getAttribute("src") ?? "" };
      })) as { url: string; image: string };
    await until(browser, async () => {
      const { url, image } = await shown();
      return url === page && /^data:image\/jpeg;base64,\/9j\//.test(image);
    });
    await noViolations(browser);
    await stopTurn(browser);
    await preview.waitForExist({ reverse: true, timeout: 30_000 });
  } finally {
    site.close();
  }

  // Its files: the memory it starts with.
  await browser.$("[aria-label='Agent views']").$("button=Files").click();
  await browser.$("button=MEMORY.md").click();
  const memory = browser.$("pre*=# Memory");
  await memory.waitForDisplayed();
  await noViolations(browser);

  // The open file stays open while a turn runs, though each read of the turn brings the page a new agent.
  const state = browser.$("header span.state");
  await until(browser, async () => (await state.getText()) === "Idle").catch(async (error: unknown) => {
    // Whether the page or the application is behind: whether the application says the agent works, and the conversation's last records (did the turn end?).
    const now = await started
      .invoke<{ agent: { status: string }; messages: { role: string; text: string }[] }>("phase_agents_request", {
        request: { operation: "detail", id: saved!.id },
      })
      .then(
        (detail) => `${detail.agent.status}; last records: ${JSON.stringify(detail.messages.slice(-3).map((message) => `${message.role}: ${message.text}`))}`,
        String,
      );
    throw new Error(`${String(error)}; the page shows "${await state.getText()}", the application says "${now}"`);
  });
  // Nor does it move: the header keeps its height as "Working" and its mark take their place, so a click aimed as a turn starts or ends lands where it was aimed.
  const memoryTop = async () => (await memory.getLocation()).y;
  const idleTop = await memoryTop();
  await started.invoke("phase_agents_request", { request: { operation: "send", id: saved!.id, message: "hang for a while" } });
  await until(browser, async () => (await state.getAttribute("data-status")) === "working");
  expect(await memory.isDisplayed()).toBe(true);
  expect(await memoryTop()).toBe(idleTop);
  await started.invoke("phase_agents_request", { request: { operation: "stop", id: saved!.id } });

  // Archiving waits for the stopped turn to be gone.
  await until(browser, async () => (await state.getText()) === "Idle");
  await browser.$("button=Archive…").click();
  await browser.$("[role=alertdialog]").$("button*=Archive").click();
  await until(browser, async () => await browser.$("li=No agents yet.").isExisting());
  expect(await started.invoke("phase_agents_request", { request: { operation: "list" } })).toEqual([]);
});

test("a group's shared conversation, and a schedule run, paused and removed", async () => {
  app = await startApp({ env: fakeRuntimes() });
  const started = app;
  const { browser } = session;
  for (const name of ["Ada", "Bo"])
    await started.invoke("phase_agents_request", {
      request: { operation: "save", draft: { name, runtime: "goose", face: { locked: false, shape: "round", eyes: "dots" } } },
    });
  await openAgentsPage(browser, started);
  await browser.$("nav[aria-label='Personal agents and groups']").$("span=Bo").waitForDisplayed();

  await browser.$("button=New group").click();
  const form = browser.$("form[aria-label='New group']");
  await form.$("label*=Name").$("input").setValue("Pair");
  await form.$("label*=Ada").click();
  await form.$("label*=Bo").click();
  await noViolations(browser);
  await form.$("button=Create the group").click();
  const shared = browser.$("[aria-label='Conversation of Pair']");
  await shared.waitForDisplayed();
  // From the keyboard: Shift+Enter starts a new line, Enter sends.
  await browser.$("#agent-message").click();
  await browser.keys("please");
  await browser.keys(["Shift", "Enter"]);
  await browser.keys("stream");
  await browser.keys("Enter");
  await until(
    browser,
    async () =>
      (await browser.execute(() => document.querySelector("[aria-label='Conversation of Pair'] [data-role=user] p.text")?.textContent ?? "")) ===
      "please\nstream",
  );
  expect(await browser.$("#agent-message").getValue()).toBe("");
  // Each member answers in the group's conversation, under its own name.
  await until(browser, async () => {
    const authors = (await browser.execute(() =>
      Array.from(document.querySelectorAll("[aria-label='Conversation of Pair'] [data-role=assistant]:not([data-streaming]) .author"), (node) =>
        (node.textContent ?? "").trim(),
      ),
    )) as string[];
    return authors.includes("Ada") && authors.includes("Bo");
  });
  await noViolations(browser);

  await browser.$("button*=Schedules").click();
  await browser.$("button=New schedule").click();
  const schedule = browser.$("form[aria-label='New schedule']");
  await schedule.$("label*=Send to").$("select").selectByVisibleText("Ada");
  await schedule.$("label*=Message").$("textarea").setValue("Sum up the day");
  // An interval below the back end's five minutes is refused in the page, by the routines' bound.
  await schedule.$("label*=Repeat").$("select").selectByAttribute("value", "interval");
  const minutes = await schedule.$("label*=Minutes (5 to 525,600)").$("input");
  await minutes.setValue("1");
  await schedule.$("p=Interval must be between 5 minutes and one year.").waitForDisplayed();
  expect(await minutes.getAttribute("min")).toBe("5");
  await schedule.$("label*=Repeat").$("select").selectByAttribute("value", "daily");
  // A time left empty keeps the form from being sent: the form says so, and nothing is stored.
  const at = await schedule.$("label*=At").$("input");
  await at.click();
  await browser.keys(["Control", "a"]);
  await browser.keys("Backspace");
  await schedule.$("button=Save the schedule").click();
  const unsent = await schedule.$("p.error*=The schedule was not saved: At:");
  await unsent.waitForDisplayed();
  expect(await at.isFocused()).toBe(true);
  expect(await started.invoke("phase_agents_request", { request: { operation: "schedules" } })).toEqual([]);
  // Written on a 12-hour clock, the time is kept as written.
  await at.setValue("6:00 PM");
  await schedule.$("label*=Time zone").$("input").setValue("UTC");
  await noViolations(browser);
  await pressByKeyboard(browser, "button=Save the schedule");
  const row = browser.$("tr*=Sum up the day");
  await row.waitForDisplayed();
  await focusGoesTo(browser, "tr[data-schedule-id] button[data-action=edit]");
  expect(await row.getText()).toContain("daily at 18:00");

  // A time that cannot be read is refused in words, with the focus on it; what was stored stays.
  await row.$("button=Edit").click();
  const edited = browser.$("form[aria-label='Edit Sum up the day']");
  const editedAt = await edited.$("label*=At").$("input");
  expect(await editedAt.getValue()).toBe("18:00");
  await editedAt.setValue("18:0");
  await edited.$("button=Save the schedule").click();
  const refusal = edited.$("p.error*=is not a time of day");
  await refusal.waitForDisplayed();
  expect(await refusal.getText()).toBe('"18:0" is not a time of day: write it such as 18:00 or 6:00 PM.');
  expect(await editedAt.isFocused()).toBe(true);
  expect(await editedAt.getAttribute("aria-invalid")).toBe("true");
  await noViolations(browser);
  await edited.$("button=Cancel").click();
  const [kept] = (await started.invoke("phase_agents_request", { request: { operation: "schedules" } })) as { scheduleValue: string }[];
  expect(kept!.scheduleValue).toBe("18:00");

  await row.$("button=Run now").click();
  await until(browser, async () => (await row.getText()).includes("Sent "));
  await row.$("input[type=checkbox]").click();
  await until(browser, async () => (await row.getText()).includes("paused"));
  const [stored] = (await started.invoke("phase_agents_request", { request: { operation: "schedules" } })) as { enabled: boolean }[];
  expect(stored!.enabled).toBe(false);
  await noViolations(browser);
  await row.$("button*=Remove").click();
  await browser.$("p=No schedules.").waitForDisplayed();

  // Archiving is for good, so it asks first in the page; the safe choice has the focus and Escape keeps the agent.
  const names = async () =>
    ((await started.invoke("phase_agents_request", { request: { operation: "list" } })) as { name: string }[]).map((agent) => agent.name).sort();
  await browser.$("nav[aria-label='Personal agents and groups']").$("span=Bo").click();
  await until(browser, async () => (await browser.$("header span.state").getText()) === "Idle");
  await browser.$("button=Archive…").click();
  const question = await browser.$("[role=alertdialog]");
  await question.waitForDisplayed();
  expect(await question.getText()).toContain("cannot be opened, talked to or brought back");
  expect(await browser.execute(() => document.activeElement?.textContent)).toBe("Cancel");
  await noViolations(browser);
  await browser.keys("Escape");
  await question.waitForExist({ reverse: true });
  expect(await names()).toEqual(["Ada", "Bo"]);
  await browser.$("button=Archive…").click();
  await browser.$("[role=alertdialog]").$("button=Archive Bo").click();
  await until(browser, async () => (await names()).length === 1);
  expect(await names()).toEqual(["Ada"]);
});
