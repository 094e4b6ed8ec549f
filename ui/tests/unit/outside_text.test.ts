// Text from outside (names, titles, an agent's words) in each place the
// window shows it, rendered as the page renders it: a right-to-left
// override in it shows as its mark and cannot reorder the text after it, so
// "\u202eexe.txt" never reads as "txt.exe".

import { render } from "./server_render";
import { afterEach, expect, test, vi } from "vitest";
import { loadMarkdownRenderer } from "../../src/base/markdown";
import BrowserTab from "../../src/browser/BrowserTab.svelte";
import { browserViews } from "../../src/browser/store.svelte";
import FileTree from "../../src/editor/FileTree.svelte";
import type { WorkspaceFiles } from "../../src/editor/store.svelte";
import PersonalConversation from "../../src/personal_agents/Conversation.svelte";
import type { DesktopSnapshot, WorkspaceSummary } from "../../src/document/api";
import { desktopDocument } from "../../src/document/store.svelte";
import Markdown from "../../src/runs/Markdown.svelte";
import type { Team, TeamBoard as Board } from "../../src/teams/api";
import { teams } from "../../src/teams/store.svelte";
import TeamBoard from "../../src/teams/TeamBoard.svelte";
import ThreadConversation from "../../src/threads/Conversation.svelte";
import NewThreadForm from "../../src/threads/NewThreadForm.svelte";
import HistoryPage from "../../src/timeline/HistoryPage.svelte";
import { timeline } from "../../src/timeline/store.svelte";
import type { TimelineEvent } from "../../src/timeline/api";
import WorkspaceArea from "../../src/workspaces/WorkspaceArea.svelte";
import Pane from "../../src/workspaces/Pane.svelte";
import TabContent from "../../src/workspaces/TabContent.svelte";
import RunEvents from "../../src/runs/RunEvents.svelte";
import type { AgentRun } from "../../src/runs/api";
import NewTask from "../../src/runs/NewTask.svelte";
import PersonalAgentsPage from "../../src/personal_agents/PersonalAgentsPage.svelte";
import { personalAgents } from "../../src/personal_agents/store.svelte";
import type { AgentEntry } from "../../src/personal_agents/api";
import { downloadOf } from "../../src/base/download";
import Toasts from "../../src/shell/Toasts.svelte";
import { toasts } from "../../src/base/toasts.svelte";
import { namePlain, nameParts, outsidePlain, safeFileName } from "../../src/base/visible_text";
import DiffView from "../../src/runs/DiffView.svelte";
import TaskView from "../../src/runs/TaskView.svelte";
import { runs } from "../../src/runs/store.svelte";
import type { AgentTask } from "../../src/runs/api";
import { isolatedName } from "../../src/base/visible_text";
import { palette } from "../../src/base/palette.svelte";
import { registerProjectActions } from "../../src/projects/palette_actions";
import { registerTeamActions } from "../../src/teams/palette_actions";
import { terminalActions } from "../../src/terminals/actions";
import { terminals } from "../../src/terminals/store.svelte";
import Sidebar from "../../src/projects/Sidebar.svelte";
import TeamRunView from "../../src/team_runs/TeamRunView.svelte";
import PlanEditor from "../../src/team_runs/PlanEditor.svelte";
import { PlanDraft } from "../../src/team_runs/plan_draft.svelte";
import TeamsPage from "../../src/teams/TeamsPage.svelte";
import type { TeamRun } from "../../src/teams/api";
import RunChecks from "../../src/runs/RunChecks.svelte";
import SkillsPanel from "../../src/skills/SkillsPanel.svelte";
import { skills } from "../../src/skills/store.svelte";
import type { Skill } from "../../src/plugins/api";
import type { FoundryVerification } from "../../src/runs/api";

const NAME = "\u202eexe.txt";
const MARKED = "⟨U+202E⟩exe.txt";

