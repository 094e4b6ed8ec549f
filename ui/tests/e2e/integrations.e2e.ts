// Integrations and voice in the settings: usage limits refreshed per
// provider, a local model provider checked over loopback HTTP, the runtime
// resources as a live panel, feedback sent to a loopback endpoint, and the
// voice runtime's status and its pinned setup.
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { createServer as createHttpServer, type Server } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { openWindow, removeHome, seriousAccessibilityViolations, startApp, startBrowser, waitForText, type App, type BrowserSession } from "./harness";

let app: App;
let session: BrowserSession;
let scratch: string;
let ollama: Server;
let feedback: Server;
const feedbackSeen = { handshakes: 0, requests: 0 };

function listen(server: Server): Promise<number> {
  return new Promise((done) => server.listen(0, "127.0.0.1", () => done((server.address() as { port: number }).port)));
}

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "qm-integrations-"));
  // A local model provider that answers as Ollama does.
  ollama = createHttpServer((req, res) => {
    res.setHeader("Content-Type", "application/json");
    if (req.url === "/api/tags") res.end(JSON.stringify({ models: [{ name: "qwen3:8b" }] }));
    else if (req.url === "/api/show") res.end(JSON.stringify({ model_info: { "qwen3.context_length": 40960 } }));
    else res.writeHead(404).end("{}");
  });
  const ollamaPort = await listen(ollama);

  // The feedback endpoint: HTTPS on 127.0.0.1 with a certificate that no
  // authority the application trusts has signed.
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-newkey",
      "rsa:2048",
      "-nodes",
      "-days",
      "1",
      "-subj",
      "/CN=127.0.0.1",
      "-addext",
      "subjectAltName=IP:127.0.0.1",
      "-keyout",
      join(scratch, "key.pem"),
      "-out",
      join(scratch, "cert.pem"),
    ],
    { stdio: "ignore" },
  );
  feedback = createHttpsServer({ key: readFileSync(join(scratch, "key.pem")), cert: readFileSync(join(scratch, "cert.pem")) }, (_req, res) => {
    feedbackSeen.requests++;
    res.writeHead(204).end();
  });
  feedback.on("tlsClientError", () => feedbackSeen.handshakes++);
  feedback.on("secureConnection", () => feedbackSeen.handshakes++);
  const feedbackPort = await listen(feedback);

  // A Codex program that answers the rate-limit question of its app-server
  // mode (a fake: the real one asks the provider over the network).
  const bin = join(scratch, "bin");
  mkdirSync(bin);
  const limits = { rateLimits: { primary: { usedPercent: 30, windowDurationMins: 300 }, secondary: { usedPercent: 75, windowDurationMins: 10080 } } };
  writeFileSync(
    join(bin, "codex"),
    `#!/bin/bash\ncase " $* " in *" app-server "*) ;; *) exit 1 ;; esac\nwhile IFS= read -r line; do\n` +
      `  case "$line" in\n    *'"id":1,'*) echo '{"jsonrpc":"2.0","id":1,"result":{}}' ;;\n` +
      `    *'"id":2,'*) echo '{"jsonrpc":"2.0","id":2,"result":${JSON.stringify(limits)}}' ;;\n  esac\ndone\n`,
  );
  chmodSync(join(bin, "codex"), 0o755);
  app = await startApp({ env: { QUILLMARROW_FEEDBACK_ENDPOINT: `https://127.0.0.1:${feedbackPort}/`, PATH: `${bin}:${process.env.PATH}` } });
  session = await startBrowser();
  const snapshot = await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  // The update takes these members of the stored preferences.
  const keys = [
    "agentBudgets",
    "blackbox",
    "keepInactiveWorkspacesRunning",
    "modelProviders",
    "notifications",
    "resourceManager",
    "terminal",
    "usageLimits",
  ] as const;
  const request: Record<string, unknown> = Object.fromEntries(keys.map((key) => [key, snapshot.preferences[key] ?? null]));
  request.modelProviders = [
    {
      apiKeyEnvironment: null,
      baseUrl: `http://127.0.0.1:${ollamaPort}`,
      enabled: true,
      id: "local",
      kind: "ollama",
      modelPrefix: "",
      models: [],
      name: "Loopback Ollama",
    },
  ];
  await app.invoke("phase_ten_update_runtime_preferences", { request });
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
  ollama?.close();
  feedback?.close();
  if (scratch) removeHome(scratch);
});

