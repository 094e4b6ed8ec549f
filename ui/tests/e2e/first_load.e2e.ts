// A user opens the window on a workspace whose tab is a terminal: the page
// fetches only what that first screen shows. What the browser really loaded
// (the document, and every script and style sheet it fetched until the
// terminal is drawn, no view of the screen is still loading and the page was
// idle after it) stays within the first-load budget, and none of the large
// libraries of other screens (the editor's CodeMirror, markdown-it, the QR
// code libraries, axe-core) is among it. WebGL is on, as a user's preferences
// have it: its add-on comes after the first screen.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import { makeWorkspace, openWindow, startJourney } from "./harness";

/** Bytes of script and style, with the document, that the first screen may load. */
const FIRST_LOAD_BUDGET = 600_000;
/** Chunks of the libraries that the first screen must not load, by the names the build gives them. */
const LATER_LIBRARIES = /^(codemirror|lezer|markdown-it|qrcode|jsqr|axe-core)-/;

const scratch = mkdtempSync(join(tmpdir(), "qm-first-load-"));

const journey = startJourney({ options: () => ({ webgl: true }), scratch });

beforeAll(async () => {
  await makeWorkspace(journey.app, scratch, "alpha");
});

interface Loaded {
  url: string;
  bytes: number;
}

test("the first screen of a workspace with a terminal loads its own code and stays within the budget", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  // The screen is complete: the terminal is drawn, and every view on it has been fetched.
  await browser.$(".xterm-rows").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await browser.$$("[aria-busy=true]").length) === 0, {
    timeout: 30_000,
    timeoutMsg: "a view of the first screen was still loading",
  });
  // The page was idle after the terminal was drawn; what it fetches from then on is not the first screen's.
  await browser.waitUntil(() => browser.execute(() => performance.getEntriesByName("quillmarrow:first-terminal-idle").length > 0), {
    timeout: 30_000,
    timeoutMsg: "the page was never idle after its first terminal was drawn",
  });
  // The terminal does use WebGL's add-on, fetched after that.
  await browser.waitUntil(
    () => browser.execute(() => performance.getEntriesByType("resource").some((entry) => /\/xterm-addon-webgl-[^/]*\.js$/.test(entry.name))),
    { timeout: 30_000, timeoutMsg: "the WebGL add-on was never fetched" },
  );

  // Each script and style sheet the page fetched, sized by fetching it again:
  // the asset server sends bodies as they are, so this is what went over the wire.
  const answer = await browser.executeAsync((done: (result: string) => void) => {
    const idle = performance.getEntriesByName("quillmarrow:first-terminal-idle")[0]!.startTime;
    const urls = [
      location.origin + location.pathname,
      ...performance
        .getEntriesByType("resource")
        .filter((entry) => entry.startTime <= idle)
        .map((entry) => entry.name)
        .filter((name) => name.startsWith(location.origin) && /\.(js|css)$/.test(new URL(name).pathname)),
    ];
    Promise.all([...new Set(urls)].map(async (url) => ({ url, bytes: (await (await fetch(url)).arrayBuffer()).byteLength }))).then(
      (files) => done(JSON.stringify(files)),
      (error: unknown) => done(`failed: ${String(error)}`),
    );
  });
  if (answer.startsWith("failed: ")) throw new Error(`the loaded files could not be read again: ${answer}`);
  const loaded = JSON.parse(answer) as Loaded[];

  const names = loaded.map((file) => new URL(file.url).pathname.replace(/^\/assets\//, ""));
  const total = loaded.reduce((sum, file) => sum + file.bytes, 0);
  const report = loaded.map((file) => `${file.bytes}\t${file.url}`).join("\n");
  // The measure is real: the terminal's own library is among what was loaded.
  expect(
    names.some((name) => name.startsWith("xterm-")),
    report,
  ).toBe(true);
  expect(
    names.filter((name) => LATER_LIBRARIES.test(name)),
    report,
  ).toEqual([]);
  expect(
    names.filter((name) => name.startsWith("xterm-addon-webgl-")),
    report,
  ).toEqual([]);
  expect(total, `the first screen loaded ${total} bytes:\n${report}`).toBeLessThanOrEqual(FIRST_LOAD_BUDGET);
});
