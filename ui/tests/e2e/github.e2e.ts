// GitHub: the sign-in shows the device code that GitHub's program prints,
// with a copy button, and the account once it finished; a pull request is
// opened and listed; a project is created from the catalogue and configured;
// a repository is cloned into a new workspace. GitHub cannot
// be reached from tests: the recording fake `gh` of the C++ tests answers.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, expect, test } from "vitest";
import {
  makeWorkspace,
  openWindow,
  removeHome,
  seriousAccessibilityViolations,
  startApp,
  startBrowser,
  waitForText,
  type App,
  type BrowserSession,
} from "./harness";
import type { DesktopSnapshot } from "../../src/document/api";

const FIXTURES = resolve(import.meta.dirname, "../../../tests/fixtures");

let app: App;
let session: BrowserSession;
let scratch: string;
let gh: string;

beforeAll(async () => {
  scratch = mkdtempSync(join(tmpdir(), "qm-github-"));
  const bin = join(scratch, "bin");
  gh = join(scratch, "gh");
  mkdirSync(bin);
  mkdirSync(gh);
  symlinkSync(join(FIXTURES, "teams/fake-gh"), join(bin, "gh"));
  writeFileSync(join(gh, "login-output"), "! First copy your one-time code: QWER-7890\n");
  writeFileSync(join(gh, "pulls.json"), "[]");
  writeFileSync(join(gh, "projects.json"), "[]");
  writeFileSync(join(gh, "views.json"), JSON.stringify({ data: { node: { views: { nodes: [{ id: "V1", layout: "TABLE_LAYOUT", name: "View 1" }] } } } }));
  app = await startApp({
    env: { PATH: `${bin}:/usr/local/bin:/usr/bin:/bin`, FAKE_GH_DIR: gh, GIT_CONFIG_GLOBAL: "/dev/null" },
  });
  session = await startBrowser();
  await makeWorkspace(app, scratch, "shop");
});

afterAll(async () => {
  await session?.stop();
  await app?.stop();
  if (scratch) removeHome(scratch);
});

const calls = () =>
  readFileSync(join(gh, "calls.jsonl"), "utf8")
    .trim()
    .split("\n")
    .map((line) => JSON.parse(line) as string[]);

test("the device sign-in shows its code, then the account", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=GitHub]").click();
  const signIn = await browser.$("button=Sign in to GitHub");
  await signIn.waitForEnabled({ timeout: 30_000 });
  expect(await browser.$("span=Not signed in").isDisplayed()).toBe(true);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  await signIn.click();
  const device = await browser.$("[role=group][aria-label='Device code']");
  await device.waitForDisplayed({ timeout: 30_000 });
  expect(await device.$("code").getText()).toBe("QWER-7890");
  expect(await device.$("button=Copy the code").isDisplayed()).toBe(true);
  expect(calls().some((args) => args[0] === "auth" && args[1] === "login")).toBe(true);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // The program finishes the sign-in; the page follows the status.
  writeFileSync(join(gh, "user.json"), JSON.stringify({ login: "dev-user", id: 4217 }));
  writeFileSync(join(gh, "login-finish"), "");
  await browser.$("span=Signed in as dev-user").waitForDisplayed({ timeout: 30_000 });
  // The code goes once the program has ended, which the next status tells.
  await browser.waitUntil(async () => !(await device.isExisting()), { timeout: 30_000 });
});

