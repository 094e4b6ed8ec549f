import { expect, test } from "vitest";
import { listSection } from "../../src/settings/list_section";

test("a checked list is saved as its section, and problems keep it from being saved", () => {
  const budgets = [{ agent: "codex", period: "day" }];
  expect(listSection("agentBudgets", "budgets", { budgets })).toEqual({ sections: { agentBudgets: budgets } });
  expect(listSection("modelProviders", "providers", { providers: [] })).toEqual({ sections: { modelProviders: [] } });
  expect(listSection("agentBudgets", "budgets", { problems: ["Budget 1: the most runs must be a whole number."] })).toEqual({
    problems: ["Budget 1: the most runs must be a whole number."],
  });
});
