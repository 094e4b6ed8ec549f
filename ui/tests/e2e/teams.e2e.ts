// A team from the window: created with an orchestrator and a worker, given a
// goal, its plan approved, guidance queued for the busy worker and delivered
// when it finishes, the worker's diff opened, the review confirmed and the
// result applied; a proposed plan edited before it is approved. No model can
// run here: the orchestrator is a stand-in that answers a fixed plan, the
// worker a script that writes the file its work item names.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { expect, test } from "vitest";
import type { DesktopSnapshot } from "../../src/document/api";
import type { Team, TeamRun } from "../../src/teams/api";
import {
  focusGoesTo,
  makeRepository,
  openWindow,
  pressByKeyboard,
  seriousAccessibilityViolations,
  startJourney,
  structureViolations,
  visualStarts,
  waitForText,
} from "./harness";

const FIXTURES = resolve(import.meta.dirname, "../../../tests/fixtures");

const scratch = mkdtempSync(join(tmpdir(), "qm-teams-"));
const agents = join(scratch, "agents");
const github = join(scratch, "github");

const journey = startJourney({
  options: () => {
    const bin = join(scratch, "bin");
    mkdirSync(bin);
    mkdirSync(agents);
    mkdirSync(github);
    symlinkSync(join(FIXTURES, "teams/fake-orchestrator"), join(bin, "codex"));
    symlinkSync(join(FIXTURES, "teams/fake-gh"), join(bin, "gh"));
    symlinkSync(join(FIXTURES, "team_runs/fake-team-worker"), join(bin, "claude"));
    return {
      env: {
        PATH: `${bin}:${process.env.PATH}`,
        FAKE_TEAM_DIR: agents,
        FAKE_GH_DIR: github,
        GIT_CONFIG_GLOBAL: "/dev/null",
        GIT_CONFIG_NOSYSTEM: "1",
      },
    };
  },
});

const shows = (selector: string, text: string) => waitForText(journey.session.browser, selector, text, 60_000);

async function noViolations() {
  expect(await seriousAccessibilityViolations(journey.session.browser)).toEqual([]);
}

/** One h1, landmarks told apart, headings in order. */
async function wellStructured() {
  expect(await structureViolations(journey.session.browser)).toEqual([]);
}

const snapshot = () => journey.app.invoke<DesktopSnapshot>("phase_five_snapshot", { request: {} });

/** A workspace of a new project in a new repository. */
async function newWorkspace(project: string, name: string) {
  const created = await journey.app.invoke<DesktopSnapshot>("phase_five_create_project", {
    request: { name: project, path: makeRepository(scratch, project), initializeGit: false },
  });
  const withWorkspace = await journey.app.invoke<DesktopSnapshot>("phase_five_create_project_workspace", {
    request: { projectId: created.projects.find((candidate) => candidate.name === project)!.id, name, terminals: ["bash"] },
  });
  return withWorkspace.workspaces.find((candidate) => candidate.name === name)!;
}

/** A member as the team commands take it. */
const member = (id: string, role: string, agent: string, name: string) => ({
  agent,
  effort: null,
  enabled: true,
  id,
  instructions: "",
  model: null,
  name,
  pluginIds: [],
  providerId: null,
  role,
  rolePreset: role === "orchestrator" ? "orchestrator" : "backend",
  skillIds: [],
  sortOrder: 0,
});

