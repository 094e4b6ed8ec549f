// A new user creates a project and workspaces from the window, renames and
// reorders them, and removes them, without any other tool.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { makeRepository, openWindow, seriousAccessibilityViolations, startJourney, structureViolations } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-projects-"));

const journey = startJourney();

const snapshot = () => journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });

test("create, rename, reorder and remove projects and workspaces", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  const empty = await browser.$("aside .empty");
  await empty.waitForDisplayed();
  expect(await empty.getText()).toMatch(/No projects yet/);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  // The first screen a new user meets has its one h1 and headings in order.
  expect(await structureViolations(browser)).toEqual([]);
  // At idle, with no terminal shown, the page opens one out of sight once,
  // so that the first one a workspace shows opens sooner, and keeps nothing of it.
  await browser.waitUntil(() => browser.execute(() => performance.getEntriesByName("qm:xterm-warmed").length > 0), {
    timeout: 60_000,
    timeoutMsg: "the page never opened its terminal out of sight",
  });
  expect(await browser.execute(() => document.querySelectorAll(".xterm, [inert][aria-hidden=true]").length)).toBe(0);

  // A project from a folder, typed as a browser has no folder dialog.
  const repository = makeRepository(scratch, "alpha");
  await browser.$("button=Add project").click();
  await browser.$("form[aria-label='Add a project'] input.mono").setValue(repository);
  expect(await browser.$("form[aria-label='Add a project'] input[maxlength='80']").getValue()).toBe("alpha");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await browser.$("form[aria-label='Add a project'] button[type=submit]").click();
  await browser.$(".project-name=alpha").waitForDisplayed();

  // A name the back end would refuse for the workspace's folder is refused in the page, with its rule.
  await browser.$("button[aria-label='New workspace in alpha']").click();
  const nameField = await browser.$("form[aria-label='New workspace'] input");
  for (const [name, rule] of [
    ["<b>x</b>", 'A workspace name cannot contain < > /; none of < > : " / \\ | ? * may appear in it.'],
    ['say "hi"', 'A workspace name cannot contain "; none of < > : " / \\ | ? * may appear in it.'],
  ]) {
    await nameField.setValue(name!);
    await browser.$("form[aria-label='New workspace'] button[type=submit]").click();
    expect(await browser.$("#new-workspace-name-problem").getText()).toBe(rule);
  }
  expect((await snapshot()).workspaces).toEqual([]);
  const focusedRow = () => browser.execute(() => (document.activeElement as HTMLElement | null)?.dataset.rowId ?? document.activeElement?.tagName ?? "");
  const focusedLabel = () => browser.execute(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName ?? "");
  // The form left, the focus goes back to the button that opened it.
  await browser.$("form[aria-label='New workspace']").$("button=Cancel").click();
  await browser.waitUntil(async () => (await focusedLabel()) === "New workspace in alpha", { timeoutMsg: "the focus did not go back to New workspace" });

  // Two workspaces, each with the focus on its row once created.
  for (const name of ["first", "second"]) {
    await browser.$("button[aria-label='New workspace in alpha']").click();
    await browser.$("form[aria-label='New workspace'] input").setValue(name);
    await browser.$("form[aria-label='New workspace'] button[type=submit]").click();
    await browser.$(`.workspace-name*=${name}`).waitForDisplayed();
    const created = await browser.$(`.workspace-name*=${name}`).getAttribute("data-row-id");
    await browser.waitUntil(async () => (await focusedRow()) === created, { timeoutMsg: `the focus did not go to the row of ${name}` });
  }
  // The new workspace is in front.
  await browser.waitUntil(async () => (await browser.$("main[aria-label=Workspace] h1").getText()) === "second");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Rename.
  await browser.$(".workspace-name*=second").moveTo();
  await browser.$("button[aria-label='Rename workspace second']").click();
  const editor = await browser.$("input[aria-label='New name of workspace second']");
  await editor.setValue("renamed");
  await browser.keys("Enter");
  await browser.$(".workspace-name*=renamed").waitForDisplayed();
  // The editor is gone with the save: the focus is on the renamed row, not the page.
  const rowId = (name: string) => browser.$(`.workspace-name*=${name}`).getAttribute("data-row-id");
  const renamedId = await rowId("renamed");
  await browser.waitUntil(async () => (await focusedRow()) === renamedId, { timeoutMsg: "the focus did not go to the renamed row" });

  // An empty name is not saved, and the page says so.
  await browser.$(".project-name=alpha").moveTo();
  await browser.$("button[aria-label='Rename project alpha']").click();
  const projectName = await browser.$("input[aria-label='New name of project alpha']");
  // Emptied by the keys, as a user does (the editor opens with its name selected).
  await projectName.waitForDisplayed();
  await browser.keys(["Control", "a"]);
  await browser.keys("Backspace");
  await browser.waitUntil(async () => (await projectName.getValue()) === "");
  await browser.keys("Enter");
  await browser.$("p=Give the project a name: an empty name is not saved.").waitForDisplayed();
  await browser.keys("Escape");
  expect((await snapshot()).workspaces.map((w) => w.name)).toContain("renamed");

  // Reorder with the keyboard: Alt+Up moves "renamed" above "first".
  const names = async () => (await snapshot()).workspaces.map((w) => w.name);
  expect(await names()).toEqual(["first", "renamed"]);
  await browser.$(".workspace-name*=renamed").click();
  await browser.keys(["Alt", "ArrowUp"]);
  await browser.waitUntil(async () => (await names()).join() === "renamed,first");
  // The sidebar follows the snapshot's change event, a moment after the command's answer.
  const shown = async () => (await browser.$$(".workspace-name .label").map((label) => label.getProperty("textContent"))).join();
  await browser.waitUntil(async () => (await shown()) === "renamed,first", {
    timeoutMsg: "the sidebar did not show the new order",
  });

  // Remove a workspace, then the project. The confirmation says what stays, and it does stay.
  const first = (await snapshot()).workspaces.find((workspace) => workspace.name === "first")!;
  expect(first.branch).toBeTruthy();
  await browser.$(".workspace-name*=first").moveTo();
  await browser.$("button[aria-label='Remove workspace first']").click();
  expect(await browser.$(".confirm").getText()).toContain(
    `Remove workspace first? Its terminals stop and their saved text is deleted. Its folder and its branch ${first.branch} stay on disk.`,
  );
  await browser.$(".confirm button.danger").click();
  await browser.waitUntil(async () => (await names()).join() === "renamed");
  expect(existsSync(join(first.path, "README.md"))).toBe(true);
  expect(execFileSync("git", ["-C", repository, "branch", "--list", first.branch!], { encoding: "utf8" })).toContain(first.branch);
  // The removed row's neighbour takes the focus.
  await browser.waitUntil(async () => (await focusedRow()) === renamedId, { timeoutMsg: "the focus did not go to the neighbouring row" });

  await browser.$(".project-name=alpha").moveTo();
  await browser.$("button[aria-label='Remove project alpha']").click();
  await browser.$(".confirm button.danger").click();
  await browser.$("aside .empty").waitForDisplayed();
  expect((await snapshot()).projects).toEqual([]);
});

