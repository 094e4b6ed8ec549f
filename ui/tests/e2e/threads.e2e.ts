// A conversation thread with an agent: two turns, one with an approval
// answered inline, the changes reviewed in the diff view, applied and undone,
// then the thread archived; and a long conversation read back from its end.
// The agent is a stand-in for Codex's app server (no model can run here): a
// script that speaks its dialogue and writes one file in the thread's
// worktree when it starts. Claude Code and OpenCode are stand-ins as well:
// the fixture tests/fixtures/thread_runtimes/fake-stream-agent, installed as
// "claude" and "opencode", prints each one's stream JSON for a turn.
import { chmodSync, existsSync, mkdirSync, mkdtempSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import type { ThreadPage, WorkspaceThread } from "../../src/threads/api";
import { openByName, repositoryWith, workspaceOf } from "./editor_helpers";
import {
  makeRepository,
  makeWorkspace,
  focusGoesTo,
  newThreadFromKeyboard,
  openWindow,
  pageSettled,
  pressByKeyboard,
  seriousAccessibilityViolations,
  startJourney,
  storeThreadMessages,
  structureViolations,
  waitForText,
} from "./harness";

const FAKE_CODEX = resolve(import.meta.dirname, "../../../tests/fixtures/thread_runtimes/fake-codex");
const FAKE_CLAUDE = resolve(import.meta.dirname, "../../../tests/fixtures/thread_runtimes/fake-stream-agent");

const scratch = mkdtempSync(join(tmpdir(), "qm-threads-"));

const journey = startJourney({
  options: () => {
    const bin = join(scratch, "bin");
    mkdirSync(bin);
    writeFileSync(join(bin, "codex"), `#!/bin/sh\nprintf 'written by the agent\\n' > agent-notes.txt\nexec python3 '${FAKE_CODEX}' "$@"\n`);
    chmodSync(join(bin, "codex"), 0o755);
    // The fixture speaks as the program it is called by.
    symlinkSync(FAKE_CLAUDE, join(bin, "claude"));
    symlinkSync(FAKE_CLAUDE, join(bin, "opencode"));
    return { env: { PATH: `${bin}:${process.env.PATH}`, GIT_CONFIG_GLOBAL: "/dev/null", GIT_CONFIG_NOSYSTEM: "1" } };
  },
});

const shows = (selector: string, text: string) => waitForText(journey.session.browser, selector, text, 30_000);

/** The one thread of the workspace, as the back end has it. */
async function threadOf(workspaceId: string): Promise<WorkspaceThread> {
  const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  const tab = snapshot.workspaces.find((workspace) => workspace.id === workspaceId)!.tabs.find((candidate) => candidate.type === "terminal")!;
  const [thread] = await journey.app.invoke<WorkspaceThread[]>("phase_eleven_list_workspace_threads", { request: { workspaceId, tabId: tab.id } });
  return thread!;
}

async function noViolations() {
  expect(await seriousAccessibilityViolations(journey.session.browser)).toEqual([]);
}

test("two turns with an approval, a selection asked about, folders, apply, undo, archive", async () => {
  const repository = makeRepository(scratch, "gamma");
  const created = await journey.app.invoke<DesktopSnapshot>("phase_five_create_project", {
    request: { name: "gamma", path: repository, initializeGit: false },
  });
  const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_create_project_workspace", {
    request: { projectId: created.projects[0]!.id, name: "talk", terminals: ["bash"] },
  });
  const workspace = snapshot.workspaces.find((candidate) => candidate.name === "talk")!;

  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$(".workspace-name*=talk").click();
  await browser.$("main[aria-label=Workspace] [role=tab]").waitForDisplayed();

  // New thread from the keyboard: the form opens with the installed agent
  // chosen, and the new thread's tab opens with the empty conversation.
  await newThreadFromKeyboard(browser);
  const composer = await browser.$("textarea[aria-label='Message to the agent']");
  await composer.waitForDisplayed({ timeout: 30_000 });
  await shows("[role=log]", "No messages yet");
  await noViolations();

  const status = () => browser.$(".thread .status").getText();
  const send = async (text: string) => {
    await composer.setValue(text);
    await browser.$("button=Send").click();
  };

  // The first turn asks for an approval; it is answered in the conversation.
  await send("please approve the cleanup");
  const accept = await browser.$("[role=group][aria-label='Approval request']").$("button=Accept");
  await accept.waitForDisplayed({ timeout: 30_000 });
  expect(await browser.$("[role=group][aria-label='Approval request']").getText()).toContain("rm -rf build");
  expect(await status()).toContain("waiting for you");
  await noViolations();
  await accept.click();
  await shows("[role=log]", "decision accept");
  await browser.waitUntil(async () => (await status()).includes("idle"), { timeout: 30_000 });
  expect(await browser.$("[role=group][aria-label='Approval request']").getText()).toContain("Answered: accept");
  // Tool activity is folded until opened.
  const tool = await browser.$("details.tool");
  expect(await tool.getAttribute("open")).toBeNull();
  await browser.$("details.tool summary").click();
  await shows("details.tool pre", "file-a");

  // The second turn.
  await send("and now a **second** turn");
  await browser.waitUntil(async () => (await browser.$$("article[aria-label=You]").length) === 2);
  await browser.waitUntil(async () => (await browser.$$("article[aria-label=Agent]").length) >= 3, { timeout: 30_000 });
  await browser.waitUntil(async () => (await status()).includes("idle"), { timeout: 30_000 });
  // The user's own text is shown as written; the agent's reply is markdown.
  expect(await browser.$$("article[aria-label=You]")[1]!.getText()).toContain("**second**");

  // A selection of a workspace file, asked about: a third turn.
  await browser.$("button=Ask about code").click();
  await browser.$("section[aria-label='Ask about a selection'] input.mono").setValue("README.md");
  await browser.$("section[aria-label='Ask about a selection']").$("button=Open").click();
  const source = await browser.$("#ask-file");
  await source.waitForDisplayed();
  await browser.execute(() => (document.getElementById("ask-file") as HTMLTextAreaElement).setSelectionRange(0, 5));
  await browser.$("section[aria-label='Ask about a selection'] input[placeholder='What does this do?']").setValue("what is this greeting");
  await noViolations();
  await browser.$("button=Ask about this selection").click();
  await shows("[role=log]", "what is this greeting");
  await browser.waitUntil(async () => (await browser.$$("article[aria-label=You]").length) === 3);
  await browser.waitUntil(async () => (await status()).includes("idle"), { timeout: 30_000 });

  // Folders: one saved, the thread moved into it, then the folder removed.
  await browser.$("summary=Folders").click();
  await browser.$("input[aria-label='New folder name']").setValue("Docs");
  await browser.$("button=Add folder").click();
  await shows(".thread label.move select", "Docs");
  await browser.$(".thread label.move select").selectByVisibleText("Docs");
  await browser.waitUntil(async () => (await threadOf(workspace.id)).folderId !== null);
  await noViolations();
  await browser.$("button[aria-label='Remove folder Docs']").click();
  await browser.waitUntil(async () => (await threadOf(workspace.id)).folderId === null);
  await browser.$("summary=Folders").click();

  // The changes: the file the agent wrote, its diff, apply and undo.
  await shows("ul[aria-label='Changed files']", "agent-notes.txt");
  await browser.$("ul[aria-label='Changed files'] button.file").click();
  await browser.$(".cm-mergeView").waitForDisplayed({ timeout: 30_000 });
  expect(await browser.$(".cm-mergeView").getText()).toContain("written by the agent");
  await noViolations();
  expect(await structureViolations(browser)).toEqual([]);

  // The Git panel, open beside the thread, follows the apply and the undo without a Refresh.
  await browser.$("button=Git").click();
  const gitPanel = browser.$("aside[aria-label=Git]");
  await gitPanel.$("section[aria-label=Checkpoints]").waitForDisplayed({ timeout: 30_000 });
  // From here on, every change of the Changes section is watched: its summary
  // and its Apply button must never disagree (an "applied" thread with Apply
  // offered, or no changed file with Apply offered).
  await browser.execute(() => {
    const page = window as unknown as { qmChangesDisagree?: string[] };
    page.qmChangesDisagree = [];
    const check = () => {
      const section = document.querySelector("section[aria-label='Changes of the thread']");
      const summary = section?.querySelector("p.muted")?.textContent?.replace(/\s+/g, " ").trim() ?? "";
      const apply = [...(section?.querySelectorAll("button") ?? [])].find((button) => button.textContent === "Apply to the workspace");
      if (apply && !apply.disabled && (summary.includes("applied") || summary.startsWith("0 files"))) page.qmChangesDisagree!.push(summary);
    };
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
  });
  const changes = "section[aria-label='Changes of the thread']";
  const summary = () => browser.$(`${changes} p.muted`).getText();
  // From the keyboard: the button it used is disabled, and the focus goes to what it said.
  const outcome = `${changes} .actions + p[role=status]`;
  await pressByKeyboard(browser, "button=Apply to the workspace");
  await shows(changes, "Apply: applied");
  await focusGoesTo(browser, outcome);
  await browser.waitUntil(async () => (await summary()).startsWith("0 files") && (await summary()).endsWith("· applied"), {
    timeout: 30_000,
    timeoutMsg: "the summary did not say that the changes stand applied",
  });
  expect(await browser.$("button=Apply to the workspace").isEnabled()).toBe(false);
  expect(existsSync(join(workspace.path, "agent-notes.txt"))).toBe(true);
  await gitPanel.$("section[aria-label=Checkpoints]").$("span*=After applying thread").waitForDisplayed({ timeout: 10_000 });
  await gitPanel.$("button[aria-label='Stage agent-notes.txt']").waitForDisplayed({ timeout: 10_000 });
  await browser.waitUntil(async () => browser.$("button=Undo the apply").isEnabled(), { timeout: 30_000 });
  await pressByKeyboard(browser, "button=Undo the apply");
  await shows(changes, "Undo: undone");
  await focusGoesTo(browser, outcome);
  expect(existsSync(join(workspace.path, "agent-notes.txt"))).toBe(false);
  // Undone, the changes are offered again, and the summary no longer says "applied".
  await browser.waitUntil(async () => browser.$("button=Apply to the workspace").isEnabled(), { timeout: 30_000 });
  expect(await summary()).toMatch(/^1 file · /);
  expect(await summary()).not.toContain("applied");
  expect(await browser.execute(() => (window as unknown as { qmChangesDisagree: string[] }).qmChangesDisagree)).toEqual([]);
  await browser.waitUntil(async () => !(await gitPanel.$("button[aria-label='Stage agent-notes.txt']").isExisting()), { timeout: 10_000 });
  await browser.$("button=Git").click();
  await shows("[role=log]", "Changes applied");

  // A second approval in the same conversation: the page's landmarks are still told apart.
  await send("please approve once more");
  const second = browser.$$("[role=group][aria-label='Approval request']")[1]!;
  await second.$("button=Accept").waitForDisplayed({ timeout: 30_000 });
  expect(await structureViolations(browser)).toEqual([]);
  await second.$("button=Accept").click();
  await browser.waitUntil(async () => (await status()).includes("idle"), { timeout: 30_000 });

  // Archive.
  await browser.$(".thread").$("button=Archive").click();
  await browser.$(".thread .confirm").$("button=Archive").click();
  await browser.waitUntil(async () => (await status()).includes("archived"), { timeout: 30_000 });
  await shows(".thread", "This thread is archived");
  const terminalTab = workspace.tabs.find((tab) => tab.type === "terminal")!;
  const listed = await journey.app.invoke<WorkspaceThread[]>("phase_eleven_list_workspace_threads", {
    request: { workspaceId: workspace.id, tabId: terminalTab.id },
  });
  expect(listed).toEqual([]);
  await noViolations();
});

