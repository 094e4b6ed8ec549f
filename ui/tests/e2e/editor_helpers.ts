// What the editor's journeys share: a repository with files, a workspace of
// it, opening a file by name, and the accessibility check.
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { expect } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import { focusGoesTo, makeRepository, seriousAccessibilityViolations, type App, type Browser } from "./harness";

/** A repository holding `files`, committed, so that a workspace of it has them. */
export function repositoryWith(parent: string, name: string, files: Record<string, string>): string {
  const folder = makeRepository(parent, name);
  for (const [path, text] of Object.entries(files)) {
    mkdirSync(dirname(join(folder, path)), { recursive: true });
    writeFileSync(join(folder, path), text);
  }
  const env = { ...process.env, GIT_AUTHOR_NAME: "T", GIT_AUTHOR_EMAIL: "t@example.com", GIT_COMMITTER_NAME: "T", GIT_COMMITTER_EMAIL: "t@example.com" };
  execFileSync("git", ["add", "."], { cwd: folder, env });
  execFileSync("git", ["commit", "-q", "-m", "files"], { cwd: folder, env });
  return folder;
}

/** A project of `folder` with one workspace; its id and folder. */
export async function workspaceOf(app: App, folder: string, name: string): Promise<{ id: string; path: string }> {
  const created = await app.invoke<DesktopSnapshot>("phase_five_create_project", {
    request: { name, path: folder, initializeGit: false },
  });
  const snapshot = await app.invoke<DesktopSnapshot>("phase_five_create_project_workspace", {
    request: { projectId: created.projects.at(-1)!.id, name: `${name} work`, terminals: ["bash"] },
  });
  const workspace = snapshot.workspaces.find((candidate) => candidate.name === `${name} work`)!;
  return { id: workspace.id, path: workspace.path };
}

/** Opens a file with Ctrl+P and waits for its text in the editor, with the caret in it. */
export async function openByName(browser: Browser, name: string, path: string): Promise<void> {
  await browser.keys(["Control", "p"]);
  const input = await browser.$("[role=dialog][aria-label='Open file'] input");
  await input.waitForDisplayed();
  await input.setValue(name);
  await browser.$("[role=dialog][aria-label='Open file']").$(`li*=${path}`).waitForDisplayed();
  await browser.keys("Enter");
  await browser.$(`.editor[data-path='${path}'] .cm-content`).waitForDisplayed();
  await focusGoesTo(browser, `[role=tabpanel] .editor[data-path='${path}'] .cm-content`);
}

export async function noSeriousViolations(browser: Browser): Promise<void> {
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
}