const workspace = {
  id: "w-1",
  name: NAME,
  branch: "main",
  path: "/tmp/site",
  tabs: [],
  activeTabId: "",
  dirtyFiles: 0,
  headCommit: "",
  isGitRepository: false,
  repositoryPath: null,
} as unknown as WorkspaceSummary;

/** Shows the document with `workspace` in front; `more` adds to the snapshot. */
function showWorkspace(more: object = {}) {
  const snapshot = { projects: [], workspaces: [workspace], runningWorkspaceIds: [], preferences: { terminal: {} }, ...more } as unknown as DesktopSnapshot;
  vi.spyOn(desktopDocument, "snapshot", "get").mockReturnValue(snapshot);
  vi.spyOn(desktopDocument, "activeWorkspaceId", "get").mockReturnValue(workspace.id);
}

afterEach(() => {
  vi.restoreAllMocks();
});

const nothing = () => {};

const places: { place: string; html: () => string }[] = [
  {
    place: "the workspace header",
    html: () => (showWorkspace(), render(WorkspaceArea).body),
  },
  {
    place: "a History row",
    html: () => {
      showWorkspace();
      const event = { id: "e-1", sequence: 1, occurredAt: "2026-01-01T00:00:00Z", type: "run", source: "app", summary: NAME, workspaceId: workspace.id };
      vi.spyOn(timeline, "shownCount", "get").mockReturnValue(1);
      vi.spyOn(timeline, "shownSlice").mockReturnValue([event as unknown as TimelineEvent]);
      return render(HistoryPage).body;
    },
  },
  {
    place: "the file tree",
    html: () => {
      const files = {
        workspaceId: workspace.id,
        entries: { "": [{ name: NAME, relativePath: NAME, kind: "file" }] },
        expanded: new Set<string>(),
        changedOutside: new Set<string>(),
      } as unknown as WorkspaceFiles;
      return render(FileTree, { props: { files, current: "" } }).body;
    },
  },
  {
    place: "the new-thread form's heading",
    html: () => (showWorkspace(), render(NewThreadForm, { props: { workspaceId: workspace.id } }).body),
  },
  {
    place: "a thread's tool row",
    html: () =>
      render(ThreadConversation, {
        props: {
          items: [{ type: "tool", key: "t-1", title: NAME, status: "completed", command: `cat ${NAME}`, output: NAME, paths: [NAME], subject: `cat ${NAME}` }],
          hasOlder: false,
          onOlder: nothing,
          onDecide: nothing,
        },
      }).body,
  },
  {
    place: "a thread's failure with the agent's words",
    html: () =>
      render(ThreadConversation, {
        props: {
          items: [{ type: "notice", key: "n-1", kind: "failed", title: "Thread failed", text: `The Codex thread failed: no ${NAME}`, detail: NAME }],
          hasOlder: false,
          onOlder: nothing,
          onDecide: nothing,
        },
      }).body,
  },
  {
    place: "a thread's agent text",
    html: () =>
      render(ThreadConversation, {
        props: {
          items: [{ type: "message", key: "m-1", role: "assistant", variant: "message", text: `Wrote ${NAME}`, streaming: true }],
          hasOlder: false,
          onOlder: nothing,
          onDecide: nothing,
        },
      }).body,
  },
  {
    place: "the browser tab's title line",
    html: () => {
      const id = "3f2b8c4e-9a1d-4e6f-8b2a-5c7d9e0f1a2b";
      browserViews.states = {
        [id]: {
          id,
          title: NAME,
          url: "https://example.com/",
          loading: false,
          canGoBack: false,
          canGoForward: false,
          designMode: false,
          error: null,
          selection: null,
        },
      };
      return render(BrowserTab, { props: { tab: { type: "browser", id, name: "Browser", url: "https://example.com/" } } }).body;
    },
  },
  {
    place: "a board card's title",
    html: () => {
      const board = {
        teamId: "t-1",
        error: null,
        lastSyncedAt: null,
        syncing: false,
        items: [
          {
            id: "i-1",
            teamId: "t-1",
            title: NAME,
            column: "backlog",
            body: "",
            labels: [],
            pendingSync: false,
            source: "quillmarrow",
            url: null,
            repository: null,
            issueNumber: null,
            runId: null,
            assignee: null,
          },
        ],
      };
      vi.spyOn(teams, "board").mockReturnValue(board as unknown as Board);
      return render(TeamBoard, { props: { team: { id: "t-1" } as unknown as Team, onOpenRun: nothing } }).body;
    },
  },
  {
    place: "a run's agent text",
    html: () => render(Markdown, { props: { text: `Wrote ${NAME}` } }).body,
  },
  {
    place: "a personal agent's text",
    html: () =>
      render(PersonalConversation, {
        props: {
          label: "Agent",
          messages: [{ id: "m-1", role: "assistant", text: `Wrote ${NAME}`, createdAt: "", authorId: null, authorName: null }],
          approvals: [],
          working: false,
          onSend: async () => true,
          onStop: async () => {},
          onApprove: async () => true,
        },
      }).body,
  },
];

