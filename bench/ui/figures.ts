// What the window benchmarks measure alike: order statistics of their
// samples, and the time from each key typed to the next frame.
import { readdirSync, readFileSync } from "node:fs";
import { cpus, loadavg } from "node:os";
import type { Browser } from "../../ui/tests/e2e/harness";

/** The machine's load average of the last minute, as a figure is told beside it: "load 3.2 on 8 cores". */
export const load = () => `load ${loadavg()[0]!.toFixed(1)} on ${cpus().length} cores`;

// The processes that make a frame, by their kernel names (15 characters at most).
const FRAME_MAKERS = new Set(["quillmarrow", "MiniBrowser", "WebKitWebProces", "Xvfb", "WebKitNetworkPr"]);
// The processes whose main thread takes the keys and the page's updates.
const KEY_TAKERS = new Set(["quillmarrow", "MiniBrowser", "WebKitWebProces"]);
interface Ticks {
  name: string;
  ticks: number;
  // The main thread's nanoseconds on a processor and waiting for one (the kernel's schedstat).
  mainRan: number;
  mainWaited: number;
}
function frameMakerTicks(): Map<string, Ticks> {
  const ticks = new Map<string, Ticks>();
  for (const pid of readdirSync("/proc")) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      let name = stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      if (!FRAME_MAKERS.has(name)) continue;
      // The back end that serves MiniBrowser's page has no window of its own.
      if (name === "quillmarrow" && readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("--headless")) name = "quillmarrow --headless";
      const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const [ran, waited] = readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ").map(Number);
      ticks.set(pid, { name, ticks: Number(fields[11]) + Number(fields[12]), mainRan: ran ?? 0, mainWaited: waited ?? 0 });
    } catch {
      // Gone between the listing and the read.
    }
  }
  return ticks;
}

/**
 * Starts counting the processor time of the processes that make a frame
 * (the application, browsers, web processes, the X server); `stop()` tells
 * each name's share of one core over the time between, largest first, and
 * for those that take keys how much of it their main thread ran and how long
 * a second it waited, runnable, for a processor: "WebKitWebProces 61%,
 * quillmarrow 40%, Xvfb 9%; main threads: quillmarrow ran 20%, waited 150
 * ms/s". The kernel counts in hundredths of a second.
 */
export function frameMakersCpu(): { stop(): string } {
  const before = frameMakerTicks();
  const started = performance.now();
  return {
    stop() {
      const seconds = (performance.now() - started) / 1000;
      const byName = new Map<string, number>();
      const mains = new Map<string, { ran: number; waited: number }>();
      for (const [pid, now] of frameMakerTicks()) {
        const then = before.get(pid);
        const used = now.ticks - (then?.ticks ?? 0);
        byName.set(now.name, (byName.get(now.name) ?? 0) + used);
        if (!KEY_TAKERS.has(now.name)) continue;
        const main = mains.get(now.name) ?? { ran: 0, waited: 0 };
        main.ran += now.mainRan - (then?.mainRan ?? 0);
        main.waited += now.mainWaited - (then?.mainWaited ?? 0);
        mains.set(now.name, main);
      }
      const shares = [...byName]
        .filter(([, ticks]) => ticks > 0)
        .sort((a, b) => b[1] - a[1])
        .map(([name, ticks]) => `${name} ${Math.round((ticks / 100 / seconds) * 100)}%`)
        .join(", ");
      const waits = [...mains]
        .filter(([, main]) => main.ran > 0)
        .map(([name, main]) => `${name} ran ${Math.round((main.ran / 1e9 / seconds) * 100)}%, waited ${Math.round(main.waited / 1e6 / seconds)} ms/s`)
        .join(", ");
      return `${shares}; main threads: ${waits}`;
    },
  };
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)] ?? NaN;
}

export function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))] ?? NaN;
}

/** Where a key's time to the next frame went: until its handler ran, from there to the frame's callback, and from that to the task after it. */
export type KeyParts = [toHandler: number, toFrame: number, afterFrame: number];

/**
 * Adds a field of the benchmark's own to the page (#bench-input): each key
 * typed into it records the milliseconds from the key to the next frame.
 * `latencies()` reads them, `parts()` the same keys' KeyParts.
 */
export async function watchKeys(browser: Browser): Promise<{ latencies(): Promise<number[]>; parts(): Promise<KeyParts[]> }> {
  await browser.execute(() => {
    const w = window as unknown as { __keyLatencies: number[]; __keyParts: KeyParts[] };
    w.__keyLatencies = [];
    w.__keyParts = [];
    const input = document.createElement("input");
    input.id = "bench-input";
    input.setAttribute("aria-label", "bench");
    document.body.append(input);
    input.addEventListener("keydown", (event) => {
      const start = event.timeStamp;
      const handled = performance.now();
      requestAnimationFrame(() => {
        const frame = performance.now();
        setTimeout(() => {
          const end = performance.now();
          w.__keyParts.push([handled - start, frame - handled, end - frame]);
          w.__keyLatencies.push(end - start);
        }, 0);
      });
    });
  });
  return {
    latencies: () => browser.execute(() => (window as unknown as { __keyLatencies: number[] }).__keyLatencies),
    parts: () => browser.execute(() => (window as unknown as { __keyParts: KeyParts[] }).__keyParts),
  };
}
