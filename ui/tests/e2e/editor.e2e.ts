// Editing a workspace's files from the window: open, edit and save; a change
// made outside is announced; unsaved edits survive a restart as a draft;
// content search opens its hit at the line; go to a symbol of the index;
// comment on a line, reply and resolve; typing past the right edge scrolls in
// steps; unsaved edits stay in their tab while the user visits other pages.
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import type { CommentThread } from "../../src/comments/api";
import { noSeriousViolations, openByName, repositoryWith, workspaceOf } from "./editor_helpers";
import { type Browser, openWindow, startApp, startJourney, structureViolations } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-editor-"));
let workspaceId = "";
let workspacePath = "";

const MAIN = ["// Greetings.", "", "export function greet(name: string): string {", '  return "hello " + name;', "}", "", "export const answer = 42;", ""].join(
  "\n",
);

const editorText = (browser: Browser, path: string) =>
  browser.execute((p: string) => document.querySelector(`.editor[data-path='${p}'] .cm-content`)?.textContent ?? "", path);

const journey = startJourney();

beforeAll(async () => {
  const folder = repositoryWith(scratch, "gamma", {
    "src/main.ts": MAIN,
    "docs/notes.txt": "first line\nsecond line\nthe needle is here\nlast line\n",
    "docs/wide.txt": "wide start\nshort\n",
    "docs/kept.txt": "kept start\n",
    "data/blob.bin": "\u0000\u0001binary\u0000",
    "data/huge.txt": "x".repeat(9 * 1024 * 1024),
  });
  ({ id: workspaceId, path: workspacePath } = await workspaceOf(journey.app, folder, "gamma"));
});

test("open a file, edit and save it; a change outside is announced; a draft survives a restart", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$(".workspace-name*=gamma work").click();
  await openByName(browser, "main", "src/main.ts");
  await browser.waitUntil(async () => (await editorText(browser, "src/main.ts")).includes("hello"));
  await noSeriousViolations(browser);
  expect(await structureViolations(browser)).toEqual([]);
  // The workspace is a worktree, whose .git is a file: the picker does not offer it.
  await browser.keys(["Control", "p"]);
  const picker = browser.$("[role=dialog][aria-label='Open file']");
  await picker.$("input").setValue("git");
  await picker.$("p=No file matches.").waitForDisplayed();
  await browser.keys("Escape");
  await picker.waitForDisplayed({ reverse: true });

  // Edit at the end and save with Ctrl+S: the file on disk changes.
  await browser.$(".editor[data-path='src/main.ts'] .cm-content").click();
  await browser.keys(["Control", "End"]);
  await browser.keys("savedEdit");
  await browser.$("span*=unsaved").waitForDisplayed();
  await browser.keys(["Control", "s"]);
  const onDisk = join(workspacePath, "src/main.ts");
  await browser.waitUntil(() => readFileSync(onDisk, "utf8").includes("savedEdit"));
  await browser.waitUntil(async () => !(await browser.$("span*=unsaved").isExisting()));

  // "Save as…" in a browser, which has no save dialog, offers the text as a download.
  const shown = browser.$(".editor[data-path='src/main.ts']");
  await shown.$("button=Save as…").click();
  const download = await shown.$("a=Download main.ts");
  await download.waitForDisplayed();
  const href = (await download.getAttribute("href")) ?? "";
  expect(href.startsWith("data:text/plain")).toBe(true);
  expect(decodeURIComponent(href.slice(href.indexOf(",") + 1))).toBe(readFileSync(onDisk, "utf8"));

  // A change made by another program: the editor had no unsaved edit, so it reloads and says so.
  writeFileSync(onDisk, readFileSync(onDisk, "utf8") + "// from outside\n");
  await browser.$("span*=changed on disk and was reloaded").waitForDisplayed({ timeout: 20_000 });
  await browser.waitUntil(async () => (await editorText(browser, "src/main.ts")).includes("// from outside"));

  // With unsaved edits, an outside change asks first.
  await browser.$(".editor[data-path='src/main.ts'] .cm-content").click();
  await browser.keys(["Control", "Home"]);
  await browser.keys("unsavedDraft ");
  writeFileSync(onDisk, readFileSync(onDisk, "utf8") + "// again\n");
  await browser.$("span*=changed on disk while you were editing").waitForDisplayed({ timeout: 20_000 });
  await noSeriousViolations(browser);
  await browser.$("button=Keep your edits").click();
  // Saving now is refused as stale, with the command's own words, until the user chooses.
  await browser.keys(["Control", "s"]);
  await browser.$("span*=This file changed on disk after it was opened.").waitForDisplayed();
  expect(readFileSync(onDisk, "utf8")).not.toContain("unsavedDraft");

  // The unsaved edit is kept as a draft and offered back after a restart.
  await browser.waitUntil(async () => {
    const draft = await journey.app.invoke<{ content: string } | null>("phase_five_load_editor_draft", {
      request: { workspaceId, relativePath: "src/main.ts" },
    });
    return Boolean(draft?.content.includes("unsavedDraft"));
  });
  await journey.app.stop();
  journey.app = await startApp({ home: journey.app.home });
  await openWindow(browser, journey.app);
  await browser.$(".workspace-name*=gamma work").click();
  await browser.$("span*=were kept as a draft").waitForDisplayed();
  await noSeriousViolations(browser);
  await browser.$("button=Restore the draft").click();
  await browser.waitUntil(async () => (await editorText(browser, "src/main.ts")).includes("unsavedDraft"));
});