const runEvent = (sequence: number, kind: string, extra: object) =>
  ({
    id: `e-${sequence}`,
    runId: "r-1",
    sequence,
    occurredAt: "",
    kind,
    title: null,
    status: "completed",
    text: null,
    itemId: null,
    payload: {},
    ...extra,
  }) as unknown;

places.push(
  {
    place: "a run's command row",
    html: () =>
      render(RunEvents, {
        props: {
          run: {
            id: "r-1",
            status: "running",
            events: [runEvent(1, "tool-started", { title: NAME, itemId: "t", payload: { command: `cat ${NAME}` } })],
          } as unknown as AgentRun,
        },
      }).body,
  },
  {
    place: "a run's changed file",
    html: () =>
      render(RunEvents, {
        props: {
          run: {
            id: "r-1",
            status: "running",
            events: [runEvent(1, "file-change", { payload: { changes: [{ path: NAME, kind: "add" }] } })],
          } as unknown as AgentRun,
        },
      }).body,
  },
  {
    place: "a tab's title in its strip",
    html: () => {
      const tab = { type: "routine", id: "t-1", name: NAME };
      const leaf = { type: "leaf", id: "p-1", tabIds: [tab.id], activeTabId: tab.id };
      const tabState = { tabs: [tab], layout: { activePaneId: leaf.id, root: leaf } };
      return render(Pane, { props: { leaf, tabState, onChange: nothing } as never }).body;
    },
  },
  {
    place: "a routine result tab's heading",
    html: () => render(TabContent, { props: { tab: { type: "result", id: "t-1", name: NAME, reference: { kind: "routine" } } as never } }).body,
  },
  {
    place: "a failure toast's words (git's own, say)",
    html: () => {
      toasts.failure("The push failed", { code: "GIT_COMMAND_FAILED", message: `The Git operation could not be completed. remote: ${NAME} is frozen` });
      return render(Toasts).body;
    },
  },
  {
    place: "a changed file's diff caption",
    html: () => render(DiffView, { props: { runId: "r-1", path: NAME } }).body,
  },
  {
    place: "a task's heading",
    html: () => {
      vi.spyOn(runs, "task").mockReturnValue({ id: "k-1", workspaceId: workspace.id, prompt: `Rename ${NAME}`, runs: [] } as unknown as AgentTask);
      return render(TaskView, { props: { taskId: "k-1" } }).body;
    },
  },
  {
    place: "a check's line and output",
    html: () => {
      const check = { id: "c-1", label: NAME, command: `npm run ${NAME}`, status: "failed", exitCode: 1, durationMs: 5, required: true, output: NAME };
      return render(RunChecks, { props: { verification: { status: "failed", checks: [check] } as unknown as FoundryVerification } }).body;
    },
  },
  {
    place: "a personal agent's status line in the list",
    html: () => {
      const agent = {
        id: "a-1",
        name: "Helper",
        title: null,
        runtime: "goose",
        model: "m",
        status: "idle",
        face: null,
        preview: `Wrote ${NAME}`,
      } as unknown as AgentEntry;
      personalAgents.agents = [agent];
      try {
        return render(PersonalAgentsPage).body;
      } finally {
        personalAgents.agents = [];
      }
    },
  },
  {
    place: "a personal agent's title under its name",
    html: () => {
      const agent = { id: "a-1", name: "Helper", title: `${NAME} helper`, runtime: "goose", model: "m", status: "idle", face: null } as unknown as AgentEntry;
      personalAgents.agents = [agent];
      personalAgents.showView({ kind: "agent", id: agent.id });
      try {
        return render(PersonalAgentsPage).body;
      } finally {
        personalAgents.showView(null);
        personalAgents.agents = [];
      }
    },
  },
);

