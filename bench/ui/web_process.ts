// The memory of a browser session's web processes, as the window benchmarks read it.
import { readdirSync, readFileSync } from "node:fs";
import type { BrowserSession } from "../../ui/tests/e2e/harness";

// The resident memory of the web processes of `session`'s browser (the
// descendants of its driver only: the browsers of other sessions, still open
// in this file, and of the machine are not counted), in MiB; or of that only
// the anonymous memory (what the engine allocated for pages, scripts and
// caches, without its code and the files it maps), which tells what the
// page costs from what any page costs.
export function webProcessMiB(session: BrowserSession, part: "resident" | "anonymous" = "resident"): number {
  const children = new Map<number, number[]>();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const parent = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      children.set(parent, [...(children.get(parent) ?? []), Number(entry)]);
    } catch {
      // Ended meanwhile.
    }
  }
  let kib = 0;
  const visit = (pid: number) => {
    for (const child of children.get(pid) ?? []) {
      try {
        if (readFileSync(`/proc/${child}/comm`, "utf8").trim() === "WebKitWebProces") {
          const read =
            part === "resident"
              ? /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child}/status`, "utf8"))
              : /^Anonymous:\s+(\d+)/m.exec(readFileSync(`/proc/${child}/smaps_rollup`, "utf8"));
          kib += Number(read?.[1] ?? 0);
        }
      } catch {
        // Ended meanwhile.
      }
      visit(child);
    }
  };
  if (session.driverPid !== undefined) visit(session.driverPid);
  return kib / 1024;
}

// The same once it has stopped falling: the engine collects a left page's
// garbage and hands the freed memory back to the system over seconds after
// the page goes idle, so the figure at once still counts what no page holds.
// Settled is when no new low has come for 20 s (read for at most a minute).
export async function settledWebProcessMiB(session: BrowserSession, part: "resident" | "anonymous" = "resident"): Promise<number> {
  let low = webProcessMiB(session, part);
  let lowAt = performance.now();
  const until = lowAt + 60_000;
  while (performance.now() - lowAt < 20_000 && performance.now() < until) {
    await new Promise((done) => setTimeout(done, 500));
    const now = webProcessMiB(session, part);
    if (now < low - 0.5) {
      low = now;
      lowAt = performance.now();
    }
  }
  return low;
}
