// The editor with a real language server (clangd): the outline lists the
// declarations, a hover reads as markdown, a diagnostic shows, completion
// offers a member, go to definition opens the header, and a
// rename shown before it is applied changes both files; after a reload the
// files the server still holds for the page that went away work again.
import { mkdtempSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import { noSeriousViolations, openByName, repositoryWith, workspaceOf } from "./editor_helpers";
import { type Browser, openWindow, pageSettled, ruleViolations, startJourney, structureViolations } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-editor-lsp-"));
let workspacePath = "";

// The header carries a warning of its own: once it is listed, the server has
// parsed and indexed the header, which a rename across files needs.
const HEADER = "struct Point {\n  int x;\n  int y;\n};\n\nint area(const Point& p);\n\ninline int spare() { int idle = 0; return 0; }\n";
const SOURCE = [
  '#include "shapes.hpp"',
  "",
  "int area(const Point& p) { return p.x * p.y; }",
  "",
  "int main() {",
  "  Point p{2, 3};",
  "  int unused = missing;",
  "  return area(p);",
  "}",
  "",
].join("\n");

const journey = startJourney();

beforeAll(async () => {
  const folder = repositoryWith(scratch, "delta", {
    "compile_flags.txt": "-std=c++17\n-Wall\n",
    "shapes.hpp": HEADER,
    "main.cpp": SOURCE,
  });
  ({ path: workspacePath } = await workspaceOf(journey.app, folder, "delta"));
});

/** Puts the cursor at a 1-based line and 0-based column with the keyboard. */
async function cursorAt(browser: Browser, line: number, column: number) {
  await browser.keys(["Control", "Home"]);
  for (let i = 1; i < line; i++) await browser.keys("ArrowDown");
  for (let i = 0; i < column; i++) await browser.keys("ArrowRight");
}

const editorText = (browser: Browser, path: string) =>
  browser.execute((p: string) => document.querySelector(`.editor[data-path='${p}'] .cm-content`)?.textContent ?? "", path);

test("diagnostics, completion, definition and rename with clangd", async () => {
  const { browser } = journey.session;
  // Two editors side by side need room.
  await browser.setWindowSize(1800, 1000).catch(() => {});
  await openWindow(browser, journey.app);
  await browser.$(".workspace-name*=delta work").click();
  await openByName(browser, "main", "main.cpp");
  const main = ".editor[data-path='main.cpp']";
  await browser.$(main).$("[aria-label='Editor status']").$("span*=clangd: ready").waitForDisplayed({ timeout: 60_000 });

  // The outline reads each declaration's kind, then its text.
  await browser.$(main).$("[aria-label=Outline]").$("button=function int area(const Point& p)").waitForDisplayed();

  // A hover is the server's markdown read as such: a heading, a rule and code, none of their marks.
  const areaAt = async () =>
    (await browser.execute((m: string) => {
      const line = [...document.querySelectorAll(`${m} .cm-line`)].find((candidate) => candidate.textContent?.startsWith("int area"));
      const text = line && document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
      for (let node = text?.nextNode(); node; node = text!.nextNode()) {
        const at = node.textContent!.indexOf("area");
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at + 1);
        range.setEnd(node, at + 2);
        const box = range.getBoundingClientRect();
        return { x: Math.round(box.left + box.width / 2), y: Math.round(box.top + box.height / 2) };
      }
      return null;
    }, main)) as { x: number; y: number } | null;
  await browser.waitUntil(async () => (await areaAt()) !== null);
  const hover = browser.$(".cm-tooltip-hover .cm-hover-text");
  await browser.waitUntil(
    async () => {
      const at = (await areaAt())!;
      await browser
        .action("pointer")
        .move({ x: at.x - 3, y: at.y })
        .move({ x: at.x, y: at.y })
        .perform();
      return hover.isExisting();
    },
    { timeout: 60_000, interval: 1_000 },
  );
  // Its heading is bold text, not a heading of the page: the page's order of headings holds.
  expect(await hover.$(".cm-hover-heading strong").isExisting()).toBe(true);
  expect(await hover.$("h3").isExisting()).toBe(false);
  expect((await ruleViolations(browser, ["heading-order"])).flatMap((violation) => violation.nodes)).toEqual([]);
  expect(await hover.getText()).toContain("area");
  expect(await hover.getText()).not.toMatch(/###|```|^---$/m);
  // The tooltip hangs from the body, and is a landmark of its own: no text of the page stands outside every landmark.
  expect((await ruleViolations(browser, ["region"])).flatMap((violation) => violation.nodes)).toEqual([]);

  // The undeclared name is reported, underlined and listed.
  await browser.$(main).$("button*=Problems").click();
  await browser.$(main).$("li*=missing").waitForDisplayed({ timeout: 60_000 });
  await browser.$(`${main} .cm-lintRange-error`).waitForDisplayed();
  await noSeriousViolations(browser);

  // Completion after "p." offers the members.
  await browser.$(`${main} .cm-content`).click();
  await cursorAt(browser, 6, 16);
  await browser.keys(["Enter"]);
  await browser.keys("p.");
  const option = await browser.$(".cm-tooltip-autocomplete").$("li*=x");
  await option.waitForDisplayed({ timeout: 30_000 });
  await browser.keys("Escape");
  // Undo the typing (one step or several, as the editor grouped it).
  const original = SOURCE.split("\n").join("");
  for (let step = 0; step < 6 && (await editorText(browser, "main.cpp")) !== original; step++) await browser.keys(["Control", "z"]);
  expect(await editorText(browser, "main.cpp")).toBe(original);

  // Go to definition of Point opens the header at its line.
  await cursorAt(browser, 6, 4);
  await browser.keys("F12");
  const header = ".editor[data-path='shapes.hpp']";
  await browser.$(header).$("[aria-label='Editor status']").$("span=Line 1").waitForDisplayed({ timeout: 30_000 });
  await browser.$(header).$("button=Problems (1)").waitForDisplayed({ timeout: 60_000 });

  // Rename area with the header open beside the source: the changes of both files are shown, then applied.
  await browser.$("button=Split right").click();
  await browser.$$("section.pane")[0]!.$("button*=main.cpp").click();
  await browser.$(main).$(".cm-line*=int main").click();
  await cursorAt(browser, 3, 5);
  // The toolbar's Rename gives its box the focus; Escape gives it back to the text.
  await browser.$(main).$("button=Rename").click();
  const name = await browser.$("#rename-input");
  await name.waitForDisplayed();
  const focusedId = () => browser.execute(() => document.activeElement?.id ?? "");
  await browser.waitUntil(async () => (await focusedId()) === "rename-input");
  await browser.keys("Escape");
  await name.waitForDisplayed({ reverse: true });
  await browser.waitUntil(() => browser.execute((m: string) => !!document.querySelector(`${m} .cm-content`)?.contains(document.activeElement), main));
  await browser.keys("F2");
  await name.waitForDisplayed();
  await browser.waitUntil(async () => (await focusedId()) === "rename-input");
  await name.setValue("surface");
  await browser.keys("Enter");
  const preview = await browser.$("[role=dialog][aria-label='Rename area to surface']");
  await preview.waitForDisplayed({ timeout: 30_000 });
  await preview.$("span=shapes.hpp").waitForDisplayed();
  await preview.$("span=main.cpp").waitForDisplayed();
  await noSeriousViolations(browser);
  // Two editors side by side and the preview over them: each landmark is named apart.
  expect(await structureViolations(browser)).toEqual([]);
  expect(readFileSync(join(workspacePath, "shapes.hpp"), "utf8")).toContain("int area(");
  await preview.$("button=Apply the rename").click();
  await browser.waitUntil(() => readFileSync(join(workspacePath, "shapes.hpp"), "utf8").includes("int surface("));
  await browser.waitUntil(async () => (await editorText(browser, "main.cpp")).includes("return surface(p)"));
  // The dialog closes once every file is changed, and gives the keys back to the editor.
  await preview.waitForDisplayed({ reverse: true });
  await browser.waitUntil(() => browser.execute((m: string) => !!document.querySelector(m)?.contains(document.activeElement), main));
  await browser.keys(["Control", "s"]);
  await browser.waitUntil(() => readFileSync(join(workspacePath, "main.cpp"), "utf8").includes("int surface(const Point& p)"));

  // The status bar names the workspace's server and opens the panel of servers.
  const status = await browser.$("footer[aria-label=Status]").$("button*=cpp ready");
  await status.waitForDisplayed();
  await status.click();
  const panel = await browser.$("[role=dialog][aria-label='Language servers']");
  await panel.$("li*=cpp").waitForDisplayed();
  await panel.$("td=clangd").waitForDisplayed();
  await noSeriousViolations(browser);
  await browser.keys("Escape");
  await panel.waitForDisplayed({ reverse: true });
});

test("after a reload the files the server still holds are taken over", async () => {
  const { browser } = journey.session;
  // The page goes away without closing its documents: the server keeps them open.
  await browser.refresh();
  await pageSettled(browser);
  await browser.$(".workspace-name*=delta work").click();
  await openByName(browser, "main", "main.cpp");
  const main = ".editor[data-path='main.cpp']";
  const status = browser.$(main).$("[aria-label='Editor status']");
  await status.$("span*=clangd: ready").waitForDisplayed({ timeout: 60_000 });

  // Go to definition of the `p` on the return line lands on its declaration.
  await browser.$(`${main} .cm-content`).click();
  await cursorAt(browser, 8, 0);
  await browser.keys("End");
  for (let i = 0; i < 3; i++) await browser.keys("ArrowLeft");
  await status.$("span=Line 8").waitForDisplayed();
  await browser.keys("F12");
  await status.$("span=Line 6").waitForDisplayed({ timeout: 30_000 });
  expect(await status.getText()).not.toContain("already open");
});
