// The usage budgets of the agents as the settings form edits them: rows of
// typed text, checked here and turned into the stored `agentBudgets` list.

import { AGENT_KINDS, type AgentKind } from "../agents/kinds";
import { numberText, wholeNumber } from "./whole_number";

/** The update command keeps at most this many budgets. */
export const MAX_BUDGETS = 9;
export { BUDGET_PERIODS, type BudgetPeriod } from "./budget_periods";
import type { BudgetPeriod } from "./budget_periods";

/** A stored budget, as the update command takes it. */
export type { AgentUsageBudget } from "../transport/wire.generated";
import type { AgentUsageBudget } from "../transport/wire.generated";

/** One row of the form: the limits as typed. */
export interface BudgetRow {
  agent: AgentKind;
  enabled: boolean;
  maxRuns: string;
  maxTokens: string;
  period: BudgetPeriod;
}

/** The form's rows for the stored budgets; anything unreadable starts as the defaults. */
export function budgetRows(stored: unknown): BudgetRow[] {
  if (!Array.isArray(stored)) return [];
  return stored.map((entry) => {
    const budget = (entry ?? {}) as Record<string, unknown>;
    return {
      agent: (AGENT_KINDS as readonly unknown[]).includes(budget.agent) ? (budget.agent as AgentKind) : AGENT_KINDS[0],
      enabled: budget.enabled === true,
      maxRuns: numberText(budget.maxRuns),
      maxTokens: numberText(budget.maxTokens),
      period: budget.period === "month" ? "month" : "day",
    };
  });
}

/** A new row for the first agent that has no budget yet. */
export function newBudgetRow(rows: BudgetRow[]): BudgetRow {
  const agent = AGENT_KINDS.find((kind) => !rows.some((row) => row.agent === kind)) ?? AGENT_KINDS[0];
  return { agent, enabled: true, maxRuns: "", maxTokens: "", period: "day" };
}

/** The stored list for the rows, or each problem that keeps them from being saved. */
export function budgetsRequest(rows: BudgetRow[]): { budgets: AgentUsageBudget[] } | { problems: string[] } {
  const problems: string[] = [];
  if (rows.length > MAX_BUDGETS) problems.push(`At most ${MAX_BUDGETS} budgets can be kept; there are ${rows.length}.`);
  const budgets: AgentUsageBudget[] = [];
  rows.forEach((row, index) => {
    const name = `Budget ${index + 1} (${row.agent})`;
    // The back end keeps only the last of two budgets for one agent: say so instead.
    if (rows.findIndex((other) => other.agent === row.agent) !== index) problems.push(`${name}: ${row.agent} has a budget already; an agent has one budget.`);
    const runs = wholeNumber(row.maxRuns, "the most runs", 0);
    const tokens = wholeNumber(row.maxTokens, "the most tokens", 0);
    for (const read of [runs, tokens]) if ("problem" in read) problems.push(`${name}: ${read.problem}`);
    if ("value" in runs && "value" in tokens)
      budgets.push({ agent: row.agent, enabled: row.enabled, maxRuns: runs.value, maxTokens: tokens.value, period: row.period });
  });
  return problems.length ? { problems } : { budgets };
}