test("reading back through a long conversation of uneven messages keeps what is shown in place", async () => {
  const workspace = await makeWorkspace(journey.app, scratch, "long");
  const { browser } = journey.session;
  // The window learns of the new project when it loads again.
  await browser.refresh();
  await pageSettled(browser);
  await browser.$(".workspace-name*=work").click();
  await browser.$("main[aria-label=Workspace]").$("h1=work").waitForDisplayed();
  await newThreadFromKeyboard(browser);
  await browser.$("textarea[aria-label='Message to the agent']").waitForDisplayed({ timeout: 30_000 });

  // A thread of 190 messages, one page, whose heights vary from one to the next.
  const tabId = workspace.tabs.find((tab) => tab.type === "terminal")!.id;
  const page = await journey.app.invoke<{ thread: { id: string } }>("phase_eleven_create_workspace_thread", {
    request: { agent: "codex", workspaceId: workspace.id, tabId, title: "Long talk" },
  });
  storeThreadMessages(
    journey.app,
    page.thread.id,
    190,
    "'Question ' || i || ':' || replace(hex(zeroblob((i * 7) % 13 * 6)), '00', ' and then') || ' why?'",
    "'Answer ' || i || ':' || char(10) || char(10) || replace(hex(zeroblob((i * 5) % 9)), '00', '- a point' || char(10))",
  );
  await browser.$("summary=Threads").click();
  await browser.$("button*=Long talk").click();
  await browser.$("[role=log][data-entries='190']").waitForExist({ timeout: 30_000 });

  // From the bottom up, 250 pixels at a time: the entry at the top of the
  // view must come down by as much, whatever the entries entering above
  // measure; at the top, the first message begins the list.
  const read = (await browser.executeAsync((done: (value: unknown) => void) => {
    const log = document.querySelector<HTMLElement>("[role=log]")!;
    const misplaced: string[] = [];
    const topEntry = () => {
      const view = log.getBoundingClientRect().top;
      const entry = [...log.querySelectorAll<HTMLElement>(".entry")].find((node) => node.getBoundingClientRect().bottom > view + 1)!;
      return { key: entry.dataset.key!, y: entry.getBoundingClientRect().top - view };
    };
    let before: { key: string; y: number; by: number } | null = null;
    const step = () => {
      if (before) {
        const entry = log.querySelector<HTMLElement>(`.entry[data-key="${before.key}"]`);
        const y = entry ? entry.getBoundingClientRect().top - log.getBoundingClientRect().top : NaN;
        // Within two pixels: where the list lays out its first entries again, the view follows by whole pixels.
        if (!(Math.abs(y - (before.y + before.by)) <= 2)) misplaced.push(`${before.key} at ${y}, not ${before.y + before.by}`);
      }
      if (log.scrollTop <= 0) {
        const first = log.querySelector<HTMLElement>(".entry")!;
        return done({
          misplaced,
          first: first.textContent,
          offset: first.getBoundingClientRect().top - log.querySelector<HTMLElement>(".entries")!.getBoundingClientRect().top,
        });
      }
      const by = Math.min(250, log.scrollTop);
      before = { ...topEntry(), by };
      log.scrollTop -= by;
      requestAnimationFrame(() => requestAnimationFrame(step));
    };
    log.scrollTop = log.scrollHeight;
    requestAnimationFrame(() => requestAnimationFrame(step));
  })) as { misplaced: string[]; first: string; offset: number };
  expect(read.misplaced).toEqual([]);
  expect(read.first).toContain("Question 1:");
  expect(read.offset).toBe(0);
});

