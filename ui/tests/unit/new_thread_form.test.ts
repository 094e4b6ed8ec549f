import { describe, expect, test } from "vitest";
import { incompatibility, type AgentCapabilities, type AgentDiagnostic, type AgentEntry } from "../../src/agents/api";
import { createThreadRequest, defaultThreadAgent, emptyThreadFields, threadAgentChoices } from "../../src/threads/new_thread_form";

function agent(id: AgentEntry["id"], availability: AgentEntry["availability"], capabilities: Partial<AgentCapabilities> = {}): AgentEntry {
  return {
    id,
    name: id,
    availability,
    capabilities: { thread: true, modelSelection: true, effortSelection: true, ...capabilities } as AgentCapabilities,
    compatibility: null,
    compatibilityDetail: null,
    executablePath: null,
    version: null,
  };
}

describe("the agents a thread can have", () => {
  test("installed agents come first, each group in the catalogue's order; agents without threads are left out", () => {
    const choices = threadAgentChoices([
      agent("codex", "missing"),
      agent("claude", "available"),
      agent("aider", "available", { thread: false }),
      agent("opencode", "missing"),
      agent("cursor", "available"),
    ]);
    expect(choices.map((choice) => [choice.agent.id, choice.installed])).toEqual([
      ["claude", true],
      ["cursor", true],
      ["codex", false],
      ["opencode", false],
    ]);
    expect(defaultThreadAgent(choices)).toBe("claude");
  });

  test("with nothing installed there is no default", () => {
    expect(defaultThreadAgent(threadAgentChoices([agent("codex", "missing")]))).toBe("");
    expect(threadAgentChoices([])).toEqual([]);
  });
});

describe("the creation request", () => {
  const full = {
    ...emptyThreadFields("opencode"),
    title: "  Fix the parser ",
    folderId: "f-1",
    model: " gpt-5 ",
    effort: "high",
    providerId: " openai ",
    permissionMode: "yolo" as const,
    skillIds: ["s-1", "s-2"],
    pluginIds: ["p-1"],
  };

  test.each([
    {
      name: "every field, for an agent that takes them all",
      fields: full,
      agent: agent("opencode", "available"),
      request: {
        agent: "opencode",
        workspaceId: "w",
        tabId: "t",
        permissionMode: "yolo",
        title: "  Fix the parser ",
        folderId: "f-1",
        model: "gpt-5",
        effort: "high",
        providerId: "openai",
        skillIds: ["s-1", "s-2"],
        pluginIds: ["p-1"],
      },
    },
    {
      name: "no provider but for OpenCode, no model or effort for an agent without them",
      fields: { ...full, agent: "claude" },
      agent: agent("claude", "available", { modelSelection: false, effortSelection: false }),
      request: {
        agent: "claude",
        workspaceId: "w",
        tabId: "t",
        permissionMode: "yolo",
        title: "  Fix the parser ",
        folderId: "f-1",
        skillIds: ["s-1", "s-2"],
        pluginIds: ["p-1"],
      },
    },
    {
      name: "empty fields are left to the back end's defaults",
      fields: { ...emptyThreadFields("codex"), title: "   ", model: " ", effort: "" },
      agent: agent("codex", "available"),
      request: { agent: "codex", workspaceId: "w", tabId: "t", permissionMode: "standard" },
    },
  ])("$name", ({ fields, agent, request }) => {
    expect(createThreadRequest(fields, agent, "w", "t")).toEqual(request);
  });
});

test.each([
  ["incompatible", "Incompatible: codex 0.1 is older than the oldest supported version."],
  ["ready", null],
  ["unknown", null],
] as const)("an agent the diagnostics found %s is marked in the forms that offer it", (compatibility, expected) => {
  const diagnostics = [
    {
      agent: "codex",
      checkedAt: "",
      compatibility,
      detail: "codex 0.1 is older than the oldest supported version.",
      hibernatedBytes: 0,
      hibernatedRuns: 0,
      remediation: null,
      version: "0.1",
    },
  ] satisfies AgentDiagnostic[];
  expect(incompatibility(diagnostics, "codex")).toBe(expected);
  // Another agent, or no diagnostics run yet, carries no mark.
  expect(incompatibility(diagnostics, "claude")).toBeNull();
  expect(incompatibility(null, "codex")).toBeNull();
});
