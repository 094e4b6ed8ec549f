import { expect, test } from "vitest";
import { budgetRows, budgetsRequest, newBudgetRow, type BudgetRow } from "../../src/preferences/agent_budgets";
import { usageShare } from "../../src/integrations/usage_share";
import { newProviderRow, providerRows, providersRequest, toggleCapability, type ModelRow, type ProviderRow } from "../../src/preferences/model_providers";

const budget = (changes: Partial<BudgetRow> = {}): BudgetRow => ({
  agent: "codex",
  enabled: true,
  maxRuns: "",
  maxTokens: "",
  period: "day",
  ...changes,
});

test("budgets become the stored list: blank limits are none, typed ones whole numbers", () => {
  expect(budgetsRequest([budget({ maxRuns: " 5 ", period: "month" }), budget({ agent: "claude", maxTokens: "0", enabled: false })])).toEqual({
    budgets: [
      { agent: "codex", enabled: true, maxRuns: 5, maxTokens: null, period: "month" },
      { agent: "claude", enabled: false, maxRuns: null, maxTokens: 0, period: "day" },
    ],
  });
  expect(budgetsRequest([])).toEqual({ budgets: [] });
});

test.each([
  ["a fraction", budget({ maxRuns: "2.5" }), "Budget 1 (codex): the most runs must be a whole number."],
  ["an exponent", budget({ maxTokens: "1e3" }), "Budget 1 (codex): the most tokens must be a whole number."],
  ["a negative limit", budget({ maxRuns: "-1" }), "Budget 1 (codex): the most runs must be 0 or more."],
  ["a limit past what a number keeps exactly", budget({ maxTokens: "9007199254740993" }), "Budget 1 (codex): the most tokens is too large."],
])("%s is named before sending", (_name, row, problem) => {
  expect(budgetsRequest([row])).toEqual({ problems: [problem] });
});

test("a second budget for one agent and a tenth budget are refused in words", () => {
  expect(budgetsRequest([budget(), budget({ agent: "claude" }), budget({ maxRuns: "7" })])).toEqual({
    problems: ["Budget 3 (codex): codex has a budget already; an agent has one budget."],
  });
  const nine: BudgetRow[] = [];
  for (let i = 0; i < 9; i++) nine.push(newBudgetRow(nine));
  expect(new Set(nine.map((row) => row.agent)).size).toBe(9);
  expect("budgets" in budgetsRequest(nine)).toBe(true);
  expect(budgetsRequest([...nine, newBudgetRow(nine)])).toEqual({ problems: ["At most 9 budgets can be kept; there are 10."] });
});

test("stored budgets come back as the rows they were saved from", () => {
  const stored = [{ agent: "claude", enabled: true, maxRuns: 3, maxTokens: null, period: "month" }];
  expect(budgetRows(stored)).toEqual([budget({ agent: "claude", maxRuns: "3", period: "month" })]);
  expect(budgetsRequest(budgetRows(stored))).toEqual({ budgets: stored });
});

const model = (changes: Partial<ModelRow> = {}): ModelRow => ({
  capabilities: ["chat"],
  contextWindow: "",
  enabled: true,
  id: "llama3",
  name: "Llama 3",
  ...changes,
});
const provider = (changes: Partial<ProviderRow> = {}): ProviderRow => ({
  ...newProviderRow(),
  id: "local",
  name: "Local Ollama",
  models: [model()],
  ...changes,
});

