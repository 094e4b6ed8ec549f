// A routine run started from the page shows its final status once the
// runner records it, with nothing else done on the page: the runner
// announces no change, so the page reads the runs while one is in flight.
// A thread routine's folder is chosen in the form and shown; a skill is
// assigned to a run chosen by name. The agent is the journeys' fake agent
// program (no model runs here), set to finish its work at once.
import { mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, expect, test } from "vitest";
import type { ConnectorsSnapshot } from "../../src/plugins/api";
import type { DesktopSnapshot } from "../../src/document/api";
import type { AgentTask } from "../../src/runs/api";
import type { ThreadFolder } from "../../src/threads/api";
import { fakeAgents } from "./fake_agents";
import { manualRoutine } from "./routine_request";
import { makeRepository, openWindow, pageSettled, seriousAccessibilityViolations, startJourney } from "./harness";

let workspaceId = "";
const scratch = mkdtempSync(join(tmpdir(), "qm-routines-"));

const journey = startJourney({
  options: () => {
    const agents = fakeAgents(scratch);
    agents.set("codex", { FAKE_RUN_MODE: "exit" });
    return { env: agents.env };
  },
});

beforeAll(async () => {
  const snapshot = await journey.app.invoke<DesktopSnapshot>("phase_five_create_workspace", {
    request: { name: "chores", path: makeRepository(scratch, "chores"), terminals: ["bash"], initializeGit: false },
  });
  workspaceId = snapshot.workspaces[0]!.id;
});

test("a routine run shows its final status without another action", async () => {
  await journey.app.invoke("phase_twelve_save_routine", { request: manualRoutine(workspaceId, "Tidy", "Tidy the notes", "codex") });
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("#connectors-tab-routines").click();
  await browser.$("button[aria-label='Run now: Tidy']").click();
  const runs = await browser.$("table[aria-label='Runs of Tidy']");
  await runs.waitForDisplayed();
  await runs.$("tbody tr[data-status]").waitForDisplayed();
  // The runner passes every 20 seconds; the task ends first.
  const done = await runs.$("tbody tr[data-status=completed]");
  await done.waitForDisplayed({ timeout: 120_000 });
  expect(await done.$$("td")[2]!.getText()).toBe("Completed");
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);
});

const connectors = () => journey.app.invoke<ConnectorsSnapshot>("phase_twelve_snapshot", {});

test("a thread routine's folder is chosen, saved and shown; an assignment's target is chosen by name", async () => {
  const folders = await journey.app.invoke<ThreadFolder[]>("phase_eleven_save_workspace_thread_folder", {
    request: { workspaceId, name: "Sweeps" },
  });
  const folderId = folders.find((folder) => folder.name === "Sweeps")!.id;
  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("#connectors-tab-routines").click();
  await browser.$("button=New routine").click();
  const form = await browser.$("form[aria-label='New routine']");
  await form.$("label*=Name").$("input").setValue("Folder sweep");
  await form.$("label*=Prompt").$("textarea").setValue("Sweep the notes into the folder");
  await form.$("label*=Runs as").$("select").selectByVisibleText("a thread");
  const folder = await form.$("label*=Thread folder").$("select");
  await browser.waitUntil(async () => (await folder.$$("option").length) === 2, { timeout: 30_000 });
  await folder.selectByVisibleText("Sweeps");
  await form.$("label*=Kind").$("select").selectByAttribute("value", "manual");
  await form.$("button=Save the routine").click();
  await browser.waitUntil(async () => (await connectors()).routines.some((routine) => routine.name === "Folder sweep" && routine.threadFolderId === folderId));
  const entry = await browser.$("li[data-routine='Folder sweep']");
  await entry.$("span=thread in the folder Sweeps").waitForDisplayed();
  expect(await seriousAccessibilityViolations(browser)).toEqual([]);

  // Editing shows the folder chosen.
  await browser.$("button[aria-label='Edit Folder sweep']").click();
  const edited = await browser.$("form[aria-label='Edit the routine']").$("label*=Thread folder").$("select");
  expect(await edited.getValue()).toBe(folderId);
  await browser.$("button=Cancel").click();

  // An agent target is a run, listed by its agent and task.
  const tidy = (await connectors()).routines.find((routine) => routine.name === "Tidy");
  if (tidy && !(await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks.length)
    await journey.app.invoke("phase_twelve_run_routine", { request: { id: tidy.id } });
  let run = { id: "", agent: "" };
  await browser.waitUntil(
    async () => {
      const tasks = (await journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} })).tasks as AgentTask[];
      const first = tasks.find((task) => task.runs.length)?.runs[0];
      if (first) run = { id: first.id, agent: first.agent };
      return Boolean(first);
    },
    { timeout: 60_000 },
  );
  await journey.app.invoke("phase_twelve_save_skill", {
    request: { slug: "tidy-rules", name: "Tidy rules", description: "", skillMarkdown: "Keep every note in one folder, sorted." },
  });
  // The skill was made behind the page's back: a fresh page lists it.
  await browser.refresh();
  await pageSettled(browser);
  await browser.$("button[aria-label=Connectors]").click();
  await browser.$("#connectors-tab-skills").click();
  const assignment = await browser.$("form[aria-label='Assign skills and plugins']");
  await assignment.$("label*=Target kind").$("select").selectByAttribute("value", "agent");
  const target = await assignment.$$("select")[1]!;
  await target.$(`option[value='${run.id}']`).waitForExist({ timeout: 30_000 });
  await target.selectByAttribute("value", run.id);
  expect(await target.$(`option[value='${run.id}']`).getText()).toMatch(new RegExp(`^${run.agent} run of “.+” \\(chores\\)$`));
  await assignment.$("label*=Tidy rules").$("input").click();
  await browser.$("button=Save the assignment").click();
  await browser.waitUntil(async () => (await connectors()).bindings.some((binding) => binding.targetKind === "agent" && binding.targetId === run.id));
});
