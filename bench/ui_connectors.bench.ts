// The connectors, routines and GitHub pages in a real browser (MiniBrowser
// under WebKitWebDriver) against the real executable, with 100 plugins, 100
// skills and 1,000 routines stored: how soon after navigation each page is
// usable, that is the first page of its list (the lists are paged) or its
// account status is on screen and a frame has been drawn. Prints figures;
// asserts no time.
//
//   scripts/ui-bench.sh ui_connectors     (builds nothing: run ./scripts/build.sh quillmarrow first)
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { test } from "vitest";
import { PAGE_SIZE } from "../ui/src/base/paging";
import { makeWorkspace, openWindow, removeHome, startApp, startBrowser, type Browser } from "../ui/tests/e2e/harness";
import { median } from "./ui/figures";

const ROUNDS = Number(process.env.QUILLMARROW_BENCH_ROUNDS ?? 5);

// Clicks `button` in the page and answers the milliseconds until at least
// `count` elements match `ready` at a frame, and one frame more (the list drawn).
async function timeTo(browser: Browser, button: string, ready: string, count = 1): Promise<number> {
  return (await browser.executeAsync(
    (buttonSelector: string, readySelector: string, least: number, done: (ms: number) => void) => {
      const holds = () => document.querySelectorAll(readySelector).length >= least;
      const start = performance.now();
      (document.querySelector(buttonSelector) as HTMLElement).click();
      const check = () => {
        if (holds()) requestAnimationFrame(() => done(performance.now() - start));
        else requestAnimationFrame(check);
      };
      requestAnimationFrame(check);
    },
    button,
    ready,
    count,
  )) as number;
}

test("the connectors, routines and GitHub pages", async () => {
  // No `gh` on the path: the account status is the program's absence, answered at once.
  const app = await startApp({ env: { PATH: "/usr/bin:/bin" } });
  const session = await startBrowser();
  const { browser } = session;
  const scratch = mkdtempSync(join(tmpdir(), "qm-bench-connectors-"));
  try {
    const workspace = await makeWorkspace(app, scratch, "routines");
    for (let i = 0; i < 100; i++) {
      await app.invoke("phase_twelve_save_plugin", {
        request: {
          pluginId: `docs-${i}`,
          name: `Docs ${i}`,
          description: "",
          transport: "http",
          // Loopback, a port nothing listens on: nothing leaves the machine.
          configuration: { url: `http://127.0.0.1:9/mcp/${i}`, authMode: "bearer" },
          credential: `bench-token-${i}`,
          connected: true,
          enabled: true,
          toolPolicy: "ask",
        },
      });
      await app.invoke("phase_twelve_save_skill", {
        request: { slug: `skill-${i}`, name: `Skill ${i}`, description: "", skillMarkdown: `# Skill ${i}\nDo step ${i}.` },
      });
    }
    for (let i = 0; i < 1000; i++) {
      await app.invoke("phase_twelve_save_routine", {
        request: {
          name: `Routine ${i}`,
          prompt: "Check the build",
          workspaceId: workspace.id,
          agent: "codex",
          executionMode: "terminal",
          scheduleKind: "daily",
          scheduleValue: `${String(i % 24).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}`,
          timezone: "Europe/Berlin",
          permissionMode: "review",
          overlapPolicy: "skip",
          catchupPolicy: "coalesce",
          // Disabled: none fires while the pages are measured.
          enabled: false,
          skillIds: [],
          pluginIds: [],
        },
      });
    }
    const stored = (await app.invoke("phase_twelve_snapshot", {})) as { plugins: unknown[]; skills: unknown[]; routines: unknown[] };
    console.log(`stored: ${stored.plugins.length} plugins, ${stored.skills.length} skills, ${stored.routines.length} routines`);

    const figures: Record<string, number[]> = { connectors: [], skills: [], routines: [], github: [] };
    for (let round = 0; round < ROUNDS; round++) {
      await openWindow(browser, app);
      figures.connectors!.push(
        await timeTo(
          browser,
          "nav[aria-label=Pages] button[aria-label=Connectors]",
          "ul[aria-label='Plugin connections'] > li",
          PAGE_SIZE,
        ),
      );
      figures.skills!.push(
        await timeTo(browser, "#connectors-tab-skills", "table[aria-label=Skills] tbody tr", PAGE_SIZE),
      );
      figures.routines!.push(
        await timeTo(browser, "#connectors-tab-routines", "ul[aria-label=Routines] > li", PAGE_SIZE),
      );
      figures.github!.push(
        await timeTo(
          browser,
          "nav[aria-label=Pages] button[aria-label=GitHub]",
          "main[aria-label=GitHub] [role=status], main[aria-label=GitHub] [role=alert]",
        ),
      );
    }
    for (const [page, values] of Object.entries(figures))
      console.log(
        `${page}: usable after ${median(values).toFixed(0)} ms (median of ${ROUNDS}; all: ${values.map((v) => v.toFixed(0)).join(", ")}) (goal: at most 200 ms)`,
      );
  } finally {
    await session.stop();
    await app.stop();
    removeHome(scratch);
  }
}, 900_000);