test("content search finds a word and opens its line", async () => {
  const { browser } = journey.session;
  await browser.keys(["Control", "Shift", "f"]);
  const input = await browser.$("[role=dialog][aria-label='Search in the workspace'] input");
  await input.waitForDisplayed();
  await input.setValue("needle");
  await browser.keys("Enter");
  const hit = await browser.$("[aria-label='Search results']").$("div*=docs/notes.txt:3");
  await hit.waitForDisplayed();
  await browser.$("p*=the whole workspace was searched").waitForDisplayed();
  await noSeriousViolations(browser);
  await hit.click();
  await browser.$(".editor[data-path='docs/notes.txt'] .cm-content").waitForDisplayed();
  await browser.$(".editor[data-path='docs/notes.txt'] [aria-label='Editor status']").$("span=Line 3").waitForDisplayed();
});

test("go to a symbol of the index", async () => {
  const { browser } = journey.session;
  // A symbol below the first line: the cursor is somewhere else before the jump, so "Line 3" shows only after it.
  await browser.waitUntil(
    async () => {
      const found = await journey.app.invoke<{ symbols: { name: string }[] }>("phase_five_query_workspace_index", {
        request: { workspaceId, query: "greet" },
      });
      return found.symbols.some((symbol) => symbol.name === "greet");
    },
    { timeout: 30_000 },
  );
  const cursorLine = () =>
    browser.execute(() => document.querySelector(".editor[data-path='src/main.ts'] [aria-label='Editor status'] span")?.textContent ?? "");
  expect(await cursorLine()).not.toBe("Line 3");
  await browser.keys(["Control", "k"]);
  await browser.$("input[aria-label='Search actions']").setValue("go to symbol");
  await browser.keys("Enter");
  const input = await browser.$("[role=dialog][aria-label='Go to symbol'] input");
  await input.waitForDisplayed();
  await input.setValue("greet");
  await browser.$("[role=dialog][aria-label='Go to symbol']").$("li*=src/main.ts:3").waitForDisplayed();
  await noSeriousViolations(browser);
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await cursorLine()) === "Line 3");
});

test("comment on a line, reply and resolve", async () => {
  const { browser } = journey.session;
  await openByName(browser, "notes", "docs/notes.txt");
  const editor = ".editor[data-path='docs/notes.txt']";
  await browser.$(editor).$(".cm-line*=second line").click();
  await browser.$(editor).$("button*=Comments").click();
  await browser.$(editor).$("label*=Comment on line 2").waitForDisplayed();
  await browser.$(`${editor} #new-comment`).setValue("Why two lines?");
  // By the keyboard: the button is disabled once the box is emptied, and the box has the focus for the next comment.
  await browser.execute((button) => (button as unknown as HTMLElement).focus(), await browser.$(editor).$("button=Add comment"));
  await browser.keys("Enter");
  const thread = await browser.$(`${editor} article[aria-label='Thread on line 2']`);
  await thread.waitForDisplayed();
  await browser.waitUntil(async () => (await browser.execute(() => document.activeElement?.id)) === "new-comment");
  await browser.$(`${editor} .cm-comment-marker`).waitForDisplayed();
  await noSeriousViolations(browser);

  await thread.$("input").setValue("Because.");
  await thread.$("button=Reply").click();
  await thread.$("span*=Because.").waitForDisplayed();
  await thread.$("button=Resolve").click();
  await thread.$("span*=Resolved").waitForDisplayed();
  const stored = await journey.app.invoke<CommentThread[]>("phase_eleven_list_workspace_file_comments", {
    request: { workspaceId, relativePath: "docs/notes.txt" },
  });
  expect(stored).toHaveLength(1);
  expect(stored[0]!.status).toBe("resolved");
  expect(stored[0]!.messages.map((message) => message.body)).toEqual(["Why two lines?", "Because."]);

  // Lines added above move the thread; the card says what re-anchoring found.
  const onDisk = join(workspacePath, "docs/notes.txt");
  writeFileSync(onDisk, "new top\n" + readFileSync(onDisk, "utf8"));
  await browser.$(`${editor} article[aria-label='Thread on line 3']`).waitForDisplayed({ timeout: 20_000 });
  await browser.$(editor).$("p*=moved from line 2 to line 3").waitForDisplayed();
});

