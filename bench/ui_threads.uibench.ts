// The thread view under load, in the real window against the real
// executable: (1) input latency while a turn streams about 200 updates a
// second (a stand-in agent, bench/thread-stream-codex), (2) frame times while
// a conversation of 2,000 messages scrolls. Figures are printed; the
// targets are input latency under 50 ms and no frame over 50 ms.
import { chmodSync, mkdirSync, mkdtempSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import type { App, BrowserSession } from "../ui/tests/e2e/harness";
import { makeRepository, openWindow, startApp, startBrowser, storeThreadMessages } from "../ui/tests/e2e/harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-ui-bench-"));
let app: App;
let session: BrowserSession;

beforeAll(async () => {
  const bin = join(scratch, "bin");
  mkdirSync(bin);
  const stream = resolve(import.meta.dirname, "thread-stream-codex");
  chmodSync(stream, 0o755);
  symlinkSync(stream, join(bin, "codex"));
  app = await startApp({
    env: { PATH: `${bin}:${process.env.PATH}`, STREAM_RATE: "200", STREAM_SECONDS: "12", GIT_CONFIG_GLOBAL: "/dev/null" },
  });
  session = await startBrowser();
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
});

function summary(name: string, values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!.toFixed(1);
  return `${name}: n=${sorted.length} median=${at(0.5)} ms p95=${at(0.95)} ms max=${sorted[sorted.length - 1]!.toFixed(1)} ms`;
}

/** Input into the composer every 40 ms, 60 times: the time from each input to the next frame, and the frame intervals. */
async function inputProbe() {
  return (await session.browser.executeAsync((done: (value: unknown) => void) => {
    const area = document.querySelector<HTMLTextAreaElement>("textarea[aria-label='Message to the agent']")!;
    const latencies: number[] = [];
    const frames: number[] = [];
    let last = performance.now();
    let running = true;
    const frame = (time: number) => {
      frames.push(time - last);
      last = time;
      if (running) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    const started = performance.now();
    let count = 0;
    const next = () => {
      const intended = performance.now() + 40;
      setTimeout(() => {
        area.value = `typing ${count}`;
        area.dispatchEvent(new Event("input", { bubbles: true }));
        requestAnimationFrame(() => {
          latencies.push(performance.now() - intended);
          if (++count < 60) next();
          else {
            running = false;
            done({ latencies, frames: frames.slice(1), seconds: (performance.now() - started) / 1000 });
          }
        });
      }, 40);
    };
    next();
  })) as { latencies: number[]; frames: number[]; seconds: number };
}

test("thread view: input latency while streaming, frames while scrolling 2,000 messages", async () => {
  const repository = makeRepository(scratch, "bench");
  const project = await app.invoke<{ projects: { id: string }[] }>("phase_five_create_project", {
    request: { name: "bench", path: repository, initializeGit: false },
  });
  await app.invoke("phase_five_create_project_workspace", {
    request: { projectId: project.projects[0]!.id, name: "bench", terminals: ["bash"] },
  });
  const { browser } = session;
  await browser.setWindowSize(1280, 900);
  await browser.setTimeout({ script: 240_000 });
  await openWindow(browser, app);
  await browser.$(".workspace-name*=bench").click();
  await browser.$("main[aria-label=Workspace] [role=tab]").waitForDisplayed();

  // (1) A streaming turn.
  await browser.keys(["Control", "Shift", "n"]);
  const composer = await browser.$("textarea[aria-label='Message to the agent']");
  await composer.waitForDisplayed({ timeout: 30_000 });
  const idle = await inputProbe();
  console.log(summary("input to next frame, idle", idle.latencies));
  console.log(summary("frame interval, idle", idle.frames));
  await composer.setValue("stream please");
  await browser.$("button=Send").click();
  await browser.waitUntil(async () => (await browser.$$("details.tool").length) > 20, { timeout: 30_000 });
  const probe = await inputProbe();
  console.log(summary("input to next frame while streaming", probe.latencies));
  console.log(summary("frame interval while streaming", probe.frames));
  await browser.waitUntil(async () => (await browser.$(".thread .status").getText()).includes("idle"), { timeout: 60_000 });

  // (2) A conversation of 2,000 messages, written into the store, then scrolled.
  const threads = await app.invoke<{ id: string; tabId: string; workspaceId: string }[]>("phase_eleven_list_workspace_threads", {
    request: await (async () => {
      const snapshot = await app.invoke<{ workspaces: { id: string; name: string; tabs: { id: string; type: string }[] }[] }>("phase_five_snapshot", { request: {} });
      const workspace = snapshot.workspaces.find((candidate) => candidate.name === "bench")!;
      return { workspaceId: workspace.id, tabId: workspace.tabs.find((tab) => tab.type === "terminal")!.id };
    })(),
  });
  const page = await app.invoke<{ thread: { id: string; title: string } }>("phase_eleven_create_workspace_thread", {
    request: { agent: "codex", workspaceId: threads[0]!.workspaceId, tabId: threads[0]!.tabId, title: "Long talk" },
  });
  const id = page.thread.id;
  const streamed = threads.find((thread) => thread.id !== id) as unknown as { lastEventSequence: number };
  console.log(`streamed: ${streamed.lastEventSequence} events over the 12 s turn; the probe ran ${probe.seconds.toFixed(1)} s of it`);
  storeThreadMessages(
    app,
    id,
    2000,
    "'Question ' || i || ': how does the parser handle nested lists?'",
    "'Answer ' || i || ': it **recurses** into each `list`:' || char(10) || char(10) || '- keeps a stack' || char(10) || '- pops on close' || char(10) || char(10) || '```ts' || char(10) || 'parse(items)' || char(10) || '```'",
  );
  await browser.$("summary=Threads").click();
  await browser.$("button*=Long talk").click();
  // The conversation's entries loaded (the page holds only those near the viewport).
  const loaded = async () => Number(await browser.$("[role=log]").getAttribute("data-entries"));
  await browser.waitUntil(async () => (await loaded()) >= 150, { timeout: 30_000 });
  // Older pages are fetched until the first message is loaded.
  while (await browser.$("button=Load older messages").isExisting()) {
    const before = await loaded();
    await browser.execute(() => [...document.querySelectorAll("button")].find((button) => button.textContent?.trim() === "Load older messages")?.click());
    await browser.waitUntil(async () => (await loaded()) > before, { timeout: 30_000 }).catch(async (error) => {
      await browser.saveScreenshot("/tmp/qm-bench-older.png");
      throw error;
    });
  }
  const shown = await loaded();
  const inPage = await browser.$$("article.message").length;
  const scroll = (await browser.executeAsync((done: (value: unknown) => void) => {
    const log = document.querySelector<HTMLElement>("[role=log]")!;
    log.scrollTop = log.scrollHeight;
    const frames: number[] = [];
    let last = performance.now();
    const step = (time: number) => {
      frames.push(time - last);
      last = time;
      if (log.scrollTop <= 0) return done({ frames: frames.slice(1), height: log.scrollHeight });
      log.scrollTop = Math.max(0, log.scrollTop - 300);
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
  })) as { frames: number[]; height: number };
  console.log(`conversation: ${shown} messages (${inPage} in the page at the bottom), ${scroll.height} px tall`);
  console.log(summary("frame interval while scrolling", scroll.frames));
  expect(shown).toBe(2000);
});
