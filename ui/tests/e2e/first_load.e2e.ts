// A user opens the window on a workspace whose tab is a terminal: the page
// fetches only what that first screen shows. The first screen is what the
// page asked for until the terminal was open and the page idle after it (its
// own mark of a complete first screen), each chunk taken with every chunk and
// style sheet it imports statically by the build's manifest, with the
// document: so the figure is the same in whatever order, and however fast,
// the page fetched them. It stays within the first-load budget, and none of
// the large libraries of other screens (the editor's CodeMirror, markdown-it,
// the QR code libraries, axe-core) is among it. WebGL is on, as a user's
// preferences have it: its add-on comes after the first screen.
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import { EXECUTABLE, makeWorkspace, openWindow, startJourney } from "./harness";

/** Bytes of script and style, with the document, that the first screen may load. */
const FIRST_LOAD_BUDGET = 600_000;
/** Chunks of the libraries that the first screen must not load, by the names the build gives them. */
const LATER_LIBRARIES = /^(codemirror|lezer|markdown-it|qrcode|jsqr|axe-core)-/;

/** The build's manifest (scripts/build-ui.sh writes it beside the folder the executable's assets come from). */
const MANIFEST = process.env.QUILLMARROW_UI_MANIFEST ?? join(dirname(EXECUTABLE), "../../ui-dist.manifest.json");

/** A chunk of the build by Vite's manifest: its file, the chunks it imports statically and its style sheets. */
interface Chunk {
  file: string;
  imports?: string[];
  css?: string[];
}
type Manifest = Record<string, Chunk>;

/** The files that loading the chunks `keys` brings, whatever the order: each with the chunks it imports statically, and their style sheets. */
function withStaticImports(manifest: Manifest, keys: string[]): Set<string> {
  const files = new Set<string>();
  const seen = new Set<string>();
  const visit = (key: string) => {
    if (seen.has(key)) return;
    seen.add(key);
    const chunk = manifest[key];
    if (!chunk) throw new Error(`the manifest names a chunk ${key} that it does not hold`);
    files.add(chunk.file);
    for (const sheet of chunk.css ?? []) files.add(sheet);
    for (const imported of chunk.imports ?? []) visit(imported);
  };
  for (const key of keys) visit(key);
  return files;
}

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
  const manifest = JSON.parse(readFileSync(MANIFEST, "utf8")) as Manifest;
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  // The screen is complete: the terminal is open (either renderer draws in
  // its screen), every view on the screen has been fetched, and the page was
  // idle after that. What it fetches from then on is not the first screen's.
  await browser.$("section[data-terminal-id] .xterm-screen").waitForDisplayed({ timeout: 60_000 });
  await browser.waitUntil(async () => (await browser.$$("[aria-busy=true]").length) === 0, {
    timeout: 60_000,
    timeoutMsg: "a view of the first screen was still loading",
  });
  await browser.waitUntil(() => browser.execute(() => performance.getEntriesByName("quillmarrow:first-terminal-idle").length > 0), {
    timeout: 60_000,
    timeoutMsg: "the page was never idle after its first terminal was drawn",
  });
  // The terminal does use WebGL's add-on, fetched after that.
  await browser.waitUntil(
    () => browser.execute(() => performance.getEntriesByType("resource").some((entry) => /\/xterm-addon-webgl-[^/]*\.js$/.test(entry.name))),
    { timeout: 60_000, timeoutMsg: "the WebGL add-on was never fetched" },
  );

  // The document's entry, and the scripts and style sheets the page asked for before its first screen was complete.
  const page = await browser.execute(() => {
    const idle = performance.getEntriesByName("quillmarrow:first-terminal-idle")[0]!.startTime;
    const entry = document.querySelector<HTMLScriptElement>("script[type=module][src]")?.src ?? "";
    const asked = performance
      .getEntriesByType("resource")
      .filter((resource) => resource.startTime <= idle)
      .map((resource) => resource.name)
      .filter((name) => name.startsWith(location.origin) && /\.(js|css)$/.test(new URL(name).pathname))
      .map((name) => new URL(name).pathname.slice(1));
    return { entry: new URL(entry, location.href).pathname.slice(1), asked };
  });
  expect(page.entry, `the manifest ${MANIFEST} is not of the build this executable serves`).toBe(manifest["index.html"]?.file);
  const keyOf = new Map(Object.entries(manifest).map(([key, chunk]) => [chunk.file, key]));
  const firstScreen = withStaticImports(manifest, ["index.html", ...page.asked.flatMap((file) => keyOf.get(file) ?? [])]);
  // A style sheet is no chunk of its own: it comes with the chunk that names it.
  for (const file of page.asked) if (!keyOf.has(file)) firstScreen.add(file);

  // Each file sized by fetching it again: the asset server sends bodies as
  // they are, so this is what goes over the wire.
  const answer = await browser.executeAsync(
    (files: string[], done: (result: string) => void) => {
      const urls = [location.origin + location.pathname, ...files.map((file) => `${location.origin}/${file}`)];
      Promise.all(urls.map(async (url) => ({ url, bytes: (await (await fetch(url)).arrayBuffer()).byteLength }))).then(
        (loaded) => done(JSON.stringify(loaded)),
        (error: unknown) => done(`failed: ${String(error)}`),
      );
    },
    [...firstScreen],
  );
  if (answer.startsWith("failed: ")) throw new Error(`the first screen's files could not be read again: ${answer}`);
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
  expect(total, `the first screen loads ${total} bytes:\n${report}`).toBeLessThanOrEqual(FIRST_LOAD_BUDGET);
});
