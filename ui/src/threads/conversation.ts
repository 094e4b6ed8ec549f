// A thread's stored events folded into what the conversation shows: the
// user's and the agent's messages (streamed pieces joined per item), tool
// activity gathered per item, approvals with their answers, and the turns'
// failures. Pure: the store keeps the events, the view renders the items.

import { diagnosticLevel, isDiagnosticEvent, isRetryEvent, retryAttempt, retryHeading } from "../runs/agent_notices";
import type { ThreadEvent } from "./api";
import { editorContextNote } from "./editor_context";

export interface MessageItem {
  type: "message";
  key: string;
  role: "user" | "assistant";
  /** "message", "reasoning" or "plan". */
  variant: string;
  text: string;
  streaming: boolean;
  /** For a message sent from the editor: the file and lines it is about. */
  context?: string;
}

export interface ToolItem {
  type: "tool";
  key: string;
  /** In a reader's words ("Command", "File change"), whatever the agent named its item. */
  title: string;
  status: string;
  command: string | null;
  output: string;
  /** Paths a file change touched, when it says. */
  paths: string[];
  /** What the row is about, shown beside its title: the command, or the files changed. */
  subject: string | null;
}

/** One file a change touches, with its diff when the agent gave one. */
export interface FileChangeDetail {
  path: string;
  diff: string | null;
}

export interface ApprovalItem {
  type: "approval";
  key: string;
  requestId: string;
  text: string;
  command: string | null;
  /** For a file change: the files it changes and their diffs. */
  changes: FileChangeDetail[];
  /** The decision given, or null while it waits. */
  decision: string | null;
  /** An approval whose turn ended without an answer. */
  expired: boolean;
}

export interface NoticeItem {
  type: "notice";
  key: string;
  /** "retry": the agent retries by itself; a row of retries is one notice showing the latest. */
  kind: "failed" | "stopped" | "info" | "retry";
  title: string;
  text: string;
  /** The agent's own words for a failure, beside the application's sentence. */
  detail?: string;
}

export type ConversationItem = MessageItem | ToolItem | ApprovalItem | NoticeItem;

const TOOL_KINDS = new Set(["tool-started", "tool-progress", "tool-result", "file-change"]);
const STREAMED: Record<string, string> = {
  "assistant-delta": "message",
  "assistant-message": "message",
  reasoning: "reasoning",
  plan: "plan",
};

