// The replies the user sent to a run, and where it was hibernated and
// resumed: the run's events hold only what the agent printed, and History
// keeps each reply ("agent.message.sent"), hibernation ("agent.run.hibernated")
// and resume ("agent.run.resumed"), so the run view reads them from there to
// begin each turn with what began it.

import { timelineApi } from "../timeline/api";
import type { RunMark } from "./events";

// The history command's largest page; a run with more marks shows its newest.
const PAGE = 200;

const PAUSES: Record<string, "hibernated" | "resumed"> = {
  "agent.run.hibernated": "hibernated",
  "agent.run.resumed": "resumed",
};

export async function runMarks(runId: string): Promise<RunMark[]> {
  const page = await timelineApi.list({ runId, limit: PAGE });
  return page.events.flatMap((event): RunMark[] => {
    if (event.type === "agent.message.sent" && typeof event.payload.message === "string")
      return [{ id: event.id, occurredAt: event.occurredAt, kind: "reply", text: event.payload.message }];
    const kind = PAUSES[event.type];
    return kind ? [{ id: event.id, occurredAt: event.occurredAt, kind, text: "" }] : [];
  });
}
