// A conversation as the chat shows it: records in their order, where a
// record that arrives again under the same id (a reply still streaming, a
// tool call that changed) replaces the earlier one in its place.

import type { AgentMessageEvent, ChatMessage, ToolActivity } from "./api";

const textOf = (value: unknown): string | null => (typeof value === "string" ? value : null);

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

function toolOf(value: unknown): ToolActivity | undefined {
  const id = isRecord(value) ? textOf(value.id) : null;
  if (!isRecord(value) || id === null) return undefined;
  const tool: ToolActivity = { id };
  for (const key of ["status", "kind", "input", "output"] as const) {
    const member = textOf(value[key]);
    if (member !== null) tool[key] = member;
  }
  return tool;
}

/**
 * An event's record as the chat shows it, or null when it lacks what every
 * record has: the log's records are written by hand on the back end, so
 * their members are read one by one rather than taken on trust.
 */
export function chatMessageOf(entry: AgentMessageEvent["entry"]): ChatMessage | null {
  const [id, role, text, createdAt] = [textOf(entry.id), textOf(entry.role), textOf(entry.text), textOf(entry.createdAt)];
  if (id === null || role === null || text === null || createdAt === null) return null;
  const message: ChatMessage = { id, role, text, createdAt, authorId: textOf(entry.authorId), authorName: textOf(entry.authorName) };
  if (typeof entry.streaming === "boolean") message.streaming = entry.streaming;
  const tool = toolOf(entry.tool);
  if (tool) message.tool = tool;
  return message;
}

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

export type OptionKind = "allow_once" | "allow_always" | "reject_once" | "reject_always";

// The protocol's kinds, in the order their buttons stand: allowing before
// rejecting, and within each, once before always.
const KIND_ORDER: OptionKind[] = ["allow_once", "allow_always", "reject_once", "reject_always"];
const KIND_WORDS: Record<OptionKind, string> = {
  allow_once: "Allow once",
  allow_always: "Allow always",
  reject_once: "Reject once",
  reject_always: "Reject always",
};

const knownKind = (kind: string | undefined): OptionKind | null =>
  kind !== undefined && (KIND_ORDER as string[]).includes(kind) ? (kind as OptionKind) : null;

// What a label claims. "Don't ask again" says always, not no, so the
// lasting phrases are taken out before the label is read for yes or no.
const ALWAYS_WORDS = /\b(always|every time|forever|permanently|from now on|(?:don'?t|do not|never) ask again|remember)\b/g;
const ONCE_WORDS = /\b(once|this time|just this|only this|for now)\b/;
const ALLOW_WORDS = /\b(allow|allowed|accept|approve|yes|ok|okay|proceed|continue|permit|grant|run)\b/;
const REJECT_WORDS = /\b(reject|deny|decline|no|cancel|block|refuse|disallow|forbid|stop|skip|don'?t|do not|never)\b/;

/** Where an option's label says otherwise than its kind, in words; null where it does not. */
export function labelContradiction(label: string, kind: OptionKind): string | null {
  const words = label.toLowerCase().replace(/\u2019/g, "'");
  const lasting = ALWAYS_WORDS.test(words);
  ALWAYS_WORDS.lastIndex = 0;
  const rest = words.replace(ALWAYS_WORDS, " ");
  const allows = ALLOW_WORDS.test(rest);
  const rejects = REJECT_WORDS.test(rest);
  const once = ONCE_WORDS.test(rest);
  const allowing = kind.startsWith("allow");
  const always = kind.endsWith("always");
  const found: string[] = [];
  if (allowing && rejects && !allows) found.push("the label says reject, but this option allows");
  if (!allowing && allows && !rejects) found.push("the label says allow, but this option rejects");
  if (always && once && !lasting) found.push("the label says once, but this option counts for always");
  if (!always && lasting && !once) found.push("the label says always, but this option counts for this time only");
  if (!found.length) return null;
  const text = found.join("; ");
  return `${text[0]!.toUpperCase()}${text.slice(1)}.`;
}

export interface PermissionButton<Option> {
  option: Option;
  kind: OptionKind | null;
  /** What the button does, drawn first: the kind in words. */
  words: string;
  /**
   * The agent's label drawn beside the words, null where it says nothing
   * more than they do ("Allow once" on an allow-once option); where two
   * buttons would otherwise read alike, with their place among them.
   */
  label: string | null;
  /** Only the narrowest yes is drawn as the primary answer. */
  primary: boolean;
  rejects: boolean;
  contradiction: string | null;
}

/**
 * A permission's options as buttons drawn by what they do: the agent names
 * its own options, and a label can say anything, so the kind decides the
 * order, the words and the look, and a label that says otherwise is named.
 * Options of a kind the protocol does not know come last, as the agent gave them.
 */
export function permissionButtons<Option extends { name: string; kind?: string }>(options: Option[]): PermissionButton<Option>[] {
  const rank = (kind: OptionKind | null) => (kind === null ? KIND_ORDER.length : KIND_ORDER.indexOf(kind));
  const buttons = options
    .map((option) => ({ option, kind: knownKind(option.kind) }))
    .sort((a, b) => rank(a.kind) - rank(b.kind))
    .map(({ option, kind }) => {
      const words = kind ? KIND_WORDS[kind] : "Kind unknown";
      return {
        option,
        kind,
        words,
        label: sameWords(option.name, words) ? null : option.name,
        primary: kind === "allow_once",
        rejects: kind?.startsWith("reject") ?? false,
        contradiction: kind ? labelContradiction(option.name, kind) : null,
      };
    });
  // Buttons that read alike are told apart by their place among them.
  const readings = buttons.map((button) => `${button.words}\u0000${normalWords(button.label ?? "")}`);
  buttons.forEach((button, index) => {
    const alike = readings.filter((reading) => reading === readings[index]).length;
    if (alike < 2) return;
    const place = readings.slice(0, index + 1).filter((reading) => reading === readings[index]).length;
    button.label = button.label ? `${button.label} (${place} of ${alike})` : `option ${place} of ${alike}`;
  });
  // Only one answer is primary: the first that allows once.
  const first = buttons.find((button) => button.primary);
  for (const button of buttons) button.primary = button === first;
  return buttons;
}

const normalWords = (text: string) =>
  text
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, " ")
    .trim();
const sameWords = (label: string, words: string) => normalWords(label) === normalWords(words);