// A team whose orchestrator, worker, goal and work item all carry the override.
const crew = {
  id: "t-1",
  name: NAME,
  description: NAME,
  workspaceId: workspace.id,
  members: [
    { id: "m-1", name: NAME, role: "orchestrator", agent: "codex", model: null, enabled: true },
    { id: "m-2", name: NAME, role: "worker", agent: "claude", model: NAME, enabled: true },
  ],
} as unknown as Team;
const planned = { id: NAME, title: NAME, instructions: NAME, completionCriteria: [NAME], dependsOn: [], assigneeMemberId: "m-2" };
const teamRun = (status: string, more: object = {}) =>
  ({
    id: "r-1",
    teamId: crew.id,
    prompt: NAME,
    status,
    team: crew,
    plan: { summary: NAME, items: [planned] },
    workItems: [],
    orchestratorMessages: [],
    ...more,
  }) as unknown as TeamRun;

places.push(
  {
    place: "a team run's plan for approval",
    html: () => (vi.spyOn(teams, "run").mockReturnValue(teamRun("awaiting-approval")), render(TeamRunView, { props: { runId: "r-1" } }).body),
  },
  {
    place: "a team run's work item card",
    html: () => {
      const item = { ...planned, status: "running", summary: NAME, agentRunId: null };
      vi.spyOn(teams, "run").mockReturnValue(teamRun("running", { workItems: [item], integrationWorktreePath: "/tmp/i" }));
      return render(TeamRunView, { props: { runId: "r-1" } }).body;
    },
  },
  {
    place: "the plan editor",
    html: () => {
      const draft = new PlanDraft({ summary: "s", items: [planned, { ...planned, id: "w-2", title: "Second" }] } as never, ["m-2"]);
      // Its fields hold the text as it is, to be edited: what is shown around them is checked.
      const body = render(PlanEditor, { props: { draft, workers: [{ id: "m-2", name: NAME }] } }).body;
      return body.replace(/ value="[^"]*"/g, "").replace(/(<textarea[^>]*>)[^<]*/g, "$1");
    },
  },
  {
    place: "the team list and the team's heading",
    html: () => {
      vi.spyOn(teams, "teams", "get").mockReturnValue([crew]);
      vi.spyOn(teams, "runs", "get").mockReturnValue([teamRun("running")]);
      return render(TeamsPage).body;
    },
  },
);

places.push(
  {
    place: "the Skills table",
    html: () => {
      vi.spyOn(skills, "skills", "get").mockReturnValue([{ id: "s-1", name: NAME, slug: "exe", description: "", version: 1 } as unknown as Skill]);
      // The table alone: the assignment form below names the skill too.
      return render(SkillsPanel).body.split('aria-labelledby="bindings-heading"')[0]!;
    },
  },
  {
    place: "the skills to assign",
    html: () => {
      vi.spyOn(skills, "skills", "get").mockReturnValue([{ id: "s-1", name: NAME, slug: "exe", description: "", version: 1 } as unknown as Skill]);
      return render(SkillsPanel).body.split('aria-labelledby="bindings-heading"')[1]!;
    },
  },
);