test("create a team, plan, approve, guide the busy worker, review its diff, confirm and apply", async () => {
  const workspace = await newWorkspace("delta", "crew");

  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$(".workspace-name*=crew").click();
  await browser.$("button[aria-label=Teams]").click();
  await shows("nav[aria-label=Teams]", "No teams yet");
  await noViolations();
  await wellStructured();

  // The team: the default orchestrator stays on codex, the worker runs claude.
  await browser.$("button=New team").click();
  const editor = await browser.$("form[aria-label='New team']");
  await editor.waitForDisplayed();
  await editor.$("input[maxlength='80']").setValue("Builders");
  const agent = await browser.$("select[aria-label='Agent of Worker 1']");
  await agent.scrollIntoView();
  await agent.selectByAttribute("value", "claude");
  await noViolations();
  await wellStructured();
  // Each step is taken from the keyboard: the control it used leaves or is
  // disabled, and the focus goes where the user goes next.
  await pressByKeyboard(browser, "button=Create the team");
  await shows("main[aria-label=Team] h2", "Builders");
  await focusGoesTo(browser, "nav[aria-label=Teams] button[aria-current=true]");
  const team = ((await snapshot()).teams as Team[])[0]!;
  const worker = team.members.find((member) => member.role === "worker")!;
  expect(team.members.map((member) => [member.role, member.agent])).toEqual([
    ["orchestrator", "codex"],
    ["worker", "claude"],
  ]);

  // The planner answers one work item for the worker; the worker is held busy.
  writeFileSync(
    join(agents, "reply-1"),
    JSON.stringify({
      summary: "One parser",
      items: [
        {
          id: "work-1",
          title: "Parser",
          instructions: "Write the parser",
          completionCriteria: ["It parses"],
          userReviewCriteria: [],
          dependsOn: [],
          fileHints: [],
          assigneeMemberId: worker.id,
        },
      ],
    }),
  );
  writeFileSync(join(agents, "hold-Parser"), "");

  await browser.$("#team-goal").setValue("Add a parser");
  await pressByKeyboard(browser, "button=Plan");
  await focusGoesTo(browser, "section[aria-label^='Team run'] > .bar [role=status]");
  const plan = await browser.$("section[aria-label='Plan for approval']");
  await plan.waitForDisplayed({ timeout: 60_000 });
  expect(await plan.getText()).toContain("Parser → Worker 1");
  await noViolations();
  await pressByKeyboard(browser, "button=Approve the plan");
  await focusGoesTo(browser, "section[aria-label='Waves and work items'], section[aria-label^='Team run'] > .bar [role=status]");

  // The worker runs; guidance for it waits until it is free.
  await shows("article[aria-label='Work item Parser']", "running");
  // Past planning the orchestrator takes no guidance, and nothing is offered for delivery at once.
  const targets = (await browser.execute(() =>
    [...document.querySelectorAll("section[aria-label='Orchestrator conversation'] option")].map((option) => option.textContent),
  )) as string[];
  expect(targets).toEqual(["Worker 1"]);
  // A team with an unfinished run cannot be removed: the run that holds it is named.
  await browser.$("button=Remove the team").click();
  const blocked = await browser.$("main[aria-label=Team] .blocked[role=alert]");
  await blocked.waitForDisplayed();
  expect(await blocked.getText()).toContain("The agent request is invalid.");
  expect(await blocked.$("button*=Add a parser").isExisting()).toBe(true);
  expect(await browser.$("button=Remove for good").isExisting()).toBe(false);
  await noViolations();
  await blocked.$("button=Close").click();
  await browser.$("input[aria-label='Message to the team']").setValue("Also leave a note");
  await browser.$("section[aria-label='Orchestrator conversation'] select").selectByAttribute("value", worker.id);
  await browser.$("section[aria-label='Orchestrator conversation']").$("button=Send").click();
  const message = await browser.$("li[aria-label='Message to Worker 1']");
  await message.waitForDisplayed();
  expect(await message.getText()).toContain("queued");
  await noViolations();
  rmSync(join(agents, "hold-Parser"));
  await browser.waitUntil(
    async () => {
      const runs = (await snapshot()).teamRuns as TeamRun[];
      return runs[0]?.orchestratorMessages[0]?.status === "delivered";
    },
    { timeout: 60_000, timeoutMsg: "the guidance was never delivered" },
  );
  await shows("li[aria-label='Message to Worker 1']", "delivered");

  // Review: the worker's own diff, then the team's decision.
  await browser.$("section[aria-label=Review]").waitForDisplayed({ timeout: 60_000 });
  await browser.$("article[aria-label='Work item Parser'] details.worker summary").click();
  await browser.$("button=Worker's changes").click();
  await shows("ul[aria-label='Files changed by the worker']", "Parser.txt");
  await browser.$("ul[aria-label='Files changed by the worker'] button").click();
  await browser.$(".cm-mergeView").waitForDisplayed({ timeout: 30_000 });
  expect(await browser.$(".cm-mergeView").getText()).toContain("Parser");
  await noViolations();
  await wellStructured();
  // A file of the integration folder opens in the file view.
  await browser.$("summary=Files of the integration folder").click();
  await shows("ul[aria-label='Files of the team run']", "Parser.txt");
  await browser.$("ul[aria-label='Files of the team run']").$("button*=Parser.txt").click();
  await shows("section[aria-label='File Parser.txt']", "Parser");
  await pressByKeyboard(browser, "button=Confirm the review");
  await focusGoesTo(browser, "section[aria-label='Changes of the team run'] button.primary", 60_000);
  await pressByKeyboard(browser, "button=Apply to the workspace");
  await shows("section[aria-label='Changes of the team run']", "Apply: applied");
  await focusGoesTo(browser, "section[aria-label='Changes of the team run'] p[role=status]");
  expect(existsSync(join(workspace.path, "Parser.txt"))).toBe(true);
  await browser.waitUntil(async () => ((await snapshot()).teamRuns as TeamRun[])[0]?.status === "completed");
  // Applied, the integration folder is no longer listed, so its files are no longer offered.
  await browser.$("summary=Files of the integration folder").waitForExist({ reverse: true });
  expect(await browser.$("section[aria-label='Changes of the team run']").getText()).not.toContain("could not be listed");
  await noViolations();
});

