// A user keeps a workspace's repository from the Git panel: sees a change,
// is told why a commit with nothing staged is refused, stages, reads the
// diff, commits to a clean status, and brings a checkpoint back.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { focusGoesTo, makeWorkspace, openWindow, pressByKeyboard, removeHome, seriousAccessibilityViolations, startApp, startJourney } from "./harness";

const scratch = mkdtempSync(join(tmpdir(), "qm-git-"));
let folder = "";

const git = (...args: string[]) =>
  execFileSync("git", ["-C", folder, ...args], {
    encoding: "utf8",
    env: { ...process.env, GIT_AUTHOR_NAME: "T", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "T", GIT_COMMITTER_EMAIL: "t@example.com" },
  });

const journey = startJourney({
  options: () => {
    // Commits from the window use the identity of git's own configuration.
    const home = mkdtempSync(join(tmpdir(), "qm-e2e-"));
    writeFileSync(join(home, ".gitconfig"), "[user]\n\tname = Tester\n\temail = tester@example.com\n");
    return { home };
  },
  scratch,
});

beforeAll(async () => {
  folder = (await makeWorkspace(journey.app, scratch, "alpha")).path;
});

const panel = "aside[aria-label=Git]";
const inPanel = (selector: string) => journey.session.browser.$(panel).$(selector);

