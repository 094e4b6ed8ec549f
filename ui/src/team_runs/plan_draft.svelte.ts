// A proposed plan as the user edits it before approving it: the summary and
// each work item's fields, items added and removed. The lists are edited as
// text, one entry a line; a list left as it was keeps its entries exactly,
// so an untouched plan is approved as the one stored.

import type { PlannedWorkItem, TeamPlan } from "../teams/api";

export interface DraftItem {
  /** Keeps an item's controls while items are added and removed. */
  readonly key: number;
  /** The item's id in the plan; dependencies name it. */
  readonly id: string;
  title: string;
  instructions: string;
  assigneeMemberId: string;
  dependsOn: string[];
  completionCriteria: string;
  fileHints: string;
  userReviewCriteria: string;
  /** The item as proposed; none for an item the user added. */
  readonly proposed: PlannedWorkItem | null;
}

const asText = (entries: string[]) => entries.join("\n");

/** The entries of a list's text: the proposed ones when the text is unchanged, else its non-blank lines, trimmed. */
export function entriesOf(text: string, proposed: string[] = []): string[] {
  if (text === asText(proposed)) return proposed;
  return text
    .split("\n")
    .map((line) => line.trim())
    .filter((line) => line.length > 0);
}

// A plan as comparable text: its fields in one order, dependencies as a set.
const normalForm = (plan: TeamPlan) =>
  JSON.stringify([
    plan.summary,
    plan.items.map((item) => [
      item.id,
      item.title,
      item.instructions,
      item.assigneeMemberId,
      [...item.dependsOn].sort(),
      item.completionCriteria,
      item.fileHints,
      item.userReviewCriteria,
    ]),
  ]);

/** Whether two plans say the same, dependencies taken as sets. */
export const samePlan = (a: TeamPlan, b: TeamPlan | null | undefined) => Boolean(b) && normalForm(a) === normalForm(b!);

export class PlanDraft {
  summary = $state("");
  items = $state<DraftItem[]>([]);
  private nextKey = 0;

  /** `workers` are the ids a new item may be given, the first its assignee. */
  constructor(
    readonly proposed: TeamPlan,
    private readonly workers: string[],
  ) {
    this.summary = proposed.summary;
    this.items = proposed.items.map((item) => this.itemOf(item.id, item));
  }

  /** Adds an empty item for the first worker, with an id no other item has. */
  add(): void {
    const taken = new Set(this.items.map((item) => item.id));
    let number = this.items.length + 1;
    while (taken.has(`item-${number}`)) number += 1;
    this.items.push(this.itemOf(`item-${number}`, null));
  }

  /** Removes an item; the others no longer depend on it. */
  remove(key: number): void {
    const gone = this.items.find((item) => item.key === key);
    if (!gone) return;
    this.items = this.items.filter((item) => item !== gone);
    for (const item of this.items) item.dependsOn = item.dependsOn.filter((id) => id !== gone.id);
  }

  setDependency(item: DraftItem, on: string, depends: boolean): void {
    const others = item.dependsOn.filter((id) => id !== on);
    item.dependsOn = depends ? [...others, on] : others;
  }

  toPlan(): TeamPlan {
    return {
      summary: this.summary,
      items: this.items.map((item) => ({
        assigneeMemberId: item.assigneeMemberId,
        completionCriteria: entriesOf(item.completionCriteria, item.proposed?.completionCriteria),
        dependsOn: item.dependsOn,
        fileHints: entriesOf(item.fileHints, item.proposed?.fileHints),
        id: item.id,
        instructions: item.instructions,
        title: item.title,
        userReviewCriteria: entriesOf(item.userReviewCriteria, item.proposed?.userReviewCriteria),
      })),
    };
  }

  /** Whether the plan differs from the one proposed. */
  get edited(): boolean {
    return !samePlan(this.toPlan(), this.proposed);
  }

  private itemOf(id: string, proposed: PlannedWorkItem | null): DraftItem {
    return {
      key: this.nextKey++,
      id,
      title: proposed?.title ?? "",
      instructions: proposed?.instructions ?? "",
      assigneeMemberId: proposed?.assigneeMemberId ?? this.workers[0] ?? "",
      dependsOn: [...(proposed?.dependsOn ?? [])],
      completionCriteria: asText(proposed?.completionCriteria ?? []),
      fileHints: asText(proposed?.fileHints ?? []),
      userReviewCriteria: asText(proposed?.userReviewCriteria ?? []),
      proposed,
    };
  }
}