test("the board follows the GitHub project: refresh, move and dismiss cards; the team edited and removed", async () => {
  // GitHub is a stand-in here: a script that answers as its command-line program does.
  const card = (n: number, status: string) => ({
    id: `PVTI_${n}`,
    status,
    content: { title: `Card ${n}`, body: `Body ${n}`, number: n, url: `https://github.com/acme/journey.app/issues/${n}` },
  });
  writeFileSync(join(github, "items.json"), JSON.stringify([card(1, "Ready"), card(2, "Backlog"), card(3, "Done")]));
  const workspace = await newWorkspace("epsilon", "board");
  const columns = { backlog: "Backlog", done: "Done", "in-progress": "In Progress", ready: "Ready", review: "In Review" };
  await journey.app.invoke("phase_seven_create_team", {
    request: {
      name: "Board team",
      description: "",
      workspaceId: workspace.id,
      members: [
        member("11111111-1111-4111-8111-111111111111", "orchestrator", "codex", "Lead"),
        member("22222222-2222-4222-8222-222222222222", "worker", "claude", "Backend"),
      ],
      policy: { autoDispatchValidPlans: false, maxConcurrentWorkers: 2, maxRevisionRounds: 1, maxWorkItems: 5 },
      github: {
        enabled: true,
        projectId: "PVT_1",
        projectNumber: 7,
        projectOwner: "acme",
        projectTitle: "Roadmap",
        projectUrl: "https://github.com/orgs/acme/projects/7",
        repository: "acme/journey.app",
        statusFieldId: "F1",
        statusMapping: columns,
        statusNames: columns,
      },
    },
  });

  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button[aria-label=Teams]").click();
  await browser.$("nav[aria-label=Teams]").$("button*=Board team").click();
  await shows("main[aria-label=Team] h2", "Board team");
  await browser.$("button=Refresh the board").click();
  await shows("[aria-label^='Ready:']", "Card 1");
  await shows("[aria-label^='Done:']", "Card 3");
  await noViolations();

  // Moving a card writes its status to the project.
  await browser.$("select[aria-label='Move card Card 2']").selectByAttribute("value", "done");
  await shows("[aria-label^='Done:']", "Card 2");
  await browser.waitUntil(async () => readFileSync(join(github, "calls.jsonl"), "utf8").includes("item-edit"));
  // A done card can be dismissed.
  await browser.$("li[aria-label='Card Card 3']").$("button=Dismiss").click();
  await browser.waitUntil(async () => !(await browser.$("li[aria-label='Card Card 3']").isExisting()));

  // Edit: the name changes; then the team is removed.
  await browser.$("button=Edit the team").click();
  const form = await browser.$("form[aria-label='Edit team Board team']");
  await form.waitForDisplayed();
  expect(await browser.$("input[aria-label='Status name of In progress']").getValue()).toBe("In Progress");
  await noViolations();
  await form.$("input[maxlength='80']").setValue("Board crew");
  // Enter in the form saves it, as the submit button does.
  await browser.keys("Enter");
  await shows("main[aria-label=Team] h2", "Board crew");
  expect(((await snapshot()).teams as Team[]).map((team) => team.name)).toContain("Board crew");
  await browser.$("button=Remove the team").click();
  await browser.$("button=Remove for good").click();
  await browser.waitUntil(async () => !((await snapshot()).teams as Team[]).some((team) => team.name === "Board crew"));
});