test("stage, commit to a clean status, a refused commit, the diff and a checkpoint", async () => {
  const { browser } = journey.session;
  writeFileSync(join(folder, "README.md"), "hello\nchanged\n");
  await openWindow(browser, journey.app);
  await browser.$("button=Git").click();
  const stageButton = await browser.$(`${panel} button[aria-label='Stage README.md']`);
  await stageButton.waitForDisplayed({ timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Nothing is staged: the commit is refused with the command's own words.
  let refusal = "";
  try {
    await journey.app.invoke("phase_five_commit_workspace_git", {
      request: { workspaceId: (await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).workspaces[0]!.id, message: "probe" },
    });
  } catch (error) {
    refusal = JSON.parse(String((error as Error).message).replace(/^[^{]*/, "")).message;
  }
  expect(refusal).not.toBe("");
  await browser.$(`${panel} textarea[aria-label='Commit message']`).setValue("Say more");
  // From the keyboard: the button is disabled while it works, and the refusal has the focus.
  await pressByKeyboard(browser, `${panel} form[aria-label=Commit] button[type=submit]`);
  const alert = await browser.$(`${panel} form[aria-label=Commit] [role=alert]`);
  await alert.waitForDisplayed({ timeout: 30_000 });
  await focusGoesTo(browser, `${panel} form[aria-label=Commit] [role=alert]`);
  expect(await alert.getText()).toContain(refusal);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Stage, and read the diff side by side.
  await stageButton.click();
  await browser.$(`${panel} button[aria-label='Unstage README.md']`).waitForDisplayed({ timeout: 30_000 });
  expect(git("diff", "--cached", "--name-only").trim()).toBe("README.md");
  await browser.$(panel).$("[aria-label='Staged files']").$("button=README.md").click();
  const dialog = await browser.$("[role=dialog][aria-label='Changes of README.md']");
  await dialog.waitForDisplayed({ timeout: 30_000 });
  await browser.$("[role=dialog] .cm-mergeView").waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await browser.$("[role=dialog] .cm-mergeView").getText()).includes("changed"));
  // Each side starts at the file's line 1, numbered as git numbers it (@@ -1 +1,2 @@).
  const shownSides = await browser.execute(() =>
    [...document.querySelectorAll("[role=dialog] .cm-mergeView .cm-editor")].map((editor) => ({
      first: editor.querySelector(".cm-line")?.textContent,
      numbers: [...editor.querySelectorAll<HTMLElement>(".cm-lineNumbers .cm-gutterElement")]
        .filter((element) => element.style.visibility !== "hidden")
        .map((element) => element.textContent),
    })),
  );
  expect(shownSides).toEqual([
    { first: "hello", numbers: ["1"] },
    { first: "hello", numbers: ["1", "2"] },
  ]);
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await browser.keys("Escape");
  await dialog.waitForDisplayed({ reverse: true });

  // Commit: the status is clean, and the emptied message box has the focus for the next one.
  await pressByKeyboard(browser, `${panel} form[aria-label=Commit] button[type=submit]`);
  await inPanel("p=Nothing to commit, the working tree is clean.").waitForDisplayed({ timeout: 30_000 });
  await focusGoesTo(browser, `${panel} textarea[aria-label='Commit message']`);
  expect(await browser.$(`${panel} form[aria-label=Commit] [role=alert]`).isExisting()).toBe(false);
  expect(git("status", "--porcelain").trim()).toBe("");
  expect(git("log", "-1", "--format=%s").trim()).toBe("Say more");

  // A checkpoint, a change, and the checkpoint back as a branch with the file as it was.
  await browser.$(`${panel} input[aria-label='Checkpoint label']`).setValue("before edit");
  await inPanel("button=Make checkpoint").click();
  const restore = await browser.$(`${panel} button[aria-label='Restore checkpoint before edit']`);
  await restore.waitForDisplayed({ timeout: 30_000 });
  writeFileSync(join(folder, "README.md"), "overwritten\n");
  await browser.$(`${panel} button[aria-label='Preview checkpoint before edit']`).click();
  const preview = await browser.$(`${panel} [role=region][aria-label*='before edit']`);
  await preview.waitForDisplayed({ timeout: 30_000 });
  expect(await preview.getText()).toMatch(/README\.md\s+modified/);
  await restore.click();
  await browser.$("[role=alertdialog]").waitForDisplayed();
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await browser.$("[role=alertdialog]").$("button=Restore as a new branch").click();
  await browser.$(".toast*=Checkpoint restored").waitForDisplayed({ timeout: 30_000 });
  const branch = git("branch", "--list", "quillmarrow/restore/*", "--format=%(refname:short)").trim();
  expect(branch).toMatch(/^quillmarrow\/restore\/before-edit-/);
  expect(git("show", `${branch}:README.md`)).toBe("hello\nchanged\n");
  expect(readFileSync(join(folder, "README.md"), "utf8")).toBe("overwritten\n");

  // F6 moves the keyboard from the terminal to the panel and back.
  const focusIn = () =>
    browser.execute(() =>
      document.activeElement?.closest("aside[aria-label=Git]") ? "panel" : document.activeElement?.closest(".xterm") ? "terminal" : "elsewhere",
    );
  await browser.$(".xterm").click();
  await browser.waitUntil(async () => (await focusIn()) === "terminal");
  await browser.keys("F6");
  await browser.waitUntil(async () => (await focusIn()) === "panel");
  await browser.keys("F6");
  await browser.waitUntil(async () => (await focusIn()) === "terminal");
});

test("a folder without git is initialised from the panel", async () => {
  const { browser } = journey.session;
  const plain = join(scratch, "plain");
  mkdirSync(plain);
  const created = await journey.app.invoke<DesktopSnapshot>("phase_five_create_project", {
    request: { name: "plain", path: plain, initializeGit: false, kind: "folder" },
  });
  const project = created.projects.find((candidate) => candidate.name === "plain")!;
  const withWorkspace = await journey.app.invoke<DesktopSnapshot>("phase_five_create_project_workspace", {
    request: { projectId: project.id, name: "main", terminals: ["bash"], startWorkspace: false },
  });
  const workspace = withWorkspace.workspaces.find((candidate) => candidate.projectId === project.id)!;
  expect(workspace.isGitRepository).toBe(false);
  writeFileSync(join(workspace.path, "notes.txt"), "n\n");
  // The window is already open: a reload reads the new snapshot.
  await browser.refresh();
  await openWindow(browser, journey.app);
  await browser.$(`.workspace-name*=${workspace.name}`).click();
  if (!(await browser.$(panel).isExisting())) await browser.$("button=Git").click();
  const init = await inPanel("button=Initialise git");
  await init.waitForDisplayed({ timeout: 30_000 });
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  await init.click();
  await browser.$(`${panel} button[aria-label='Stage notes.txt']`).waitForDisplayed({ timeout: 30_000 });
  expect(execFileSync("git", ["-C", workspace.path, "branch", "--show-current"], { encoding: "utf8" }).trim()).toBe("main");
});

test("a commit that git refuses for want of an author says so and how to set one", async () => {
  const { browser } = journey.session;
  // This git has no author identity and may not guess one.
  const home = mkdtempSync(join(tmpdir(), "qm-e2e-"));
  writeFileSync(join(home, ".gitconfig"), "[user]\n\tuseConfigOnly = true\n");
  const anonymous = await startApp({ home, env: { GIT_CONFIG_NOSYSTEM: "1" } });
  try {
    const workspace = await makeWorkspace(anonymous, scratch, "nameless");
    writeFileSync(join(workspace.path, "README.md"), "hello\nagain\n");
    await anonymous.invoke("phase_five_stage_workspace_git_files", { request: { workspaceId: workspace.id, paths: ["README.md"] } });
    await openWindow(browser, anonymous);
    await browser.$(".workspace-name*=work").click();
    if (!(await browser.$(panel).isExisting())) await browser.$("button=Git").click();
    await browser.$(`${panel} button[aria-label='Unstage README.md']`).waitForDisplayed({ timeout: 30_000 });
    await browser.$(`${panel} textarea[aria-label='Commit message']`).setValue("Who am I");
    await inPanel("button=Commit staged changes").click();
    const alert = await browser.$(`${panel} form[aria-label=Commit] [role=alert]`);
    await alert.waitForDisplayed({ timeout: 30_000 });
    // The command's own sentence stays; beside it, the usual cause and its remedy.
    expect(await alert.getText()).toContain("The Git operation could not be completed.");
    expect(await alert.getText()).toContain("no author name and e-mail");
    expect(await alert.getText()).toContain('git config --global user.name "Your Name"');
    expect(await seriousAccessibilityViolations(browser)).toEqual([]);
  } finally {
    await anonymous.stop();
    removeHome(home);
  }
});
