// The agents' usage budgets as the page applies them: the stored budgets and
// the usage slots of the snapshot, read by the budget rule. Every place that
// starts work for an agent (a task, a thread, a reply, a routine run now)
// goes through `within`, which refuses the start while a budget is reached.
// The rule itself loads with the first start, not with the window.

import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import type { AgentUsageBudget } from "./agent_budgets";
import type { BudgetPeriod } from "./budget_periods";
import type { AgentUsageSlot } from "./budget_rule";

/** What a Budgets works with; each defaults to the window's own. */
export interface BudgetsOptions {
  document?: DocumentStore;
  now?: () => Date;
  timeZone?: () => string;
}

const localZone = () => Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";

/** The refusal of a start, as a failure the caller's toast shows in these words. */
export class BudgetReached extends Error {
  override name = "BudgetReached";
}

export class Budgets {
  private readonly document: DocumentStore;
  private readonly now: () => Date;
  private readonly timeZone: () => string;

  /** The stored budgets: the back end writes the preferences through their record, so every one reads whole. */
  budgets = $derived.by((): AgentUsageBudget[] => this.document.snapshot?.preferences.agentBudgets ?? []);
  slots = $derived.by((): AgentUsageSlot[] => this.document.snapshot?.agentUsage ?? []);

  constructor(options: BudgetsOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.now = options.now ?? (() => new Date());
    this.timeZone = options.timeZone ?? localZone;
  }

  /** Whether an active budget names one of these agents: only then is the rule needed. */
  private limits(agents: readonly string[]): boolean {
    return this.budgets.some((budget) => budget.enabled && agents.includes(budget.agent));
  }

  /**
   * Runs `start` unless a budget of one of the agents is reached; then fails
   * with the refusal. Without a budget for them, `start` runs at once.
   */
  async within<T>(agents: readonly string[], start: () => Promise<T>): Promise<T> {
    if (this.limits(agents)) {
      const { budgetRefusal } = await import("./budget_rule");
      const refused = budgetRefusal(this.budgets, this.slots, agents, this.now(), this.timeZone());
      if (refused) throw new BudgetReached(refused);
    }
    return start();
  }

  /** What an agent used so far in the current period of this kind, by the rule the caller loaded. */
  used(rule: typeof import("./budget_rule"), agent: string, period: BudgetPeriod): { runs: number; tokens: number } {
    return rule.usedIn(this.slots, agent, rule.periodAt(period, this.now(), this.timeZone()));
  }
}

export const budgets = new Budgets();