test.each(places)("$place shows the override as its mark, isolated", ({ html }) => {
  const body = html();
  expect(body).not.toContain("\u202e");
  const isolated = [...body.matchAll(/<bdi>(.*?)<\/bdi>/gs)].map((match) => match[1]!.replace(/<[^>]*>/g, ""));
  expect(isolated.some((text) => text.includes(MARKED))).toBe(true);
});

test("an agent's markdown shows the override as its mark, in text and in attributes", async () => {
  const markdown = await loadMarkdownRenderer();
  const html = markdown.render(`**${NAME}** [link](https://example.com/ "${NAME}")\n\n\`\`\`${NAME}\ncode ${NAME}\n\`\`\``);
  expect(html).not.toContain("\u202e");
  expect(html.split(MARKED).length - 1).toBe(4);
});

// Where markup cannot isolate a name (an option of a select, an attribute), the mark stands in as plain text.
test.each([
  {
    place: "New task's workspace choice",
    html: () => (showWorkspace(), render(NewTask, { props: { draft: { workspaceId: workspace.id } } }).body),
  },
  {
    place: "History's task filter",
    html: () => {
      showWorkspace({ tasks: [{ id: "k-1", workspaceId: workspace.id, prompt: `Rename ${NAME}`, runs: [] }] });
      return render(HistoryPage).body;
    },
  },
  {
    place: "a tab's title attribute",
    html: () => places.find((candidate) => candidate.place === "a tab's title in its strip")!.html(),
  },
  {
    place: "a diff's accessible name",
    html: () => render(DiffView, { props: { runId: "r-1", path: NAME } }).body,
  },
  {
    place: "a task heading's tooltip",
    html: () => places.find((candidate) => candidate.place === "a task's heading")!.html(),
  },
  {
    place: "a check output's accessible name",
    html: () => places.find((candidate) => candidate.place === "a check's line and output")!.html(),
  },
])("$place names the override in plain text", ({ html }) => {
  const body = html();
  expect(body).not.toContain("\u202e");
  const options = [...body.matchAll(/<option[^>]*>(.*?)<\/option>/gs)].map((match) => match[1]!);
  const attributes = [...body.matchAll(/(?:title|aria-label)="([^"]*)"/g)].map((match) => match[1]!);
  expect([...options, ...attributes].some((text) => text.includes(MARKED))).toBe(true);
});

// In a sentence of plain text the name is isolated as a whole, its override marked.
const ISOLATED = `\u2068${MARKED}\u2069`;

test.each([
  {
    place: "the palette's project and workspace actions",
    titles: () => {
      vi.spyOn(desktopDocument, "projects", "get").mockReturnValue([{ id: "p-1", name: NAME }] as never);
      vi.spyOn(desktopDocument, "workspaces", "get").mockReturnValue([workspace]);
      return registeredTitles(registerProjectActions);
    },
  },
  {
    place: "the palette's team actions",
    titles: () => (vi.spyOn(teams, "teams", "get").mockReturnValue([crew]), registeredTitles(registerTeamActions)),
  },
  {
    place: "the palette's terminal actions",
    titles: () => {
      vi.spyOn(terminals, "isRunning").mockReturnValue(true);
      vi.spyOn(terminals, "backgroundOf").mockReturnValue([{ id: "x-2", name: NAME }] as never);
      const tab = { type: "terminal", id: "tab-1", name: "Terminal", terminals: [{ id: "x-1", name: NAME }], activeTerminalId: "x-1", layout: "tabs" };
      const tabState = { tabs: [tab], activeTabId: tab.id, layout: { activePaneId: "p", root: {} } };
      return terminalActions(workspace, tabState as never).map((action) => action.title);
    },
  },
])("$place set the name between FSI and PDI", ({ titles }) => {
  const named = titles().filter((title) => title.includes(MARKED));
  expect(named.length).toBeGreaterThan(0);
  for (const title of named) {
    expect(title).not.toContain("\u202e");
    expect(title).toContain(ISOLATED);
  }
});

