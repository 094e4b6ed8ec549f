// A browser tab's native view follows its pane: while the pane moves and
// resizes on every frame for two seconds, how soon after each change the
// bounds call carrying it leaves the page (in frames of the page's own
// rate), how many calls go out for how many changes, and how many calls a
// second of layout work that leaves the pane where it is sends (none is the
// goal: identical bounds are not sent again). The calls are counted at the
// page's side of the bridge; the back end applies each as the view command
// does.
// Run (needs the built executable and a display):
//   cd ui && QUILLMARROW_EXECUTABLE=../build/src/app/quillmarrow \
//     ../tests/support/with_display.sh node node_modules/vitest/vitest.mjs run --config vitest.bench.config.ts ui_browser_bounds
// The figures are printed; nothing here passes or fails on a time.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { makeWorkspace, openWindow, removeHome, startApp, startBrowser, type App, type BrowserSession } from "../ui/tests/e2e/harness";

const FRAMES = Number(process.env.QUILLMARROW_BENCH_FRAMES ?? 120);

let app: App;
let session: BrowserSession;
const scratch = mkdtempSync(join(tmpdir(), "qm-ui-bench-"));

beforeAll(async () => {
  app = await startApp();
  session = await startBrowser();
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
  removeHome(app.home);
  removeHome(scratch);
});

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

interface Recorded {
  changes: { t: number; box: Box }[];
  calls: { t: number; box: Box & { visible: boolean } }[];
  frame: number;
  stillCalls: number;
}

const percentile = (values: number[], p: number) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))]! : NaN;
};

test("a browser view follows its pane", async () => {
  const { browser } = session;
  const workspace = await makeWorkspace(app, scratch, "bounds");
  await app.invoke("phase_five_activate_workspace", { request: { workspaceId: workspace.id } });
  await openWindow(browser, app);
  await browser.$("button=New browser tab").click();
  await browser.waitUntil(
    async () =>
      ((await browser.execute(() => document.querySelector("[data-browser-view] p.status")?.textContent ?? "")) as string)
        .trim()
        .startsWith("Load"),
    { timeout: 90_000 },
  );

  const recorded = (await browser.executeAsync((frames: number, done: (value: unknown) => void) => {
    const calls: Recorded["calls"] = [];
    const record = (url: unknown, body: unknown) => {
      if (String(url).includes("phase_nine_set_browser_view_bounds") && typeof body === "string")
        calls.push({ t: performance.now(), box: (JSON.parse(body) as { request: { bounds: Recorded["calls"][0]["box"] } }).request.bounds });
    };
    // Calls leave through the reply worker when it runs, else through the page's fetch.
    const original = window.fetch.bind(window);
    window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
      record(input, init?.body);
      return original(input, init);
    };
    const originalPost = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (this: Worker, message: unknown, ...rest: unknown[]) {
      if (message && typeof message === "object") record((message as { url?: unknown }).url, (message as { body?: unknown }).body);
      return (originalPost as (...args: unknown[]) => void).call(this, message, ...rest);
    } as typeof Worker.prototype.postMessage;
    const root = document.documentElement;
    const surface = () => document.querySelector("[data-browser-view] .surface")!.getBoundingClientRect();
    const changes: Recorded["changes"] = [];
    const frameTimes: number[] = [];
    let i = 0;
    const move = (now: number) => {
      frameTimes.push(now);
      if (i < frames) {
        // The pane moves right and narrows, then back: a new box every frame.
        root.style.paddingLeft = `${(i % 40) * 3}px`;
        root.style.paddingTop = `${(i % 25) * 2}px`;
        const box = surface();
        changes.push({ t: performance.now(), box: { x: box.left, y: box.top, width: box.width, height: box.height } });
        i++;
        requestAnimationFrame(move);
        return;
      }
      // Then a second of layout work that leaves the pane where it is.
      let before = 0;
      let stillUntil = 0;
      const still = () => {
        root.style.paddingLeft = root.style.paddingLeft === "" ? "0px" : root.style.paddingLeft;
        window.dispatchEvent(new Event("resize"));
        if (performance.now() < stillUntil) requestAnimationFrame(still);
        else {
          window.fetch = original;
          Worker.prototype.postMessage = originalPost;
          root.style.paddingLeft = "";
          root.style.paddingTop = "";
          const gaps = frameTimes.slice(1).map((t, k) => t - frameTimes[k]!);
          done({ changes, calls: calls.slice(0, before), frame: gaps.sort((a, b) => a - b)[Math.floor(gaps.length / 2)] ?? 16.7, stillCalls: calls.length - before });
        }
      };
      // The last change's call has gone out well before.
      setTimeout(() => {
        before = calls.length;
        stillUntil = performance.now() + 1000;
        requestAnimationFrame(still);
      }, 500);
    };
    requestAnimationFrame(move);
  }, FRAMES)) as Recorded;

  // Each call carries the newest box of some frame: how long after that frame's change it left.
  const same = (a: Box, b: Box) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
  const round = (box: Box): Box => ({
    x: Math.max(0, Math.round(box.x)),
    y: Math.max(0, Math.round(box.y)),
    width: Math.round(box.width),
    height: Math.round(box.height),
  });
  const lags: number[] = [];
  let repeated = 0;
  recorded.calls.forEach((call, index) => {
    if (index > 0 && same(call.box, recorded.calls[index - 1]!.box)) repeated++;
    const source = [...recorded.changes].reverse().find((change) => change.t <= call.t && same(round(change.box), call.box));
    if (source) lags.push(call.t - source.t);
  });
  const last = recorded.changes.at(-1)!;
  const lastCall = recorded.calls.at(-1);
  const frames = (ms: number) => (ms / recorded.frame).toFixed(2);
  console.log(
    [
      `frame: ${recorded.frame.toFixed(1)} ms (the page's own rate)`,
      `pane changes: ${recorded.changes.length}; bounds calls sent: ${recorded.calls.length} (coalesced: at most one a frame, one at a time)`,
      `calls repeating the bounds before them: ${repeated} (goal 0)`,
      `delay from a change to the call carrying it: median ${percentile(lags, 50).toFixed(1)} ms (${frames(percentile(lags, 50))} frames), ` +
        `p95 ${percentile(lags, 95).toFixed(1)} ms (${frames(percentile(lags, 95))} frames), max ${Math.max(...lags).toFixed(1)} ms`,
      `the last call carries the pane's final box: ${lastCall ? same(round(last.box), lastCall.box) : false}`,
      `calls during a second of layout work that leaves the pane in place: ${recorded.stillCalls} (goal 0)`,
    ].join("\n"),
  );
});
