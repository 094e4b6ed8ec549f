// The agents' usage budgets as a rule: what an agent used in its budget's
// period (the day or the month in the user's time zone, counted from the
// snapshot's usage slots), whether an active budget is reached, and the
// words that refuse a start. Pure: the clock and the zone are given.

import type { AgentUsageBudget, BudgetPeriod } from "./agent_budgets";

/** Runs started, and their tokens, of one agent in one quarter hour (the snapshot's `agentUsage`). */
export type { AgentUsageSlot } from "../transport/wire.generated";
import type { AgentUsageSlot } from "../transport/wire.generated";

export interface Period {
  start: Date;
  /** The next period's start. */
  end: Date;
}

export interface BudgetUse {
  runs: number;
  tokens: number;
  period: Period;
  /** The budget is active and one of its limits is used up. */
  reached: boolean;
}

const MINUTE = 60_000;
const wallClocks = new Map<string, Intl.DateTimeFormat>();

/** The calendar date an instant has in a zone, as [year, month (1 to 12), day]. */
function localDate(instant: number, timeZone: string): [number, number, number] {
  let format = wallClocks.get(timeZone);
  if (!format) {
    format = new Intl.DateTimeFormat("en-US", { timeZone, year: "numeric", month: "numeric", day: "numeric" });
    wallClocks.set(timeZone, format);
  }
  const parts = Object.fromEntries(format.formatToParts(instant).map((part) => [part.type, part.value]));
  return [Number(parts.year), Number(parts.month), Number(parts.day)];
}

const dayNumber = ([year, month, day]: [number, number, number]) => year * 10_000 + month * 100 + day;

/**
 * The first instant of a calendar date in a zone. A day whose midnight a
 * clock change skips begins when the clock jumps, so this is a search for
 * the first minute that reads the date (offsets lie within −12 and +14 hours).
 */
function startOfDate(year: number, month: number, day: number, timeZone: string): Date {
  // A day or month past the end of its month or year rolls over, as Date.UTC does.
  const wall = Date.UTC(year, month - 1, day);
  const date = new Date(wall);
  const wanted = dayNumber([date.getUTCFullYear(), date.getUTCMonth() + 1, date.getUTCDate()]);
  let before = (wall - 15 * 60 * MINUTE) / MINUTE;
  let after = (wall + 13 * 60 * MINUTE) / MINUTE;
  while (after - before > 1) {
    const middle = Math.floor((before + after) / 2);
    if (dayNumber(localDate(middle * MINUTE, timeZone)) >= wanted) after = middle;
    else before = middle;
  }
  return new Date(after * MINUTE);
}

/** The period of `kind` that holds `now` in the zone. */
export function periodAt(kind: BudgetPeriod, now: Date, timeZone: string): Period {
  const [year, month, day] = localDate(now.getTime(), timeZone);
  if (kind === "day") return { start: startOfDate(year, month, day, timeZone), end: startOfDate(year, month, day + 1, timeZone) };
  return { start: startOfDate(year, month, 1, timeZone), end: startOfDate(year, month + 1, 1, timeZone) };
}

/** What an agent used within a period. */
export function usedIn(slots: readonly AgentUsageSlot[], agent: string, period: Period): { runs: number; tokens: number } {
  let runs = 0;
  let tokens = 0;
  const start = period.start.getTime();
  const end = period.end.getTime();
  for (const slot of slots) {
    const at = Date.parse(slot.since);
    if (slot.agent !== agent || !(at >= start && at < end)) continue;
    runs += slot.runs;
    tokens += slot.tokens;
  }
  return { runs, tokens };
}

/** A budget's use in the period that holds `now`, and whether it is reached. */
export function budgetUse(budget: AgentUsageBudget, slots: readonly AgentUsageSlot[], now: Date, timeZone: string): BudgetUse {
  const period = periodAt(budget.period, now, timeZone);
  const used = usedIn(slots, budget.agent, period);
  const reached =
    budget.enabled && ((budget.maxRuns !== null && used.runs >= budget.maxRuns) || (budget.maxTokens !== null && used.tokens >= budget.maxTokens));
  return { ...used, period, reached };
}

const count = (value: number, one: string, many: string) => `${value.toLocaleString("en")} ${value === 1 ? one : many}`;

/** "1 run and 50,000 tokens per day": the limits a budget sets. */
export function budgetLimits(budget: AgentUsageBudget): string {
  const limits = [
    ...(budget.maxRuns !== null ? [count(budget.maxRuns, "run", "runs")] : []),
    ...(budget.maxTokens !== null ? [count(budget.maxTokens, "token", "tokens")] : []),
  ];
  return limits.length ? `${limits.join(" and ")} per ${budget.period}` : `no limit per ${budget.period}`;
}

/** "3 runs and 12,400 tokens today": what a budget's period used so far. */
export function usedText(period: BudgetPeriod, use: Pick<BudgetUse, "runs" | "tokens">): string {
  return `${count(use.runs, "run", "runs")} and ${count(use.tokens, "token", "tokens")} ${period === "day" ? "today" : "this month"}`;
}

/** The words that refuse a start: the budget, what its period used, and when the period ends. */
export function refusalText(budget: AgentUsageBudget, use: BudgetUse, timeZone: string): string {
  const end = new Intl.DateTimeFormat("en-GB", {
    timeZone,
    day: "numeric",
    month: "short",
    year: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
  }).format(use.period.end);
  return `The budget of ${budget.agent} (${budgetLimits(budget)}) is reached: ${usedText(budget.period, use)}. The ${budget.period} ends at ${end}.`;
}

/** The refusal of work for these agents now, or null when no active budget of theirs is reached. */
export function budgetRefusal(
  budgets: readonly AgentUsageBudget[],
  slots: readonly AgentUsageSlot[],
  agents: readonly string[],
  now: Date,
  timeZone: string,
): string | null {
  for (const agent of agents)
    for (const budget of budgets) {
      if (budget.agent !== agent || !budget.enabled) continue;
      const use = budgetUse(budget, slots, now, timeZone);
      if (use.reached) return refusalText(budget, use, timeZone);
    }
  return null;
}