test("usage limits, provider diagnostics and the live resources panel", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Settings]").click();
  await browser.$("button=Integrations").click();
  const usage = await browser.$("ul[aria-label='Usage limits per provider']");
  await usage.waitForDisplayed({ timeout: 30_000 });
  expect(await usage.getText()).toContain("Claude credentials were not found.");
  await browser.$("button=Refresh the usage limits").click();
  await browser.$("button=Refresh the usage limits").waitForEnabled({ timeout: 30_000 });
  // Each window shows the share remaining until the user asks for the share used; the choice is stored.
  await waitForText(browser, "ul[aria-label='Usage limits per provider']", "70 % remaining");
  expect(await usage.getText()).toContain("25 % remaining");
  await browser.$("label=The share used").$("input").click();
  await waitForText(browser, "ul[aria-label='Usage limits per provider']", "30 % used");
  expect(await usage.getText()).toContain("75 % used");
  const stored = await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  expect(stored.preferences.usageLimits.displayMode).toBe("used");
  await browser.$("label=The share remaining").$("input").click();
  await waitForText(browser, "ul[aria-label='Usage limits per provider']", "70 % remaining");

  await browser.$("button=Check the 1 providers").click();
  const diagnostics = await browser.$("ul[aria-label='Provider diagnostics']");
  await diagnostics.waitForDisplayed({ timeout: 30_000 });
  expect(await diagnostics.getText()).toContain("Loopback Ollama");
  expect(await diagnostics.getText()).toContain("qwen3:8b");

  // The panel samples again while it is shown.
  const sampled = await browser.$("p*=Sampled");
  await sampled.waitForDisplayed({ timeout: 30_000 });
  expect(await browser.$("dd*=% CPU").isDisplayed()).toBe(true);
  const first = await sampled.getText();
  await browser.waitUntil(async () => (await sampled.getText()) !== first, { timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("feedback goes to the loopback endpoint; its refusal is shown as the command gives it", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Settings]").click();
  await browser.$("button=Integrations").click();
  const form = await browser.$("form[aria-label='Send feedback']");
  await form.waitForDisplayed();
  await form.$("label*=Subject").$("input").setValue("Crash on start");
  await form.$("label*=Message").$("textarea").setValue("It crashes when the window opens.");
  await form.$("button[type=submit]").click();
  // The endpoint was reached; the application trusts only the system's
  // authorities, so the unsigned certificate ends the post.
  await form.$("p=Quillmarrow could not reach the feedback service.").waitForDisplayed({ timeout: 60_000 });
  expect(feedbackSeen.handshakes).toBeGreaterThan(0);
  expect(feedbackSeen.requests).toBe(0);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("voice: the runtime's status, its pinned setup and the shortcut's refusal", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=Settings]").click();
  await browser.$("button=Voice").click();
  await browser.$("span=Not installed").waitForDisplayed({ timeout: 60_000 });
  expect(await browser.$("code=QUILLMARROW_VOICE_UV_INSTALLER_SHA256").isDisplayed()).toBe(true);
  await browser.$("button=Install the voice components").click();
  await browser.$("p=Voice setup needs its pinned download checks: set QUILLMARROW_VOICE_UV_INSTALLER_SHA256.").waitForDisplayed({ timeout: 30_000 });

  const record = await browser.$("button=Record a shortcut");
  await record.click();
  await browser.keys(["Control", "Shift", "d"]);
  await browser.$("span=Control + Shift + D").waitForDisplayed();
  await browser.$("button=Use this shortcut").click();
  await browser.$("p=Open dictation first.").waitForDisplayed({ timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});