test("a failing command shows its own error text", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button=Add project").click();
  await browser.$("form[aria-label='Add a project'] input.mono").setValue(join(scratch, "no-such-folder"));
  await browser.$("form[aria-label='Add a project'] input[maxlength='80']").setValue("missing");
  await browser.$("form[aria-label='Add a project'] button[type=submit]").click();
  const toast = await browser.$(".toast.error");
  await toast.waitForDisplayed();
  const text = await toast.getText();
  expect(text).toContain("The project could not be created");
  // The back end's own sentence, not a generic one.
  let expected = "";
  try {
    await journey.app.invoke("phase_five_create_project", {
      request: { name: "missing", path: join(scratch, "no-such-folder"), initializeGit: false },
    });
  } catch (error) {
    expected = JSON.parse(String((error as Error).message).replace(/^[^{]*/, "")).message;
  }
  expect(expected).not.toBe("");
  expect(text).toContain(expected);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("a folder opens as a workspace of its own", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  const folder = makeRepository(scratch, "loose");
  await browser.$("button=Open folder").click();
  await browser.$("form[aria-label='Open a folder as a workspace'] input.mono").setValue(folder);
  await browser.$("form[aria-label='Open a folder as a workspace'] button[type=submit]").click();
  await browser.$(".workspace-name*=loose").waitForDisplayed();
  const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  const created = snapshot.workspaces.find((workspace) => workspace.name === "loose");
  expect(created?.projectId).toBeUndefined();
  expect(created?.path).toBe(folder);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

test("an empty folder becomes a project with a first commit; without one, the refusal says what to do", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  const addProject = async (name: string, firstCommit: boolean) => {
    const folder = join(scratch, name);
    mkdirSync(folder);
    await browser.$("button=Add project").click();
    const form = await browser.$("form[aria-label='Add a project']");
    await form.$("input.mono").setValue(folder);
    await form.$("label*=Initialise git").$("input").click();
    const choice = await form.$("label*=Make a first, empty commit").$("input");
    expect(await choice.isSelected()).toBe(true);
    if (!firstCommit) await choice.click();
    expect(await seriousAccessibilityViolations(browser)).toEqual([]);
    await form.$("button[type=submit]").click();
    await form.waitForDisplayed({ reverse: true });
    await browser.$(`button[aria-label='New workspace in ${name}']`).click();
    await browser.$("form[aria-label='New workspace'] input").setValue("work");
    await browser.$("form[aria-label='New workspace'] button[type=submit]").click();
    return folder;
  };
  const fresh = await addProject("fresh", true);
  const inProject = async (folder: string) => {
    const now = await snapshot();
    const project = now.projects.find((candidate) => candidate.path === folder);
    return now.workspaces.some((workspace) => project && workspace.projectId === project.id);
  };
  await browser.waitUntil(() => inProject(fresh), { timeout: 30_000 });
  expect(execFileSync("git", ["-C", fresh, "log", "--format=%s"], { encoding: "utf8" })).toBe("Initial commit\n");

  await addProject("bare", false);
  const advice = await browser.$("form[aria-label='New workspace'] [role=alert]");
  await advice.waitForDisplayed({ timeout: 30_000 });
  expect(await advice.getText()).toContain("has no commit yet");
  expect(await advice.getText()).toContain("git commit --allow-empty");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await browser.$("form[aria-label='New workspace']").$("button=Cancel").click();

  // A folder opened on its own gets its first commit the same way.
  const loose = join(scratch, "loose-empty");
  mkdirSync(loose);
  await browser.$("button=Open folder").click();
  const open = await browser.$("form[aria-label='Open a folder as a workspace']");
  await open.$("input.mono").setValue(loose);
  await open.$("label*=Initialise git").$("input").click();
  expect(await open.$("label*=Make a first, empty commit").$("input").isSelected()).toBe(true);
  await open.$("button[type=submit]").click();
  await open.waitForDisplayed({ reverse: true, timeout: 30_000 });
  const opened = (await snapshot()).workspaces.find((workspace) => workspace.path === loose);
  expect(opened?.headCommit).toMatch(/^[0-9a-f]{12}$/);
});

// This application's search path holds no `gh` (nor does the machine's).
test("without gh, GitHub's actions are off and say why instead of failing", async () => {
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button[aria-label=GitHub]").click();
  await browser.$("span=gh is not installed").waitForDisplayed({ timeout: 30_000 });
  const reason = "These actions run GitHub's command-line program gh, which is not installed: install it, then “Check again”.";
  for (const name of ["Clone", "Create and push", "Connect", "List pull requests"]) {
    const button = await browser.$(`button=${name}`);
    expect(await button.isEnabled()).toBe(false);
    const described = await button.getAttribute("aria-describedby");
    expect(await browser.$(`#${described}`).getText()).toBe(reason);
  }
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});