test("a policy out of bounds is named before sending; a plan whose lead agent is missing says so and plans again", async () => {
  const workspace = await newWorkspace("zeta", "lead");
  await journey.app.invoke("phase_seven_create_team", {
    request: {
      name: "Missing lead",
      description: "",
      workspaceId: workspace.id,
      // The orchestrator runs OpenCode, whose program is on no folder of PATH here.
      members: [
        member("33333333-3333-4333-8333-333333333333", "orchestrator", "opencode", "Lead"),
        member("44444444-4444-4444-8444-444444444444", "worker", "claude", "Backend"),
      ],
      policy: { autoDispatchValidPlans: false, maxConcurrentWorkers: 2, maxRevisionRounds: 1, maxWorkItems: 5 },
      github: null,
    },
  });
  const teamOf = async () => ((await snapshot()).teams as Team[]).find((team) => team.name === "Missing lead")!;
  const team = await teamOf();

  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button[aria-label=Teams]").click();
  await browser.$("nav[aria-label=Teams]").$("button*=Missing lead").click();
  await shows("main[aria-label=Team] h2", "Missing lead");

  // Nine workers at once is beyond the bound of four: the form names the field and sends nothing.
  await browser.$("button=Edit the team").click();
  const form = await browser.$("form[aria-label='Edit team Missing lead']");
  await form.waitForDisplayed();
  await form.$("label*=Workers at once").$("input").setValue("9");
  await form.$("button=Save the team").click();
  const problems = await form.$("[role=alert]");
  await problems.waitForDisplayed();
  expect(await problems.getText()).toContain("The agent request is invalid.");
  expect(await problems.getText()).toContain("Workers at once must be 1 to 4 (now 9).");
  await noViolations();
  expect((await teamOf()).updatedAt).toBe(team.updatedAt);
  await form.$("button=Cancel").click();

  // Planning fails: the orchestrator's program is not installed. The page names it and plans again.
  await browser.$("#team-goal").setValue("Add a cache");
  await browser.$("button=Plan").click();
  const failed = await browser.$("section[aria-label='Planning failed']");
  await failed.waitForDisplayed({ timeout: 60_000 });
  expect(await failed.getText()).toContain("The orchestrator Lead runs OpenCode, which is not installed on this computer");
  await noViolations();
  const runsOfTeam = async () => ((await snapshot()).teamRuns as TeamRun[]).filter((run) => run.teamId === team.id);
  expect(await runsOfTeam()).toHaveLength(1);
  await failed.$("button=Plan again").click();
  await browser.waitUntil(async () => (await runsOfTeam()).length === 2, { timeoutMsg: "no second run was started" });
  expect((await runsOfTeam()).every((run) => run.prompt === "Add a cache")).toBe(true);
});

