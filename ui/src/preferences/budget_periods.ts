// The periods a budget counts in; alone, so that the check of every start
// needs nothing more of the budgets' form.
export const BUDGET_PERIODS = ["day", "month"] as const;
export type BudgetPeriod = (typeof BUDGET_PERIODS)[number];
