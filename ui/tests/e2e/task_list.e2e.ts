// A keyboard user reaches every stored task: a workspace holds many more
// tasks than fit on a screen, one of them a team run's worker and one a
// routine's, and another workspace holds one more. The workspace's task list
// draws only the rows in view and opens the oldest; the palette finds any
// task by its name, in its own workspace; team and routine tasks go by
// their goal and routine, never by the prompt they gave the agent; the
// palette finds a settings section by a word of what it holds, and keeps
// what the user typed while its actions change.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import type { DesktopSnapshot, WorkspaceSummary } from "../../src/document/api";
import type { ConnectorsSnapshot } from "../../src/plugins/api";
import {
  type Browser,
  focusGoesTo,
  makeRepository,
  openWindow,
  runFile,
  saveScreen,
  seriousAccessibilityViolations,
  startJourney,
  visualStarts,
} from "./harness";
import { manualRoutine } from "./routine_request";

let alpha: WorkspaceSummary;
let beta: WorkspaceSummary;
const scratch = mkdtempSync(join(tmpdir(), "qm-task-list-"));
/** The tasks stored in the first workspace, besides the team's and the routine's. */
const STORED = 80;
/** A stored task's name: long, as a prompt's first line often is, and told apart from the others only by its number. */
const storedName = (index: number) => `Stored task ${String(index).padStart(2, "0")}: check the parser's error messages against the grammar`;

const uuid = (kind: number, index: number) => `${String(kind).padStart(8, "0")}-0000-4000-8000-${index.toString(16).padStart(12, "0")}`;
const quoted = (text: string) => `'${text.replaceAll("'", "''")}'`;

async function makeWorkspace(name: string): Promise<WorkspaceSummary> {
  const path = makeRepository(scratch, name);
  const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name, path, terminals: ["bash"], initializeGit: false },
  });
  return snapshot.workspaces.find((workspace) => workspace.path === path)!;
}

/** A stored task with one finished run, as one that ran long ago leaves them. */
const storedTask = (id: string, runId: string, workspaceId: string, prompt: string, createdAt: string, teamRunId: string | null = null) =>
  `INSERT INTO tasks (id, workspace_id, team_run_id, prompt, status, created_at, updated_at)
     VALUES ('${id}', '${workspaceId}', ${teamRunId ? `'${teamRunId}'` : "NULL"}, ${quoted(prompt)}, 'completed', '${createdAt}', '${createdAt}');
   INSERT INTO agent_runs (id, task_id, agent, status, started_at, finished_at) VALUES ('${runId}', '${id}', 'claude', 'completed', '${createdAt}', '${createdAt}');`;

const journey = startJourney({ scratch });

beforeAll(async () => {
  alpha = await makeWorkspace("alpha");
  beta = await makeWorkspace("beta");
  const saved = await journey.app.invoke<ConnectorsSnapshot>("phase_twelve_save_routine", {
    request: { ...manualRoutine(alpha.id, "Morning triage", "Triage the new issues", "claude"), enabled: false },
  });
  const routine = saved.routines.find((candidate) => candidate.name === "Morning triage")!;

  const teamRun = uuid(7, 1);
  const workerRun = uuid(6, 1);
  const at = "2026-03-01T10:00:00.000Z";
  const team = {
    createdAt: at,
    description: "",
    github: null,
    id: uuid(8, 1),
    members: [],
    name: "Docs crew",
    policy: { autoDispatchValidPlans: false, maxConcurrentWorkers: 1, maxRevisionRounds: 1, maxWorkItems: 4 },
    updatedAt: at,
    workspaceId: alpha.id,
  };
  const item = {
    assigneeMemberId: "writer",
    agentRunId: workerRun,
    completionCriteria: [],
    dependsOn: [],
    fileHints: [],
    id: "item-1",
    instructions: "Write it.",
    finishedAt: at,
    startedAt: at,
    status: "completed",
    summary: null,
    title: "Write the changelog",
    userReviewCriteria: [],
  };
  const workerPrompt = `You are a worker in the Quillmarrow team "Docs crew". Implement only the approved assignment below in your isolated Git worktree.\n\nOverall goal:\nPublish the release notes\n\nRole instructions:\nWrite plainly.\n\nTeam work item: Write the changelog\n\nWrite it.`;
  const statements = [
    ...Array.from({ length: STORED }, (_, index) =>
      storedTask(uuid(1, index + 1), uuid(2, index + 1), alpha.id, storedName(index + 1), `2026-01-01T10:${String(index).padStart(2, "0")}:00.000Z`),
    ),
    storedTask(uuid(3, 1), uuid(4, 1), beta.id, "Tidy the beta notes", "2026-02-01T10:00:00.000Z"),
    `INSERT INTO team_runs (id, team_id, workspace_id, prompt, status, team_snapshot_json, work_items_json, created_at, updated_at, completed_at)
       VALUES ('${teamRun}', '${team.id}', '${alpha.id}', 'Publish the release notes', 'completed', ${quoted(JSON.stringify(team))}, ${quoted(JSON.stringify([item]))}, '${at}', '${at}', '${at}');`,
    storedTask(uuid(5, 1), workerRun, alpha.id, workerPrompt, at, teamRun),
    storedTask(
      uuid(5, 2),
      uuid(6, 2),
      alpha.id,
      "Triage the new issues\n\n[Quillmarrow routine policy: Leave the changes for review.]",
      "2026-03-02T10:00:00.000Z",
    ),
    `INSERT INTO routine_runs (id, routine_id, scheduled_at, started_at, finished_at, status, trigger_reason, task_id, created_at)
       VALUES ('${uuid(9, 1)}', '${routine.id}', '2026-03-02T10:00:00.000Z', '2026-03-02T10:00:00.000Z', '2026-03-02T10:05:00.000Z', 'completed', 'manual', '${uuid(5, 2)}', '2026-03-02T10:00:00.000Z');`,
  ];
  execFileSync("sqlite3", [join(journey.app.dataDir, "quillmarrow.sqlite"), statements.join("\n")]);
  await journey.app.invoke("phase_five_activate_workspace", { request: { workspaceId: alpha.id } });
  await openWindow(journey.session.browser, journey.app);
});