test("a proposed plan edited before approval: a refused edit is kept and named, the approved one is what the worker gets", async () => {
  const workspace = await newWorkspace("eta", "edit");
  const backend = "66666666-6666-4666-8666-666666666666";
  const frontend = "77777777-7777-4777-8777-777777777777";
  await journey.app.invoke("phase_seven_create_team", {
    request: {
      name: "Editors",
      description: "",
      workspaceId: workspace.id,
      members: [
        member("55555555-5555-4555-8555-555555555555", "orchestrator", "codex", "Lead"),
        member(backend, "worker", "claude", "Backend"),
        member(frontend, "worker", "claude", "Frontend"),
      ],
      policy: { autoDispatchValidPlans: false, maxConcurrentWorkers: 2, maxRevisionRounds: 1, maxWorkItems: 5 },
      github: null,
    },
  });
  // The orchestrator's turns are counted across the file: this run's planning is the next one.
  const turn = readdirSync(agents).filter((name) => /^turn-\d+\.claim$/.test(name)).length + 1;
  const planned = (id: string, title: string, instructions: string, dependsOn: string[]) => ({
    id,
    title,
    instructions,
    completionCriteria: [`${title} works`],
    userReviewCriteria: [],
    dependsOn,
    fileHints: [],
    assigneeMemberId: backend,
  });
  writeFileSync(
    join(agents, `reply-${turn}`),
    JSON.stringify({
      summary: "Lexer, then parser",
      // The second title carries a right-to-left override, as an agent may write one.
      items: [planned("work-1", "Lexer", "Write the lexer", []), planned("work-2", "Two \u202eowt", "Write the grammar", ["work-1"])],
    }),
  );

  const { browser } = journey.session;
  await openWindow(browser, journey.app);
  await browser.$("button[aria-label=Teams]").click();
  await browser.$("nav[aria-label=Teams]").$("button*=Editors").click();
  await shows("main[aria-label=Team] h2", "Editors");
  await browser.$("#team-goal").setValue("Parse the input");
  await browser.$("button=Plan").click();
  const plan = await browser.$("section[aria-label='Plan for approval']");
  await plan.waitForDisplayed({ timeout: 60_000 });
  // States read as words, here and in the team's list of runs.
  await shows("section[aria-label^='Team run'] [role=status]", "Status: waiting for your approval of the plan");
  expect(await browser.$("section[aria-label='Runs of the team']").getText()).not.toContain("awaiting-approval");
  // The override stays inside the title: the worker it is for still reads after the arrow.
  const starts = await visualStarts(browser, "section[aria-label='Plan for approval'] .wave:nth-of-type(2) li", ["Two", "owt", "→", "Backend"]);
  expect(starts.every((start) => start !== null)).toBe(true);
  expect(starts).toEqual([...starts].sort((a, b) => a! - b!));

  // The editor opens from the keyboard.
  await plan.$("button=Edit the plan").waitForEnabled();
  await browser.execute(() =>
    [...document.querySelectorAll<HTMLButtonElement>("section[aria-label='Plan for approval'] button")]
      .find((button) => button.textContent === "Edit the plan")
      ?.focus(),
  );
  await browser.keys("Enter");
  const instructions = await browser.$("textarea[aria-label='Instructions of work item 1']");
  await instructions.waitForDisplayed();
  // The button gave way to Discard: the focus is on the editor's first field.
  const focusedLabel = () => browser.execute(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.tagName ?? "");
  await browser.waitUntil(async () => (await focusedLabel()) === "Plan summary", { timeoutMsg: "the focus did not go to the plan's first field" });
  expect(await instructions.getValue()).toBe("Write the lexer");
  expect(await browser.$("textarea[aria-label='Instructions of work item 2']").getValue()).toBe("Write the grammar");
  await noViolations();
  await wellStructured();

  // An item added and removed again; the first item's instructions cut too short, its assignee changed.
  await plan.$("button=Add a work item").click();
  await browser.$("input[aria-label='Title of work item 3']").waitForDisplayed();
  await plan.$("button=Remove work item 3").click();
  await browser.$("input[aria-label='Title of work item 3']").waitForExist({ reverse: true });
  await instructions.setValue("x");
  await browser.$("select[aria-label='Assignee of work item 1']").selectByAttribute("value", frontend);
  await plan.$("button=Approve the plan").click();
  const refusal = await plan.$("[role=alert]");
  await refusal.waitForDisplayed({ timeout: 30_000 });
  await browser.waitUntil(() => browser.execute(() => document.activeElement?.matches("section[aria-label='Plan for approval'] [role=alert]") ?? false), {
    timeoutMsg: "the focus did not go to the refusal",
  });
  expect(await refusal.getText()).toContain(
    'The agent request is invalid. Work item 1 (id "work-1"): the instructions must be 3 to 12,000 bytes, without control characters.',
  );
  // The edits stay, and nothing was stored.
  expect(await instructions.getValue()).toBe("x");
  expect(await browser.$("select[aria-label='Assignee of work item 1']").getValue()).toBe(frontend);
  const runOf = async () => ((await snapshot()).teamRuns as TeamRun[]).find((run) => run.prompt === "Parse the input")!;
  expect((await runOf()).status).toBe("awaiting-approval");
  expect((await runOf()).plan!.items[0]!.instructions).toBe("Write the lexer");
  await noViolations();

  await instructions.setValue("Write the lexer by hand");
  await plan.$("button=Approve the plan").click();
  const lexer = await browser.$("article[aria-label='Work item Lexer']");
  await lexer.waitForDisplayed({ timeout: 60_000 });
  expect(await lexer.getText()).toContain("Frontend");
  const approved = await runOf();
  expect(approved.plan!.items[0]).toMatchObject({ instructions: "Write the lexer by hand", assigneeMemberId: frontend });
  expect(approved.plan!.items[1]).toMatchObject({ instructions: "Write the grammar", assigneeMemberId: backend });
  // The worker's program was given the edited instructions.
  await lexer.$("details.worker summary").waitForDisplayed({ timeout: 60_000 });
  await lexer.$("details.worker summary").click();
  await shows("article[aria-label='Work item Lexer'] pre[aria-label='Output of the worker']", "instructions: Write the lexer by hand");
  await noViolations();
});
