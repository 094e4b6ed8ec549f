// Connectors: a bearer plugin that points at a loopback MCP server (the MCP
// SDK's own Streamable HTTP server) is saved, its token never shown again,
// and says that agents are not given it and why; a skill is created, changed into its second version
// and bound; a routine in Europe/Berlin shows the next fire time that
// Python's zoneinfo computes, runs now and shows its run. The agent is the
// fake agent program of the C++ tests (no model runs here).
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { homedir, tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { randomUUID } from "node:crypto";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { ConnectorsSnapshot } from "../../src/plugins/api";
import {
  makeWorkspace,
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

const FIXTURES = resolve(import.meta.dirname, "../../../tests/fixtures");
const SDK = join(process.env.QUILLMARROW_NPM_CACHE ?? join(homedir(), ".cache/quillmarrow-npm"), "mcp-sdk/node_modules/@modelcontextprotocol/sdk/dist/esm");
const TOKEN = "loopback-bearer-0f3c9a";

let app: App;
let session: BrowserSession;
let scratch: string;
let mcp: Server;
let mcpPort = 0;
const seen = { authorized: 0, refused: 0 };

// The SDK's server over HTTP on 127.0.0.1, answering only the bearer token.
async function startMcpServer(): Promise<void> {
  const load = (file: string) => import(pathToFileURL(join(SDK, file)).href);
  const { Server: McpServer } = await load("server/index.js");
  const { StreamableHTTPServerTransport } = await load("server/streamableHttp.js");
  const { ListToolsRequestSchema } = await load("types.js");
  const transports = new Map<string, { handleRequest: (req: unknown, res: unknown) => Promise<void> }>();
  mcp = createServer(async (req, res) => {
    if (req.headers.authorization !== `Bearer ${TOKEN}`) {
      seen.refused++;
      res.writeHead(401).end();
      return;
    }
    seen.authorized++;
    let transport = transports.get(String(req.headers["mcp-session-id"]));
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id: string) => transports.set(id, transport!),
      });
      const server = new McpServer({ name: "loopback-docs", version: "1.0.0" }, { capabilities: { tools: {} } });
      server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: [] }));
      await server.connect(transport);
    }
    await transport!.handleRequest(req, res);
  });
  await new Promise<void>((done) => mcp.listen(0, "127.0.0.1", done));
  mcpPort = (mcp.address() as { port: number }).port;
}

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "qm-connectors-"));
  const bin = join(scratch, "bin");
  mkdirSync(bin);
  symlinkSync(join(FIXTURES, "runs/fake-run-agent"), join(bin, "codex"));
  // The system browser: records each address it is asked to open, one a line.
  writeFileSync(join(bin, "xdg-open"), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$(dirname "$0")/opened.txt"\n', { mode: 0o755 });
  await startMcpServer();
  app = await startApp({
    env: { PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`, FAKE_RUN_MODE: "ask", GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" },
  });
  session = await startBrowser();
  await makeWorkspace(app, scratch, "nightly");
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
  mcp?.close();
  if (scratch) removeHome(scratch);
});

const connectors = () => app.invoke<ConnectorsSnapshot>("phase_twelve_snapshot", {});

async function noSeriousViolations(browser: Browser) {
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
}

/** The field inside the label that holds `text`. */
const field = (browser: Browser, text: string, tag = "input") => browser.$(`label*=${text}`).$(tag);

/** Sets a field's value at once and tells the page, as typing would. */
async function fill(browser: Browser, label: string, value: string, tag = "input") {
  const element = await field(browser, label, tag);
  await element.waitForDisplayed();
  await browser.execute(
    (target, text) => {
      const field = target as unknown as HTMLInputElement;
      field.value = text;
      field.dispatchEvent(new Event("input", { bubbles: true }));
      field.dispatchEvent(new Event("change", { bubbles: true }));
    },
    element,
    value,
  );
}

test("a bearer plugin at a loopback server is saved, says where it is left out and why; its token is never shown", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("h2=Plugins").waitForDisplayed();
  await noSeriousViolations(browser);

  await browser.$("summary=Add a plugin").click();
  await fill(browser, "Name", "Loopback docs");
  await fill(browser, "Address", `http://127.0.0.1:${mcpPort}/mcp`);
  await fill(browser, "Token", TOKEN);
  await browser.$("button=Save the plugin").click();

  const item = await browser.$("li[data-plugin=loopback-docs]");
  await item.waitForDisplayed();
  // A token is relayed only to a public address: the page says so, rather than "Ready".
  await browser.waitUntil(async () => (await item.getText()).includes("Left out of agents"));
  expect(await item.$(".left-out").getText()).toBe(
    "Left out of agent terminals, runs, threads and personal agents: a bearer token is sent only to a public HTTPS address, and this address is loopback, private or plain HTTP.",
  );
  expect(await item.getText()).toContain(`http://127.0.0.1:${mcpPort}/mcp`);
  // The token left the page with the reply, and no reply carries it.
  expect(await field(browser, "Token").getValue()).toBe("");
  expect(await browser.execute(() => document.body.innerHTML)).not.toContain(TOKEN);
  const stored = await connectors();
  expect(JSON.stringify(stored)).not.toContain(TOKEN);
  expect(stored.plugins[0]!.configuration).toEqual({ url: `http://127.0.0.1:${mcpPort}/mcp`, authMode: "bearer" });
  expect(stored.plugins[0]!.health).toBe("configured");
  await noSeriousViolations(browser);

  // A refusal shows the command's own sentence, and keeps the token that was typed for the next try.
  await fill(browser, "Name", "Elsewhere");
  await fill(browser, "Address", "http://example.test/mcp");
  await fill(browser, "Token", "kept-for-the-next-try");
  await browser.$("button=Save the plugin").click();
  // The refusal says what is wrong with the address.
  await browser
    .$("p=The plugin configuration is invalid. The address must start with https://, or be http://127.0.0.1 or http://localhost with a port.")
    .waitForDisplayed();
  expect(await field(browser, "Token").getValue()).toBe("kept-for-the-next-try");
});

test("a skill is created, kept in versions and bound; a routine in Europe/Berlin fires when zoneinfo says and runs now", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("#connectors-tab-skills").click();
  // The form and its button take each other's place, and the focus goes with them.
  await pressByKeyboard(browser, "button=New skill");
  await focusGoesTo(browser, "form[aria-label='New skill'] input");
  await fill(browser, "Name", "Release notes");
  await fill(browser, "Slug", "release-notes");
  // A body under the lower bound is named in the form, before anything is sent.
  await fill(browser, "Instructions", "Write notes.", "textarea");
  await browser.$("button=Save the skill").click();
  const refusal = await browser.$("form[aria-label='New skill'] [role=alert]");
  await refusal.waitForDisplayed();
  expect(await refusal.getText()).toContain("The instructions (SKILL.md body) is 12 characters long; it needs at least 20.");
  await noSeriousViolations(browser);
  expect(await browser.$("tr[data-skill=release-notes]").isExisting()).toBe(false);
  await fill(browser, "Instructions", "Write the release notes from the merged pull requests.", "textarea");
  await pressByKeyboard(browser, "button=Save the skill");
  const row = await browser.$("tr[data-skill=release-notes]");
  await row.waitForDisplayed();
  await focusGoesTo(browser, "button[aria-label='Edit skill Release notes']");
  expect(await row.getText()).toContain("version 1");
  await noSeriousViolations(browser);

  await browser.$("button[aria-label='Edit skill Release notes']").click();
  await fill(browser, "Instructions", "Write the release notes from the merged pull requests, newest first.", "textarea");
  await browser.$("button=Save the skill").click();
  await browser.waitUntil(async () => (await browser.$("tr[data-skill=release-notes]").getText()).includes("version 2"));

  // The routine, with the skill and the plugin.
  await browser.$("#connectors-tab-routines").click();
  await browser.$("button=New routine").click();
  await fill(browser, "Name", "Nightly notes");
  await fill(browser, "Prompt", "Collect what changed today", "textarea");
  await field(browser, "Agent", "select").selectByAttribute("value", "codex");
  await field(browser, "Time zone", "select").selectByAttribute("value", "Europe/Berlin");
  await field(browser, "Release notes").click();
  await field(browser, "Loopback docs").click();
  await noSeriousViolations(browser);
  await pressByKeyboard(browser, "button=Save the routine");
  const routine = await browser.$("li[data-routine='Nightly notes']");
  await routine.waitForDisplayed();
  await focusGoesTo(browser, "li[data-routine='Nightly notes'] button[aria-label='Edit Nightly notes']");

  const saved = (await connectors()).routines[0]!;
  expect(saved.skillIds).toHaveLength(1);
  expect(saved.pluginIds).toHaveLength(1);
  // Python's zoneinfo, from the moment the routine was saved.
  const python = `
import datetime as dt, sys
from zoneinfo import ZoneInfo
zone = ZoneInfo("Europe/Berlin")
now = dt.datetime.fromisoformat(sys.argv[1])
day = now.astimezone(zone).date()
fire = dt.datetime.combine(day, dt.time(9, 0), tzinfo=zone)
if fire <= now:
    fire = dt.datetime.combine(day + dt.timedelta(days=1), dt.time(9, 0), tzinfo=zone)
print(fire.strftime("%Y-%m-%d %H:%M"), fire.astimezone(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S+00:00"))`;
  const [localDay, localClock, utc] = execFileSync("python3", ["-c", python, saved.updatedAt.replace(/(\.\d{6})\d+/, "$1")], { encoding: "utf8" })
    .trim()
    .split(" ");
  expect(saved.nextFireAt).toBe(utc);
  const next = await routine.$(".next-fire");
  expect(await next.getText()).toBe(`${localDay} ${localClock} (Europe/Berlin)`);

  await browser.$("button[aria-label='Run now: Nightly notes']").click();
  const runs = await browser.$("table[aria-label='Runs of Nightly notes']");
  await runs.waitForDisplayed();
  await browser.waitUntil(async () => (await runs.$$("tbody tr[data-status]").length) === 1);
  const cells = await runs
    .$("tbody tr[data-status]")
    .$$("td")
    .map((cell) => cell.getText());
  expect(cells[1]).toBe("manual");
  expect(cells[2]).toMatch(/^(Starting|Running|Needs review)$/);
  await noSeriousViolations(browser);

  // A second manual run while the first is active: the command's refusal.
  await browser.$("button[aria-label='Run now: Nightly notes']").click();
  await browser.$("p.detail*=This routine already has an active run").waitForDisplayed();

  // The routine as a target of the assignment: its skill and plugin come
  // checked; the plugin is taken off.
  await browser.$("#connectors-tab-skills").click();
  const assignment = await browser.$("form[aria-label='Assign skills and plugins']");
  // The kinds by the names the rest of the window gives them.
  const kinds = await browser.execute(() =>
    Array.from(document.querySelectorAll("form[aria-label='Assign skills and plugins'] select")[0]!.querySelectorAll("option"), (option) => option.textContent),
  );
  expect(kinds).toEqual(["task", "agent run", "team run", "thread", "routine", "terminal", "workspace preset"]);
  await assignment.$$("select")[0]!.selectByAttribute("value", "routine");
  await assignment.$$("select")[1]!.selectByVisibleText("Nightly notes");
  const skillBox = await assignment.$("label*=Release notes").$("input");
  const pluginBox = await assignment.$("label*=Loopback docs").$("input");
  await browser.waitUntil(async () => (await skillBox.isSelected()) && (await pluginBox.isSelected()));
  await pluginBox.click();
  await browser.$("button=Save the assignment").click();
  const routineBindings = async () =>
    (await connectors()).bindings
      .filter((binding) => binding.targetKind === "routine")
      .map((binding) => [binding.capabilityKind, binding.capabilityId, binding.targetId]);
  await browser.waitUntil(async () => (await routineBindings()).length === 1);
  expect(await routineBindings()).toEqual([["skill", saved.skillIds[0], saved.id]]);

  expect((await connectors()).routines[0]!.pluginIds).toEqual([]);
  await noSeriousViolations(browser);
});

test("without a Google OAuth client, connecting Gmail shows the command's words and where the client is set", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("button=Connect Gmail").click();
  const alert = await browser.$("div[data-service=gmail] [role=alert]");
  await alert.waitForDisplayed({ timeout: 30_000 });
  const text = await alert.getText();
  expect(text).toContain("Enter a Google Desktop OAuth client ID, or configure one in the Quillmarrow build.");
  expect(text).toContain("google-oauth-client.json");
  // The folder the code reads the client file from.
  await browser.waitUntil(async () => (await alert.getText()).includes(join(app.home, ".config/com.quillmarrow.desktop")));
  expect(await alert.getText()).toContain("not in the build");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("a Google sign-in under way can be left, and a new one starts while it still listens", async () => {
  const { browser } = session;
  const opened = join(scratch, "bin/opened.txt");
  const addresses = () => (existsSync(opened) ? readFileSync(opened, "utf8").trim().split("\n") : []);
  const redirect = (address: string) => new URL(address).searchParams.get("redirect_uri")!;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("summary*=Google OAuth client").click();
  await fill(browser, "Client ID", "1234-loopback.apps.googleusercontent.com");

  await browser.$("button=Connect Gmail").click();
  const waiting = await browser.$("div[data-service=gmail] [role=status]");
  await waiting.waitForDisplayed();
  expect(await waiting.getText()).toContain("Waiting for the Google sign-in");
  await browser.waitUntil(async () => addresses().length === 1);
  expect(await browser.$("button=Connect YouTube").isEnabled()).toBe(false);

  await browser.$("button=Stop waiting").click();
  await waiting.waitForDisplayed({ reverse: true });
  expect(await browser.$("button=Connect YouTube").isEnabled()).toBe(true);
  expect(await browser.$("div[data-service=gmail] [role=alert]").isExisting()).toBe(false);

  // The first sign-in still listens; the second gets a listener of its own.
  await browser.$("button=Connect Gmail").click();
  await browser.waitUntil(async () => addresses().length === 2);
  const [first, second] = addresses().map(redirect);
  expect(second).not.toBe(first);
  const status = await browser.$("div[data-service=gmail] [role=status]");
  await status.waitForDisplayed();

  // A redirect forged without the sign-in's state is answered and ends
  // nothing: the sign-in still waits.
  for (const uri of [second!, first!]) expect((await fetch(`${uri}?state=forged&code=x`)).status).toBe(400);
  expect(await status.isDisplayed()).toBe(true);
  expect(await browser.$("div[data-service=gmail] [role=alert]").isExisting()).toBe(false);

  // One that carries the state but cannot be verified ends each one; the
  // page shows the failure of the sign-in it waits for.
  const states = addresses().map((address) => new URL(address).searchParams.get("state")!);
  const verified: [string, string][] = [
    [second!, states[1]!],
    [first!, states[0]!],
  ];
  for (const [uri, state] of verified) expect((await fetch(`${uri}?state=${encodeURIComponent(state)}`)).status).toBe(400);
  const alert = await browser.$("div[data-service=gmail] [role=alert]");
  await alert.waitForDisplayed();
  expect(await alert.getText()).toContain("The Gmail OAuth callback was rejected.");
  expect(await browser.$("button=Connect Gmail").isEnabled()).toBe(true);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});
