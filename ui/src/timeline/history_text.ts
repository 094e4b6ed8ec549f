// History's sentences that depend on its figures. Beside the heading: how
// many events the filters match. The kind narrows only the events loaded so far (the listing command has no
// kind filter), so with a kind chosen the sentence counts what the list
// shows, and says when more pages may hold more of that kind.

export interface HistoryCounts {
  /** What the listing command counts for the other filters; null before its first answer. */
  total: number | null;
  /** Events loaded so far, of any kind. */
  loaded: number;
  /** Loaded events of the chosen kind: the rows the list shows. */
  shown: number;
  kind: string;
  /** The command has older pages not loaded yet. */
  hasMore: boolean;
}

const number = (value: number) => value.toLocaleString("en");
const events = (count: number) => `${number(count)} ${count === 1 ? "event" : "events"}`;

export function historyCountSentence({ total, loaded, shown, kind, hasMore }: HistoryCounts): string {
  if (total === null) return "";
  if (!kind) return `${events(total)} ${total === 1 ? "matches" : "match"}`;
  const ofKind = `${events(shown)} of kind ${kind}`;
  if (!hasMore) return `${ofKind} ${shown === 1 ? "matches" : "match"}`;
  return `${ofKind} in the ${number(loaded)} loaded of ${events(total)}; scroll to load more`;
}

/**
 * The clean-up's question, or why there is nothing to ask: without a
 * retention period, or with no event older than it, the clean-up deletes
 * nothing, so it offers no deletion.
 */
export function cleanupQuestion(retentionDays: number | null, eligibleEventCount: number): { text: string; deletes: boolean } {
  if (retentionDays === null)
    return {
      text: "No retention period is set, so the clean-up has nothing to delete. Settings, Runtime, History sets how many days events are kept.",
      deletes: false,
    };
  // Nothing older than the period: there is nothing to ask.
  if (eligibleEventCount <= 0)
    return { text: `No event is older than the retention period of ${number(retentionDays)} days, so the clean-up has nothing to delete.`, deletes: false };
  return { text: `Delete ${events(eligibleEventCount)} older than the retention period? This cannot be undone.`, deletes: true };
}