test("a pull request is opened and listed; a project is created and configured; a repository is cloned", async () => {
  const { browser } = session;
  await openWindow(browser, app);
  await browser.$("button[aria-label=GitHub]").click();
  await browser.$("button=List pull requests").click();
  await browser.$("p=No open pull request.").waitForDisplayed({ timeout: 30_000 });

  const form = await browser.$("form[aria-label='Open a pull request']");
  await form.$("label*=Title").$("input").setValue("Add the coupon field");
  await form.$("label*=Draft").$("input").click();
  await form.$("button[type=submit]").click();
  const table = await browser.$("table[aria-label='Pull requests']");
  await table.waitForDisplayed({ timeout: 30_000 });
  expect(await table.getText()).toContain("Add the coupon field");
  expect(await table.getText()).toContain("OPEN (draft)");
  const created = calls().find((args) => args[0] === "pr" && args[1] === "create")!;
  expect(created).toContain("--draft");
  expect(created[created.indexOf("--title") + 1]).toBe("Add the coupon field");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  await browser.$("button=Browse the projects").click();
  await browser.$("li=No project for this owner.").waitForDisplayed({ timeout: 30_000 });
  await browser.$("label*=New project title").$("input").setValue("Checkout board");
  await browser.$("button=Create the project").click();
  const projects = await browser.$("ul[aria-label='GitHub projects']");
  await browser.waitUntil(async () => (await projects.getText()).includes("Checkout board") || (await browser.$("main p.error").isExisting()), {
    timeout: 30_000,
  });
  expect((await browser.$("main p.error").isExisting()) ? await browser.$("main p.error").getText() : "").toBe("");
  expect(await projects.getText()).toContain("Checkout board");
  await projects.$("button=Configure as a board").click();
  await browser.$("strong=Checkout board was configured as a board").waitForDisplayed({ timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // A clone becomes a new workspace.
  const remote = join(gh, "remotes/acme/storefront.git");
  execFileSync("git", ["clone", "--quiet", "--bare", join(scratch, "shop"), remote]);
  const clone = await browser.$("form*=Into the new folder");
  await clone.$("label*=Repository").$("input").setValue("acme/storefront");
  await clone.$("label*=Into the new folder").$("input").setValue(join(scratch, "storefront"));
  await clone.$("label*=Workspace name").$("input").setValue("storefront");
  await clone.$("button=Clone").click();
  const cloned = async () =>
    (await app.invoke<{ workspaces: { name: string }[] }>("phase_five_snapshot", { request: {} })).workspaces.some(
      (workspace) => workspace.name === "storefront",
    );
  const refusal = () => browser.$("section[aria-labelledby=gh-clone] p.error");
  await browser.waitUntil(async () => (await cloned()) || (await refusal().isExisting()), { timeout: 60_000 });
  expect((await refusal().isExisting()) ? await refusal().getText() : "").toBe("");
  expect(calls().some((args) => args[0] === "repo" && args[1] === "clone" && args[2] === "acme/storefront")).toBe(true);

  // An empty repository is cloned with a first, empty commit, so that it takes tasks and worktrees.
  execFileSync("git", ["init", "--quiet", "--bare", join(gh, "remotes/acme/empty.git")]);
  await clone.$("label*=Repository").$("input").setValue("acme/empty");
  await clone.$("label*=Into the new folder").$("input").setValue(join(scratch, "empty"));
  await clone.$("label*=Workspace name").$("input").setValue("empty");
  await clone.$("label*=Make a first, empty commit").$("input").click();
  await clone.$("button=Clone").click();
  const emptyClone = async () =>
    (await app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).workspaces.find((workspace) => workspace.name === "empty");
  await browser.waitUntil(async () => (await emptyClone()) !== undefined || (await refusal().isExisting()), { timeout: 60_000 });
  expect((await refusal().isExisting()) ? await refusal().getText() : "").toBe("");
  expect((await emptyClone())?.headCommit).toMatch(/^[0-9a-f]{12}$/);

  // A workspace whose repository has no commit has nothing to push: the create form says so before it is tried.
  const unborn = join(scratch, "unborn");
  mkdirSync(unborn);
  execFileSync("git", ["init", "--quiet", "-b", "main", unborn]);
  await app.invoke("phase_five_create_workspace", { request: { name: "unborn", path: unborn, terminals: ["bash"], initializeGit: false } });
  await browser.$("section[aria-labelledby=gh-workspace]").$("label*=Workspace").$("select").selectByVisibleText("unborn");
  await waitForText(browser, "section[aria-labelledby=gh-workspace] [role=note]", "has no commit yet, so there is nothing to push");

  // A refusal shows the command's own sentence.
  await browser.$("label*=Remote name").$("input").setValue("bad name");
  await browser.$("label=Repository").$("input").setValue("acme/shop");
  await browser.$("button=Connect").click();
  await browser.$("p=The integration operation could not be completed.").waitForDisplayed({ timeout: 30_000 });
});