test("a Claude Code thread made in the form; its tab follows its title; a file handed from the editor reaches it with the selection", async () => {
  const folder = repositoryWith(scratch, "delta", { "src/greet.py": "def greet():\n    return 'hi'\n\nprint(greet())\n" });
  const workspace = await workspaceOf(journey.app, folder, "delta");
  const { browser } = journey.session;
  // The window is opened (when this test runs alone) and learns of the new project as it loads again.
  await openWindow(browser, journey.app);
  await browser.refresh();
  await pageSettled(browser);
  await browser.$(".workspace-name*=delta work").click();
  const area = await browser.$("main[aria-label=Workspace]");
  await area.$("h1=delta work").waitForDisplayed();

  // The workspace bar's control opens the form: every agent that can hold a
  // thread, the installed ones first and enabled, the others marked.
  await area.$("button=New thread").click();
  const form = await browser.$("form[aria-label='New thread form']");
  await form.waitForDisplayed();
  const offered: [string, boolean, string][] = [];
  for (const option of await form.$("select").$$("option")) offered.push([await option.getValue(), await option.isEnabled(), await option.getText()]);
  const installed = offered.filter(([, enabled]) => enabled).map(([value]) => value);
  expect(new Set(installed)).toEqual(new Set(["codex", "claude", "opencode"]));
  expect(offered.slice(0, 3).every(([, enabled]) => enabled)).toBe(true);
  expect(offered.slice(3).every(([, enabled, text]) => !enabled && text.includes("not installed"))).toBe(true);
  await form.$("select").selectByAttribute("value", "claude");
  await form.$("input[placeholder^='New thread']").setValue("Greeting work");
  await noViolations();
  await form.$("button=Create the thread").click();
  await form.waitForExist({ reverse: true, timeout: 30_000 });
  await shows("main[aria-label=Workspace] [role=tab][aria-selected=true]", "Greeting work");
  const made = await threadOf(workspace.id);
  expect([made.agent, made.title]).toEqual(["claude", "Greeting work"]);

  // Renamed, the thread's tab takes the new title, in the stored tabs too.
  await browser.$("button[aria-label='Rename the thread']").click();
  await browser.$("input[aria-label='Thread title']").setValue("Greeting questions");
  await browser.$(".thread .rename").$("button=Save").click();
  await shows("main[aria-label=Workspace] [role=tab][aria-selected=true]", "Greeting questions");
  const stored = await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });
  const tab = stored.workspaces.find((candidate) => candidate.id === workspace.id)!.tabs.find((candidate) => candidate.type === "result")!;
  expect(tab.name).toBe("Greeting questions");

  // From the editor: lines 1-2 selected, handed to the thread from the context menu.
  await openByName(browser, "greet", "src/greet.py");
  const code = await browser.$(".editor[data-path='src/greet.py'] .cm-content");
  await code.click();
  await browser.keys(["Control", "Home"]);
  await browser.keys(["Shift", "ArrowDown"]);
  await browser.keys(["Shift", "End"]);
  await browser.$(".editor[data-path='src/greet.py'] .cm-line").click({ button: "right" });
  await browser.$("[role=menu][aria-label='Editor actions']").$("button=Hand to a thread…").click();
  const handOff = await browser.$("form[aria-label='Hand to a thread']");
  await handOff.waitForDisplayed();
  await waitForText(browser, "form[aria-label='Hand to a thread']", "lines 1–2");
  await browser.waitUntil(async () => (await handOff.$("select").getValue()) === made.id);
  await handOff.$("textarea").setValue("what does greet return");
  await noViolations();
  await handOff.$("button=Send to the thread").click();
  await handOff.waitForExist({ reverse: true, timeout: 30_000 });

  // The thread's tab is in front with the message and what it was about.
  await shows("main[aria-label=Workspace] [role=tab][aria-selected=true]", "Greeting questions");
  await shows("[role=log]", "what does greet return");
  await shows("article[aria-label=You]", "Ask about it: src/greet.py, lines 1–2");
  const page = await journey.app.invoke<ThreadPage>("phase_eleven_get_workspace_thread", { request: { threadId: made.id } });
  const message = page.events.find((event) => event.kind === "user-message")!;
  expect(message.payload).toEqual({
    editorContext: { action: "ask", relativePath: "src/greet.py", selection: { endColumn: 16, endLine: 2, startColumn: 1, startLine: 1 } },
  });
});