test("binary and too large files get their refusals", async () => {
  const { browser } = journey.session;
  await openByNameOnly(browser, "blob", "data/blob.bin");
  await browser.$(".editor[data-path='data/blob.bin']").$("p*=This is a binary file").waitForDisplayed();
  await openByNameOnly(browser, "huge", "data/huge.txt");
  await browser.$(".editor[data-path='data/huge.txt']").$("p*=This file is too large to open.").waitForDisplayed();
  await noSeriousViolations(browser);
});

test("typing past the right edge keeps the cursor in view and scrolls in steps, not with every key", async () => {
  const { browser } = journey.session;
  await browser.setWindowSize(1280, 900);
  await openByName(browser, "wide", "docs/wide.txt");
  const editor = ".editor[data-path='docs/wide.txt']";
  await browser.$(editor).$(".cm-line*=wide start").click();
  await browser.keys("End");
  // Where the text is scrolled to, once the cursor is drawn inside the visible text (null if it is not).
  const scrolledInView = () =>
    browser.execute((selector: string) => {
      const scroller = document.querySelector(`${selector} .cm-scroller`)!;
      const text = scroller.getBoundingClientRect();
      const gutters = scroller.querySelector(".cm-gutters")!.getBoundingClientRect();
      const cursor = document.querySelector(`${selector} .cm-cursor-primary`)?.getBoundingClientRect();
      const inside = cursor && cursor.left >= gutters.right && cursor.right <= text.left + scroller.clientWidth;
      return inside ? scroller.scrollLeft : null;
    }, editor);
  const positions = new Set<number>();
  for (let key = 0; key < 100; key++) {
    await browser.keys("w");
    let left: number | null = null;
    await browser.waitUntil(async () => (left = await scrolledInView()) !== null, { timeout: 5_000 });
    positions.add(left!);
  }
  expect(positions.size).toBeGreaterThan(1);
  expect(positions.size).toBeLessThan(15);
});

test("unsaved edits stay in their tab while the user visits another page, and Ctrl+S saves them", async () => {
  const { browser } = journey.session;
  await openByName(browser, "kept", "docs/kept.txt");
  const editor = browser.$(".editor[data-path='docs/kept.txt']");
  await editor.$(".cm-line*=kept start").click();
  await browser.keys(["Control", "End"]);
  await browser.keys("MARKER2");
  await editor.$("span=unsaved").waitForDisplayed();

  await browser.$("nav[aria-label=Pages] button[aria-label=History]").click();
  await browser.$("h1=History").waitForDisplayed();
  await browser.$("nav[aria-label=Pages] button[aria-label=Workspaces]").click();
  // The editor is back with the edits in it, still unsaved, and no draft is offered in their place.
  await browser.waitUntil(async () => (await editorText(browser, "docs/kept.txt")).includes("MARKER2"));
  await editor.$("span=unsaved").waitForDisplayed();
  expect(await browser.$("span*=were kept as a draft").isExisting()).toBe(false);

  await editor.$(".cm-line*=MARKER2").click();
  await browser.keys(["Control", "End"]);
  await browser.keys(" and more");
  await browser.keys(["Control", "s"]);
  const onDisk = join(workspacePath, "docs/kept.txt");
  await browser.waitUntil(() => readFileSync(onDisk, "utf8") === "kept start\nMARKER2 and more");
  await browser.waitUntil(async () => !(await editor.$("span=unsaved").isExisting()));
});

/** Opens a file by name without waiting for text: it may be refused. */
async function openByNameOnly(browser: Browser, name: string, path: string) {
  await browser.keys(["Control", "p"]);
  const dialog = await browser.$("[role=dialog][aria-label='Open file']");
  await dialog.$("input").setValue(name);
  await dialog.$(`li*=${path}`).waitForDisplayed();
  await browser.keys("Enter");
  await browser.$(`.editor[data-path='${path}']`).waitForDisplayed();
}