function registeredTitles(register: () => () => void): string[] {
  const unregister = register();
  try {
    return palette.actions().map((action) => action.title);
  } finally {
    unregister();
  }
}

test("the sidebar's tooltips isolate the folder of a project and of a workspace", () => {
  const path = `/tmp/${NAME}`;
  vi.spyOn(desktopDocument, "groups", "get").mockReturnValue([{ project: { id: "p-1", name: "site", path }, workspaces: [{ ...workspace, path }] }] as never);
  const titles = [...render(Sidebar).body.matchAll(/title="([^"]*)"/g)].map((match) => match[1]!).filter((title) => title.includes(MARKED));
  expect(titles).toEqual([`\u2068/tmp/${MARKED}\u2069`, `\u2068/tmp/${MARKED}\u2069`]);
});

test("a name in plain text: its reordering characters marked, and the whole isolated", () => {
  expect(isolatedName(NAME)).toBe(ISOLATED);
  // A PDI of its own cannot end the isolation early.
  expect(isolatedName("a\u2069 b")).toBe("\u2068a⟨U+2069⟩ b\u2069");
  expect(isolatedName("שלום")).toBe("\u2068שלום\u2069");
});

test.each([
  // Reordering characters and the zero-width ones that make one name look like another.
  ["\u202eexe.txt", "⟨U+202E⟩exe.txt"],
  ["pay\u200bpal", "pay⟨U+200B⟩pal"],
  ["a\u200cb\u200dc", "a⟨U+200C⟩b⟨U+200D⟩c"],
  ["joined\u2060word\ufeff", "joined⟨U+2060⟩word⟨U+FEFF⟩"],
  ["\u2066isolated\u2069 \u200fmark", "⟨U+2066⟩isolated⟨U+2069⟩ ⟨U+200F⟩mark"],
  // Line and paragraph separators, which a page draws as nothing.
  ["ls\u2028ps\u2029.txt", "ls⟨U+2028⟩ps⟨U+2029⟩.txt"],
  // Right-to-left letters themselves stay as they are.
  ["שלום.txt", "שלום.txt"],
])("the name %j reads %j", (name, shown) => {
  expect(namePlain(name)).toBe(shown);
  expect(
    nameParts(name)
      .map((part) => part.text)
      .join(""),
  ).toBe(shown);
});

test("longer text keeps its line breaks and the joiners of emoji sequences, and marks overrides and separators", () => {
  expect(outsidePlain("first\n\tsecond 👩\u200d💻 \u202eevil")).toBe("first\n\tsecond 👩\u200d💻 ⟨U+202E⟩evil");
  expect(outsidePlain("one\u2028two\u2029three")).toBe("one⟨U+2028⟩two⟨U+2029⟩three");
});

test("a file whose name holds line separators reads with them marked in the file tree", () => {
  const name = "ls\u2028ps\u2029.txt";
  const files = {
    workspaceId: "w-1",
    entries: { "": [{ name, relativePath: name, kind: "file" }] },
    expanded: new Set<string>(),
    changedOutside: new Set<string>(),
  } as unknown as WorkspaceFiles;
  const body = render(FileTree, { props: { files, current: "" } }).body;
  const shown = [...body.matchAll(/<bdi>(.*?)<\/bdi>/gs)].map((match) => match[1]!.replace(/<[^>]*>/g, "").trim());
  expect(shown).toEqual(["ls⟨U+2028⟩ps⟨U+2029⟩.txt"]);
  expect(body).not.toMatch(/[\u2028\u2029]/);
});

test.each([
  ["\u202eexe.txt", "_exe.txt"],
  ["notes\u200b.md", "notes_.md"],
  ["../../etc/passwd", ".._.._etc_passwd"],
  ["a\\b.txt", "a_b.txt"],
  ["", "download"],
  ["..", "download"],
  ["report.md", "report.md"],
])("a download named %j is saved as %j", (name, saved) => {
  expect(safeFileName(name)).toBe(saved);
  expect(downloadOf("text", "text/plain", name).name).toBe(saved);
});