function text(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function itemOf(event: ThreadEvent): Record<string, unknown> {
  const item = event.payload.item;
  return item && typeof item === "object" ? (item as Record<string, unknown>) : {};
}

// What the user approves is the request's own command, never one an earlier
// event of the same item showed. An argument list is written as a shell would
// read it back, so that the words' borders show.
function requestedCommand(value: unknown): string | null {
  if (typeof value === "string") return value;
  if (!Array.isArray(value) || !value.length || !value.every((word) => typeof word === "string")) return null;
  return value.map((word: string) => (/^[\w@%+=:,./-]+$/u.test(word) ? word : `'${word.replaceAll("'", `'\\''`)}'`)).join(" ");
}

// The words run events use for the items agents name in their own terms.
const ITEM_WORDS: Record<string, string> = {
  commandexecution: "Command",
  filechange: "File change",
  mcptoolcall: "Tool call",
  dynamictoolcall: "Tool call",
  websearch: "Web search",
  collabtoolcall: "Tool call",
  imageview: "Image view",
};

/** An item's title as a user reads it: "commandExecution" is a "Command", "fileChange" a "File change". */
export function toolTitle(title: string): string {
  const known = ITEM_WORDS[title.replace(/[\s_-]/gu, "").toLowerCase()];
  if (known) return known;
  if (/\s/u.test(title) || !/[a-z][A-Z]|_/u.test(title)) return title;
  const words = title
    .replace(/([a-z0-9])([A-Z])/gu, "$1 $2")
    .replaceAll("_", " ")
    .trim()
    .toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** The files a payload's changes touch: its item's (Codex) or its own (Claude Code, OpenCode). */
function fileChangesOf(payload: Record<string, unknown>): FileChangeDetail[] {
  const item = payload.item && typeof payload.item === "object" ? (payload.item as Record<string, unknown>) : {};
  const changes = Array.isArray(item.changes) ? item.changes : payload.changes;
  if (!Array.isArray(changes)) return [];
  return changes.flatMap((change) => {
    const entry = (change ?? {}) as Record<string, unknown>;
    const path = text(entry.path);
    return path === null ? [] : [{ path, diff: text(entry.diff) }];
  });
}

/**
 * Folds a thread's events as they grow. When the events only gained newer
 * ones since the last fold, only those are folded, and the entries they
 * change are fresh objects while the others keep theirs (a view keyed on the
 * entries redraws only what changed); any other change folds everything
 * again, keeping the objects of entries that did not change.
 */
export class ConversationFolder {
  private events: ThreadEvent[] = [];
  private items: ConversationItem[] = [];
  /** Entry positions: streamed messages by variant, turn and item; tools by turn and item; approvals by request. */
  private streamed = new Map<string, number>();
  private tools = new Map<string, number>();
  private approvals = new Map<string, number>();
  /** The files each item's change touches, for the approval that asks to make it. */
  private changes = new Map<string, FileChangeDetail[]>();
  private open = new Set<number>();
  /** Entries already copied in this fold. */
  private fresh = new Set<number>();

  fold(events: ThreadEvent[]): ConversationItem[] {
    const known = this.events.length;
    const grown = known > 0 && events.length >= known && events[0] === this.events[0] && events[known - 1] === this.events[known - 1];
    if (grown) {
      if (events.length === known) return this.items;
      // A new list: the one returned before stays as it was.
      this.items = this.items.slice();
      this.fresh.clear();
      for (let index = known; index < events.length; index++) this.add(events[index]!);
      this.events = events;
      return this.items;
    }
    const previous = this.items;
    this.events = events;
    this.items = [];
    this.streamed.clear();
    this.tools.clear();
    this.approvals.clear();
    this.changes.clear();
    this.open.clear();
    for (const event of events) this.add(event);
    this.fresh.clear();
    this.items = keepUnchanged(previous, this.items);
    return this.items;
  }

  private push(item: ConversationItem): number {
    this.items.push(item);
    this.fresh.add(this.items.length - 1);
    return this.items.length - 1;
  }

  /** The entry at `index`, copied first when this fold has not changed it yet. */
  private edit<T extends ConversationItem>(index: number): T {
    if (!this.fresh.has(index)) {
      this.items[index] = { ...this.items[index]! };
      this.fresh.add(index);
    }
    return this.items[index] as T;
  }

  private closeOpenApprovals(): void {
    for (const index of this.open) {
      const approval = this.items[index] as ApprovalItem;
      if (approval.decision === null && !approval.expired) this.edit<ApprovalItem>(index).expired = true;
    }
    this.open.clear();
  }

  private add(event: ThreadEvent): void {
    const streamedVariant = STREAMED[event.kind];
    if (event.role === "system" && event.kind === "assistant-message") {
      // Records the application writes itself (applies, undos) read as notices.
      this.push({ type: "notice", key: event.id, kind: "info", title: event.title ?? "", text: event.text ?? "" });
    } else if (event.kind === "user-message") {
      this.closeOpenApprovals();
      this.streamed.clear();
      const context = editorContextNote(event.payload);
      this.push({
        type: "message",
        key: event.id,
        role: "user",
        variant: "message",
        text: event.text ?? "",
        streaming: false,
        ...(context ? { context } : {}),
      });
    } else if (streamedVariant) {
      const key = `${streamedVariant}:${event.turnId ?? ""}:${event.itemId ?? event.id}`;
      let index = this.streamed.get(key);
      if (index === undefined) {
        index = this.push({ type: "message", key: event.id, role: "assistant", variant: streamedVariant, text: "", streaming: true });
        this.streamed.set(key, index);
      }
      const item = this.edit<MessageItem>(index);
      // A whole message replaces the pieces streamed before it.
      if (event.kind === "assistant-message") item.text = event.text ?? "";
      else item.text += event.text ?? "";
      item.streaming = event.status === "streaming";
    } else if (TOOL_KINDS.has(event.kind)) {
      // Agents number their tools per turn: two turns may reuse an id.
      const key = event.itemId === null ? event.id : `${event.turnId ?? ""}:${event.itemId}`;
      const details = itemOf(event);
      let index = this.tools.get(key);
      if (index === undefined) {
        index = this.push({ type: "tool", key: event.id, title: "", status: "", command: null, output: "", paths: [], subject: null });
        this.tools.set(key, index);
      }
      const tool = this.edit<ToolItem>(index);
      // A command's output does not rename the command it belongs to.
      if (event.kind !== "tool-progress" || !tool.title) tool.title = toolTitle(event.title ?? tool.title);
      if (!tool.title) tool.title = event.kind === "file-change" ? "File change" : "Tool";
      tool.status = event.status ?? text(details.status) ?? tool.status;
      // Codex names its command in its item; Claude Code and OpenCode in the
      // payload itself (OpenCode only in the completed event it sends alone).
      tool.command = text(details.command) ?? (event.kind !== "tool-progress" ? text(event.payload.command) : null) ?? tool.command;
      tool.output = text(event.payload.outputTail) ?? text(details.aggregatedOutput) ?? tool.output;
      const changes = fileChangesOf(event.payload);
      if (changes.length) {
        tool.paths = changes.map((change) => change.path);
        this.changes.set(key, changes);
      }
      tool.subject = tool.command ?? (tool.paths.length ? tool.paths.join(", ") : null);
    } else if (event.kind === "approval-requested" || event.kind === "question-requested") {
      const requestId = text(event.payload.requestId) ?? event.itemId ?? event.id;
      // A file change's request names only its item: the files and diffs it
      // would write are the item's, as the agent reported them before asking.
      const itemId = text(event.payload.itemId) ?? event.itemId;
      const itemKey = itemId === null ? null : `${event.turnId ?? ""}:${itemId}`;
      const own = fileChangesOf(event.payload);
      const index = this.push({
        type: "approval",
        key: event.id,
        requestId,
        text: event.text ?? event.title ?? "The agent asks for approval.",
        command: requestedCommand(event.payload.command),
        changes: own.length ? own : ((itemKey !== null ? this.changes.get(itemKey) : undefined) ?? []),
        decision: null,
        expired: false,
      });
      this.approvals.set(requestId, index);
      this.open.add(index);
    } else if (event.kind === "approval-resolved" || event.kind === "question-resolved") {
      const requestId = text(event.payload.requestId) ?? event.itemId ?? event.id;
      const index = this.approvals.get(requestId);
      if (index !== undefined) {
        this.edit<ApprovalItem>(index).decision = text(event.payload.decision) ?? event.text ?? "answered";
        this.open.delete(index);
      }
    } else if (isRetryEvent(event)) {
      const last = this.items.length - 1;
      const previous = this.items[last];
      const notice = { title: retryHeading(retryAttempt(event)), text: event.text ?? "" };
      if (previous?.type === "notice" && previous.kind === "retry") Object.assign(this.edit<NoticeItem>(last), notice);
      else this.push({ type: "notice", key: event.id, kind: "retry", ...notice });
    } else if (isDiagnosticEvent(event) && event.text) {
      const level = diagnosticLevel(event.status);
      this.push({
        type: "notice",
        key: event.id,
        kind: level === "error" ? "failed" : "info",
        title: level === "error" ? "Agent error" : "Agent note",
        text: event.text,
      });
    } else if (event.kind === "turn-completed" || event.kind === "turn-failed") {
      this.closeOpenApprovals();
      for (const index of this.streamed.values()) if ((this.items[index] as MessageItem).streaming) this.edit<MessageItem>(index).streaming = false;
      this.streamed.clear();
      // A failure whose sentence already carries the agent's words shows them once.
      const cause = text(event.payload.detail);
      const detail = cause && !(event.text ?? "").includes(cause) ? cause : null;
      if (event.kind === "turn-failed")
        this.push({
          type: "notice",
          key: event.id,
          kind: "failed",
          title: event.title ?? "Turn failed",
          text: event.text ?? "",
          ...(detail ? { detail } : {}),
        });
      else if (event.status === "interrupted") this.push({ type: "notice", key: event.id, kind: "stopped", title: event.title ?? "Turn stopped", text: "" });
    }
  }
}

export function foldConversation(events: ThreadEvent[]): ConversationItem[] {
  return new ConversationFolder().fold(events);
}

/** The approvals still waiting for an answer, oldest first. */
export function pendingApprovals(items: ConversationItem[]): ApprovalItem[] {
  return items.filter((item): item is ApprovalItem => item.type === "approval" && item.decision === null && !item.expired);
}

/** Statuses in which a turn is under way. */
export function isBusy(status: string): boolean {
  return status === "starting" || status === "running" || status === "waiting-input";
}

export interface AppliedCheckpoints {
  preApplyCheckpointId: string;
  appliedCheckpointId: string;
}

/** The checkpoints of the newest apply record when it still stands (not undone since). */
export function lastApply(events: ThreadEvent[]): AppliedCheckpoints | null {
  for (let index = events.length - 1; index >= 0; index--) {
    const payload = events[index]!.payload;
    const pre = text(payload.preApplyCheckpointId);
    const applied = text(payload.appliedCheckpointId);
    if (!pre || !applied) continue;
    const outcome = text(payload.outcome);
    return outcome === "applied" || outcome === "partially-applied" ? { preApplyCheckpointId: pre, appliedCheckpointId: applied } : null;
  }
  return null;
}

function sameItem(a: ConversationItem, b: ConversationItem): boolean {
  if (a.type !== b.type) return false;
  const left = a as unknown as Record<string, unknown>;
  const right = b as unknown as Record<string, unknown>;
  for (const key of Object.keys(left)) {
    const x = left[key];
    const y = right[key];
    if (Array.isArray(x) && Array.isArray(y) ? x.join("\u0000") !== y.join("\u0000") : x !== y) return false;
  }
  return true;
}

/**
 * The fresh fold with every unchanged entry replaced by the previous fold's
 * object, so that a view keyed on the entries redraws only what changed.
 */
export function keepUnchanged(previous: ConversationItem[], next: ConversationItem[]): ConversationItem[] {
  if (!previous.length) return next;
  const byKey = new Map(previous.map((item) => [item.key, item]));
  return next.map((item) => {
    const before = byKey.get(item.key);
    return before && (before === item || sameItem(before, item)) ? before : item;
  });
}
