// Two pages on one workspace with a real language server (clangd): each has
// the same file open, each types its own fault without saving, and each
// lists the error of its own text, on its own line, and not the other's.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, test } from "vitest";
import { openByName, repositoryWith, workspaceOf } from "./editor_helpers";
import { type App, type Browser, type BrowserSession, openWindow, removeHome, startApp, startBrowser } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-editor-pages-"));
const SOURCE = "int main() {\n  int value = 1;\n  return value;\n}\n";
const main = ".editor[data-path='main.cpp']";

let app: App | undefined;
const sessions: BrowserSession[] = [];

beforeAll(async () => {
  app = await startApp();
  const folder = repositoryWith(scratch, "pages", { "compile_flags.txt": "-std=c++17\n", "main.cpp": SOURCE });
  await workspaceOf(app, folder, "pages");
  sessions.push(await startBrowser(), await startBrowser());
});

afterAll(async () => {
  for (const session of sessions) await session.stop();
  await app?.stop();
  if (app) removeHome(app.home);
  removeHome(scratch);
});

async function openMain(browser: Browser) {
  await openWindow(browser, app!);
  await browser.$(".workspace-name*=pages work").click();
  await openByName(browser, "main", "main.cpp");
  await browser.$(main).$("[aria-label='Editor status']").$("span*=clangd: ready").waitForDisplayed({ timeout: 60_000 });
  await browser.$(main).$("button*=Problems").click();
}

/** Types ` + name` before the `;` of the line that starts with `line` (a name without doubled letters: WebKit's typing may drop the second). */
async function typeFault(browser: Browser, line: string, name: string) {
  await browser.$(main).$(`.cm-line*=${line}`).click();
  await browser.keys(["End", "ArrowLeft"]);
  await browser.keys(` + ${name}`);
  await browser.keys("Escape");
}

const problems = (browser: Browser) =>
  browser.execute((m: string) => [...document.querySelectorAll(`${m} ul[aria-label=Problems] li`)].map((item) => item.textContent ?? ""), main);

/** Waits until the page lists an error naming `name` on the 1-based `line`, and none naming `other`. */
async function listsOnly(browser: Browser, name: string, line: number, other: string) {
  let listed: string[] = [];
  await browser
    .waitUntil(
      async () => {
        listed = await problems(browser);
        return listed.some((item) => item.includes(name) && item.includes(`${line}:`)) && !listed.some((item) => item.includes(other));
      },
      { timeout: 120_000, interval: 250 },
    )
    .catch(() => {
      throw new Error(`the page does not list only ${name}: ${JSON.stringify(listed)}`);
    });
}

test("each of two pages lists the diagnostics of its own unsaved text", async () => {
  const [first, second] = sessions.map((session) => session.browser) as [Browser, Browser];
  await openMain(first);
  await openMain(second);

  await typeFault(first, "int value", "nowhere_a");
  await listsOnly(first, "nowhere_a", 2, "nowhere_b");
  await second.$(main).$("li=No problems reported.").waitForDisplayed({ timeout: 60_000 });

  await typeFault(second, "return value", "nowhere_b");
  await listsOnly(second, "nowhere_b", 3, "nowhere_a");
  await listsOnly(first, "nowhere_a", 2, "nowhere_b");
});