test("an OpenCode thread's commands read with their command, each turn's its own", async () => {
  // OpenCode reports a tool once, completed, and numbers its parts per turn.
  const folder = repositoryWith(scratch, "echo", { "a.txt": "a\n" });
  await workspaceOf(journey.app, folder, "echo");
  const { browser } = journey.session;
  await browser.refresh();
  await pageSettled(browser);
  await browser.$(".workspace-name*=echo work").click();
  const area = await browser.$("main[aria-label=Workspace]");
  await area.$("h1=echo work").waitForDisplayed();
  await area.$("button=New thread").click();
  const form = await browser.$("form[aria-label='New thread form']");
  await form.waitForDisplayed();
  await form.$("select").selectByAttribute("value", "opencode");
  await form.$("input[placeholder^='New thread']").setValue("Listing");
  await form.$("button=Create the thread").click();
  await form.waitForExist({ reverse: true, timeout: 30_000 });

  const composer = await browser.$("textarea[aria-label='Message to the agent']");
  const rows = () => browser.$$("details.tool summary").map((summary) => summary.getText());
  for (const [index, message] of ["list the files", "list them again"].entries()) {
    await composer.waitForDisplayed({ timeout: 30_000 });
    await composer.setValue(message);
    await browser.$("button=Send").click();
    await browser.waitUntil(async () => (await rows()).length === index + 1 && (await browser.$(".thread .status").getText()).includes("idle"), {
      timeout: 30_000,
      timeoutMsg: `turn ${index + 1} did not end with its command row`,
    });
  }
  expect((await rows()).map((row) => row.replace(/\s+/g, " "))).toEqual(["Command: ls completed", "Command: ls completed"]);
  await noViolations();
});
