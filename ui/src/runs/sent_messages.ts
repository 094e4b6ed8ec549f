// The replies the user sent to a run: the run's events hold only what the
// agent printed, and History keeps each reply ("agent.message.sent"), so the
// run view reads them from there to begin each turn with its reply.

import { timelineApi } from "../timeline/api";
import type { SentMessage } from "./events";

// The history command's largest page; a run with more replies shows its newest.
const PAGE = 200;

export async function sentMessages(runId: string): Promise<SentMessage[]> {
  const page = await timelineApi.list({ runId, limit: PAGE });
  return page.events
    .filter((event) => event.type === "agent.message.sent" && typeof event.payload.message === "string")
    .map((event) => ({ id: event.id, occurredAt: event.occurredAt, text: event.payload.message as string }));
}