test("providers become the stored list: trimmed texts, no key variable as null, the context window a number", () => {
  const built = providersRequest([
    provider({ apiKeyEnvironment: "  ", models: [model({ contextWindow: "8192", capabilities: ["tools", "chat", "chat"] })] }),
    provider({
      id: "gateway",
      name: " Gateway ",
      kind: "openai-compatible",
      baseUrl: "https://models.example/v1 ",
      apiKeyEnvironment: "GATEWAY_KEY",
      models: [],
    }),
  ]);
  expect(built).toEqual({
    providers: [
      {
        apiKeyEnvironment: null,
        baseUrl: "http://127.0.0.1:11434",
        enabled: true,
        id: "local",
        kind: "ollama",
        modelPrefix: "",
        models: [{ capabilities: ["tools", "chat", "chat"], contextWindow: 8192, enabled: true, id: "llama3", name: "Llama 3" }],
        name: "Local Ollama",
      },
      {
        apiKeyEnvironment: "GATEWAY_KEY",
        baseUrl: "https://models.example/v1",
        enabled: true,
        id: "gateway",
        kind: "openai-compatible",
        modelPrefix: "",
        models: [],
        name: "Gateway",
      },
    ],
  });
  // What was stored reads back into the same rows.
  if ("providers" in built) expect(providersRequest(providerRows(built.providers))).toEqual(built);
});

test.each([
  ["an empty id", provider({ id: " " }), "Provider 1 (Local Ollama): the id is empty."],
  ["an empty name", provider({ name: "" }), "Provider 1: the name is empty."],
  [
    "a base URL that is no address",
    provider({ baseUrl: "localhost:11434" }),
    "Provider 1 (Local Ollama): the base URL must be an http:// or https:// address.",
  ],
  [
    "a key where its variable's name belongs",
    provider({ apiKeyEnvironment: "sk-abc.def" }),
    "Provider 1 (Local Ollama): the API key variable must be the name of an environment variable (letters, digits and _), not the key.",
  ],
  ["a model without an id", provider({ models: [model({ id: "" })] }), "Provider 1 (Local Ollama), model 1: the id is empty."],
  ["a context window of 0", provider({ models: [model({ contextWindow: "0" })] }), "Provider 1 (Local Ollama), model 1: the context window must be 1 or more."],
  [
    "two models with one id",
    provider({ models: [model(), model({ name: "Other" })] }),
    "Provider 1 (Local Ollama), model 2: the id llama3 is used by another model of this provider.",
  ],
  [
    "129 models",
    provider({ models: Array.from({ length: 129 }, (_, i) => model({ id: `m${i}` })) }),
    "Provider 1 (Local Ollama): at most 128 models can be kept; there are 129.",
  ],
])("%s is named before sending", (_name, row, problem) => {
  expect(providersRequest([row])).toEqual({ problems: [problem] });
});

test("two providers with one id, and a seventeenth provider, are refused", () => {
  expect(providersRequest([provider(), provider({ name: "Again" })])).toEqual({
    problems: ["Provider 2 (Again): the id local is used by another provider."],
  });
  const sixteen = Array.from({ length: 16 }, (_, i) => provider({ id: `p${i}` }));
  expect("providers" in providersRequest(sixteen)).toBe(true);
  expect(providersRequest([...sixteen, provider({ id: "p16" })])).toEqual({ problems: ["At most 16 providers can be kept; there are 17."] });
  expect("providers" in providersRequest([provider({ models: Array.from({ length: 128 }, (_, i) => model({ id: `m${i}` })) })])).toBe(true);
});

test("a capability is added at the end and removed with its repeats; others keep their order", () => {
  expect(toggleCapability(["tools", "chat", "chat"], "vision", true)).toEqual(["tools", "chat", "chat", "vision"]);
  expect(toggleCapability(["tools", "chat", "chat"], "chat", true)).toEqual(["tools", "chat", "chat"]);
  expect(toggleCapability(["tools", "chat", "chat"], "chat", false)).toEqual(["tools"]);
});

test("a usage window shows the share the user chose, used or remaining", () => {
  const cases = [
    { used: 30, mode: "remaining", shown: { percent: 70, text: "70 % remaining" } },
    { used: 30, mode: "used", shown: { percent: 30, text: "30 % used" } },
    { used: 99.5, mode: "remaining", shown: { percent: 0.5, text: "1 % remaining" } },
    { used: 130, mode: "remaining", shown: { percent: 0, text: "0 % remaining" } },
    { used: null, mode: "used", shown: { percent: null, text: "unknown" } },
  ] as const;
  for (const c of cases) expect(usageShare(c.used, c.mode), `${c.used} ${c.mode}`).toEqual(c.shown);
});