async function noViolations(browser: Browser) {
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
}

/** Opens the palette, types `query` and waits for `title` to be the first action; returns the palette's input. */
async function paletteFirst(browser: Browser, query: string, title: string) {
  await browser.keys(["Control", "k"]);
  const input = browser.$("[role=dialog][aria-label='Command palette'] input");
  await input.waitForDisplayed();
  await browser.waitUntil(async () => (await browser.execute(() => document.activeElement?.getAttribute("aria-label"))) === "Search actions");
  await input.setValue(query);
  const firstTitle = async () => withoutIsolates(await browser.execute(() => document.querySelector("#palette-0 .title")?.textContent ?? ""));
  await browser
    .waitUntil(async () => (await firstTitle()) === title, {
      timeoutMsg: `"${title}" is not the first action for "${query}"`,
    })
    .catch(async (error: unknown) => {
      const shown = await browser.execute(() => [...document.querySelectorAll("#palette-list li")].slice(0, 5).map((item) => item.textContent));
      throw new Error(`${String(error)}; the palette shows ${JSON.stringify(shown)} for ${JSON.stringify(await input.getValue())}`);
    });
  return input;
}

/** A title as read, without the isolates around the names in it. */
const withoutIsolates = (text: string) => text.replace(/[\u2068\u2069]/g, "");

const focusedLabel = (browser: Browser) => browser.execute(() => document.activeElement?.getAttribute("aria-label") ?? "");
const shownTask = (browser: Browser) => browser.$(".task h2");
/** The task shown, by the text of its heading (which clips its overflow, so WebDriver reads it as empty). */
const shownPrompt = (browser: Browser) => browser.execute(() => document.querySelector(".task h2")?.textContent ?? "");
const header = (browser: Browser) => browser.$("main[aria-label=Workspace] header h1");

test("the workspace's task list holds every stored task, draws only the rows in view, and names team and routine tasks by their goal and routine", async () => {
  const { browser } = journey.session;
  // The list beside the panes, from the palette: its search box has the focus.
  const input = await paletteFirst(browser, "task list", "Show the task list");
  await browser.keys("Enter");
  await input.waitForDisplayed({ reverse: true });
  const list = browser.$("aside[aria-label=Tasks] [aria-label='Tasks of the workspace']");
  await list.waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(async () => (await focusedLabel(browser)) === "Search the tasks");
  await browser.waitUntil(async () => (await list.$("h2").getText()).includes(String(STORED + 2)));
  const rows = () => list.$$("[role=option]");
  expect(await rows().length).toBeLessThan(STORED);
  // Newest first: the routine's task, then the team's worker, by what a user knows them as.
  await browser.waitUntil(async () => (await list.$("[role=option]").getText()).includes("Morning triage"), {
    timeoutMsg: "the routine's task is not named by its routine",
  });
  const first = await list.$$("[role=option]").map((row) => row.getText());
  expect(first[1]).toContain("Team");
  expect(first[1]).toContain("Publish the release notes · Write the changelog");
  expect(first.join("\n")).not.toMatch(/You are a worker|routine policy/);
  // The other workspace's task is not in this one's list.
  expect(first.join("\n")).not.toContain("Tidy the beta notes");
  await noViolations(browser);
});

