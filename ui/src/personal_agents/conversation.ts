// A conversation as the chat shows it: records in their order, where a
// record that arrives again under the same id (a reply still streaming, a
// tool call that changed) replaces the earlier one in its place.

import type { AgentMessageEvent, ChatMessage } from "./api";

export function mergeMessage(messages: ChatMessage[], entry: ChatMessage): ChatMessage[] {
  const at = messages.findIndex((message) => message.id === entry.id);
  if (at < 0) return [...messages, entry];
  // A partial reply never replaces the finished record it belongs to.
  if (entry.streaming && !messages[at]!.streaming) return messages;
  const next = messages.slice();
  next[at] = entry;
  return next;
}

/** Whether an event belongs to the conversation of an agent, or of a group. */
export function belongsTo(event: AgentMessageEvent, view: { kind: "agent" | "group"; id: string }): boolean {
  return view.kind === "agent" ? event.agentId === view.id : event.groupId === view.id;
}

/** "every 90 minutes", "daily at 18:00", "weekly on mon at 09:30". */
export function scheduleText(kind: string, value: string): string {
  if (kind === "interval") return `every ${value} minutes`;
  if (kind === "daily") return `daily at ${value}`;
  if (kind === "weekly") {
    const [day, time] = value.split("@");
    return `weekly on ${day} at ${time}`;
  }
  return kind;
}

const OPTION_KINDS = new Set(["allow_once", "allow_always", "reject_once", "reject_always"]);

/**
 * What a permission option does, shown beside the label its agent gave it
 * (a label can say anything): one of the protocol's kinds, or that the agent
 * gave none it knows.
 */
export function optionKind(kind: string | undefined): string {
  return kind !== undefined && OPTION_KINDS.has(kind) ? kind : "kind unknown";
}
