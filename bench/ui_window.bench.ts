// The main window in a real browser (MiniBrowser under WebKitWebDriver)
// against the real executable: what its first load weighs, how soon the
// sidebar shows 50 projects with 500 workspaces, and the input latency while
// 1,000 events a second arrive. Prints figures; asserts no time.
//
//   scripts/ui-bench.sh     (builds nothing: run ./scripts/build.sh quillmarrow first)
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "vitest";
import { makeRepository, openWindow, startApp, startBrowser } from "../ui/tests/e2e/harness";
import { median, percentile, watchKeys } from "./ui/figures";

const ROUNDS = Number(process.env.QUILLMARROW_BENCH_ROUNDS ?? 5);

test("the main window", async () => {
  const app = await startApp();
  const session = await startBrowser();
  const { browser } = session;
  try {
    // 1. First load: the document and everything it loads at start, uncompressed.
    await openWindow(browser, app);
    const files = (await browser.execute(() => [
      location.origin + location.pathname,
      ...performance.getEntriesByType("resource").map((entry) => entry.name),
    ])) as string[];
    let bytes = 0;
    const origin = new URL(app.url).origin;
    for (const url of new Set(files)) {
      if (!url.startsWith(origin) || url.includes("/ipc/") || url.includes("/events")) continue;
      const response = await fetch(url, { headers: { "Accept-Encoding": "identity" } });
      bytes += (await response.arrayBuffer()).byteLength;
    }
    console.log(`first load: ${(bytes / 1024).toFixed(1)} KiB in ${new Set(files).size} files (goal: at most 600 KB)`);

    // 2. 50 projects with 10 workspaces each, then navigation to a usable sidebar.
    // Git projects: each workspace is a worktree of its own (plain-folder workspaces share their folder).
    const scratch = mkdtempSync(join(tmpdir(), "qm-bench-"));
    for (let p = 0; p < 50; p++) {
      const folder = makeRepository(scratch, `project-${p}`);
      const created = (await app.invoke("phase_five_create_project", {
        request: { name: `project ${p}`, path: folder, initializeGit: false },
      })) as { projects: { id: string; path: string }[] };
      const projectId = created.projects.find((project) => project.path.endsWith(`project-${p}`))!.id;
      for (let w = 0; w < 10; w++) {
        await app.invoke("phase_five_create_project_workspace", {
          request: { projectId, name: `workspace ${p}.${w}`, terminals: ["bash"], startWorkspace: false },
        });
      }
    }
    const shown: number[] = [];
    for (let round = 0; round < ROUNDS; round++) {
      await browser.url(app.url.replace(/#.*/, "") + "?round=" + round);
      await browser.waitUntil(
        async () => (await browser.execute(() => performance.getEntriesByName("quillmarrow:workspaces-shown").length)) > 0,
        { timeout: 60_000 },
      );
      // The snapshot lists at most 100 workspaces, so the sidebar shows those of the 500.
      const rows = await browser.execute(() => document.querySelectorAll(".workspace-name").length);
      if (rows < 100) throw new Error(`the sidebar shows ${rows} workspaces, not the snapshot's 100`);
      shown.push(await browser.execute(() => performance.getEntriesByName("quillmarrow:workspaces-shown")[0]!.startTime));
    }
    console.log(
      `sidebar with 50 projects and 500 workspaces stored (the snapshot's 100 shown) usable after ${median(shown).toFixed(0)} ms (median of ${ROUNDS}; ` +
        `all: ${shown.map((v) => v.toFixed(0)).join(", ")}) (goal: at most 300 ms)`,
    );

    // 3. Input latency while 1,000 events a second arrive over the event socket.
    const keys = await watchKeys(browser);
    let sending = true;
    let sent = 0;
    const sender = (async () => {
      const started = Date.now();
      while (sending) {
        const due = Math.floor(((Date.now() - started) / 1000) * 1000);
        const batch: Promise<unknown>[] = [];
        while (sent < due) {
          sent++;
          batch.push(
            app.invoke("plugin:event|emit_to", { target: "main", event: "bench-load", payload: { sequence: sent, text: "x".repeat(200) } }),
          );
        }
        await Promise.all(batch);
        await new Promise((done) => setTimeout(done, 5));
      }
    })();
    const input = await browser.$("#bench-input");
    await input.click();
    const started = Date.now();
    for (let i = 0; i < 200; i++) await browser.keys("a");
    const seconds = (Date.now() - started) / 1000;
    sending = false;
    await sender;
    const latencies = await keys.latencies();
    console.log(
      `input latency with ${(sent / seconds).toFixed(0)} events/s: median ${median(latencies).toFixed(1)} ms, ` +
        `p95 ${percentile(latencies, 95).toFixed(1)} ms, max ${Math.max(...latencies).toFixed(1)} ms over ${latencies.length} keys (goal: under 50 ms)`,
    );
  } finally {
    await session.stop();
    await app.stop();
  }
}, 900_000);