test("the oldest stored task is found and reopened from the task list by keyboard", async () => {
  const { browser } = journey.session;
  const panel = browser.$("aside[aria-label=Tasks]");
  expect(await focusedLabel(browser)).toBe("Search the tasks");

  // Ctrl+End chooses the oldest, far below the rows first drawn; Enter opens it.
  await browser.keys(["Control", "End"]);
  await browser.waitUntil(async () => {
    const chosen = await browser.execute(() => {
      const box = document.activeElement as HTMLInputElement;
      return document.getElementById(box.getAttribute("aria-activedescendant") ?? "")?.textContent ?? "";
    });
    return chosen.includes("Stored task 01");
  });
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await shownPrompt(browser)) === storedName(1), { timeout: 30_000 });
  await noViolations(browser);

  // Closed, it is found again by its name.
  await browser.keys(["Control", "w"]);
  await shownTask(browser).waitForDisplayed({ reverse: true });
  expect(await focusedLabel(browser)).toBe("Search the tasks");
  await panel.$("input").setValue("stored task 02");
  await browser.waitUntil(async () => (await panel.$$("[role=option]").length) === 1);
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await shownPrompt(browser)) === storedName(2), { timeout: 30_000 });
  // The team's worker opens in a tab named by its goal.
  // Escape clears the search.
  await browser.keys("Escape");
  await browser.waitUntil(async () => (await panel.$("input").getValue()) === "");
  await panel.$("input").setValue("release");
  await browser.keys("Enter");
  await browser.$("[data-current-tab]*=Publish the release notes").waitForDisplayed({ timeout: 30_000 });
  await noViolations(browser);
  await browser.keys(["Control", "w"]);
  await browser.keys(["Control", "w"]);
});

test("the palette finds any task by its name and opens it in its own workspace", async () => {
  const { browser } = journey.session;
  // A task of the other workspace.
  await paletteFirst(browser, "tidy the beta", "Open task: Tidy the beta notes (beta)");
  await noViolations(browser);
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await header(browser).getText()) === "beta", { timeout: 30_000 });
  await browser.waitUntil(async () => (await shownPrompt(browser)) === "Tidy the beta notes", { timeout: 30_000 });
  // The palette's opener is on another workspace: the opened task's tab has the focus.
  await focusGoesTo(browser, "[role=tab][data-current-tab][aria-selected=true]");
  expect(await browser.$("[data-current-tab]").getText()).toContain("Tidy the beta notes");

  // The oldest of the first workspace, from the second.
  await paletteFirst(browser, "stored task 01", `Open task: ${storedName(1)} (alpha)`);
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await header(browser).getText()) === "alpha", { timeout: 30_000 });
  await browser.waitUntil(async () => (await shownPrompt(browser)) === storedName(1), { timeout: 30_000 });
  await focusGoesTo(browser, "[role=tab][data-current-tab][aria-selected=true]");
  expect(await browser.$("[data-current-tab]").getText()).toContain("Stored task 01");

  // The routine's task by its routine's name.
  await paletteFirst(browser, "morning triage", "Open task: Morning triage");
  await browser.keys("Escape");
});

test("the open task list leaves the focus where the user has it while its workspace changes", async () => {
  const { browser } = journey.session;
  await browser.$("aside[aria-label=Tasks] [aria-label='Tasks of the workspace']").waitForDisplayed();
  await browser.waitUntil(async () => (await shownPrompt(browser)) === storedName(1));
  const reply = browser.$("form[aria-label='Reply to the agent'] input");
  await reply.click();
  const focusedId = () => browser.execute(() => document.activeElement?.id ?? "");
  const replyId = await reply.getAttribute("id");
  expect(await focusedId()).toBe(replyId);
  // Renamed from another page, and back.
  for (const name of ["alpha notes", "alpha"]) {
    await journey.app.invoke("phase_five_rename_workspace", { request: { workspaceId: alpha.id, name } });
    await browser.waitUntil(async () => (await header(browser).getText()) === name, { timeout: 30_000 });
    await browser.execute(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    expect(await focusedId()).toBe(replyId);
  }
});

test("the palette finds a settings section by a word of what it holds", async () => {
  const { browser } = journey.session;
  await paletteFirst(browser, "budget", "Settings: Models and budgets");
  await browser.keys("Enter");
  const current = () => browser.execute(() => document.querySelector("nav[aria-label='Settings sections'] [aria-current=page]")?.textContent?.trim() ?? "");
  await browser.waitUntil(async () => (await current()) === "Models and budgets", { timeout: 30_000 });
  // The section is where the user goes: its heading has the focus, with its ring.
  const focusedHeading = () =>
    browser.execute(() => (document.activeElement?.matches("main[aria-label=Settings] h2:focus-visible") && document.activeElement.textContent) || "");
  await browser.waitUntil(async () => (await focusedHeading()) === "Models and budgets", { timeoutMsg: "the focus did not go to the section's heading" });
  await paletteFirst(browser, "retention", "Settings: Runtime");
  await browser.keys("Enter");
  await browser.waitUntil(async () => (await current()) === "Runtime");
  await browser.waitUntil(async () => (await focusedHeading()) === "Runtime", { timeoutMsg: "the focus did not go to the section's heading" });
  await noViolations(browser);
});

test("what the user typed in the palette stays while its actions change", async () => {
  const { browser } = journey.session;
  const input = await paletteFirst(browser, "open workspace beta", "Open workspace beta");
  // Renamed elsewhere while the palette is open: the palette lists the new name.
  await journey.app.invoke("phase_five_rename_workspace", { request: { workspaceId: beta.id, name: "beta notes" } });
  const titles = async () =>
    (await browser.execute(() => [...document.querySelectorAll("#palette-list li .title")].map((title) => title.textContent ?? ""))).map(withoutIsolates);
  await browser.waitUntil(async () => (await titles()).includes("Open workspace beta notes"), {
    timeout: 30_000,
    timeoutMsg: "the palette never listed the workspace's new name",
  });
  expect(await input.getValue()).toBe("open workspace beta");
  expect((await titles())[0]).toBe("Open workspace beta notes");
  await browser.keys("Escape");
  await input.waitForDisplayed({ reverse: true });
});

test("a long name takes the task list's width, ends with an ellipsis, and is read whole in its tooltip", async () => {
  const { browser } = journey.session;
  const before = await browser.getWindowSize();
  const panel = "aside[aria-label=Tasks] [aria-label='Tasks of the workspace']";
  // Back to the first workspace, whose list is open beside the panes.
  await paletteFirst(browser, "open workspace alpha", "Open workspace alpha");
  await browser.keys("Enter");
  await browser.$(panel).waitForDisplayed({ timeout: 30_000 });
  await browser.$(`${panel} input`).setValue("stored task");
  for (const width of [1024, 1600]) {
    await browser.setWindowSize(width, 800);
    await browser.waitUntil(
      async () => {
        const inner = await browser.execute(() => window.innerWidth);
        return inner > width - 40 && inner <= width;
      },
      { timeoutMsg: `the window never became ${width} px wide` },
    );
    const rows = (await browser.execute((panel: string) => {
      return [...document.querySelectorAll<HTMLElement>(`${panel} [role=option]`)].slice(0, 5).map((row) => {
        const name = row.querySelector<HTMLElement>(".name")!;
        const [rowBox, nameBox] = [row.getBoundingClientRect(), name.getBoundingClientRect()];
        return {
          row: rowBox.width,
          name: nameBox.width,
          inside: nameBox.left >= rowBox.left && nameBox.right <= rowBox.right,
          cut: name.scrollWidth > name.clientWidth,
          ellipsis: getComputedStyle(name).textOverflow,
          tooltip: name.title,
          text: name.textContent ?? "",
        };
      });
    }, panel)) as { row: number; name: number; inside: boolean; cut: boolean; ellipsis: string; tooltip: string; text: string }[];
    saveScreen(runFile(`task-list-${width}.png`));
    expect(rows.length).toBeGreaterThan(1);
    for (const [index, row] of rows.entries()) {
      const full = storedName(STORED - index);
      // The name has the row to itself, less its padding; its date and state are on the line below.
      expect(row.name).toBeGreaterThan(row.row * 0.85);
      expect(row.inside).toBe(true);
      expect(row.text.trim()).toBe(full);
      // Too long for the narrower window's list: cut at the row's end, with an ellipsis.
      if (width === 1024) expect(row.cut).toBe(true);
      if (row.cut) expect(row.ellipsis).toBe("ellipsis");
      expect(withoutIsolates(row.tooltip)).toBe(full);
    }
  }
  await browser.keys("Escape");
  await browser.setWindowSize(before.width, before.height);
});

test("a name with a right-to-left override leaves the palette's fixed words in order", async () => {
  const { browser } = journey.session;
  await makeWorkspace("gamma \u202eowt");
  await browser.keys(["Control", "k"]);
  await browser.$("[role=dialog][aria-label='Command palette'] input").setValue("show workspace gamma");
  await browser.waitUntil(async () => (await browser.$("#palette-0 .title").getText()).includes("gamma"));
  const starts = await visualStarts(browser, "#palette-0 .title", ["Show workspace", "gamma", "owt", "in the file manager"]);
  expect(starts.every((start) => start !== null)).toBe(true);
  expect(starts).toEqual([...starts].sort((a, b) => a! - b!));
  // The override shows as its mark.
  expect(withoutIsolates(await browser.$("#palette-0 .title").getText())).toBe("Show workspace gamma ⟨U+202E⟩owt in the file manager");
  await browser.keys("Escape");
});
