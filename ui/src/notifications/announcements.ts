// What is worth a desktop notification: a run or thread that comes to need
// the user's input, completes or fails. Each item's condition is remembered,
// so a change is announced once, not again with each snapshot or update that
// repeats it; the first sighting of an item only records where it stands.

import type { NotificationNavigation, NotificationRequest } from "../desktop_shell/api";
import type { AgentRun, AgentTask } from "../runs/api";
import type { WorkspaceThread } from "../threads/api";

/** The preference that governs each kind of announcement. */
export type AnnouncementKind = "needsInput" | "taskCompleted" | "taskFailed";

/** The stored notification choices. */
export interface NotificationPreferences {
  enabled: boolean;
  needsInput: boolean;
  taskCompleted: boolean;
  taskFailed: boolean;
}

/** One run or thread as the notifier watches it. */
export interface Watched {
  key: string;
  condition: AnnouncementKind | null;
  title: string;
  body: string;
  navigation: NotificationNavigation;
}

const TITLE_BYTES = 120;
const BODY_BYTES = 500;
// Identifiers the notification command takes in a navigation target.
const IDENTIFIER = /^[A-Za-z0-9._-]{1,128}$/;

export function runCondition(run: AgentRun): AnnouncementKind | null {
  if (run.status === "completed") return "taskCompleted";
  if (run.status === "failed") return "taskFailed";
  if (run.status === "cancelled") return null;
  return run.needsInput ? "needsInput" : null;
}

/** A thread that went back to idle has finished its turn. */
export function threadCondition(thread: WorkspaceThread): AnnouncementKind | null {
  if (thread.status === "failed") return "taskFailed";
  if (thread.status === "waiting-input" || (thread.needsInput && thread.status !== "archived")) return "needsInput";
  if (thread.status === "idle") return "taskCompleted";
  return null;
}

/** Whether the preferences and the window's focus let an announcement of `kind` through. */
export function shouldPost(kind: AnnouncementKind, preferences: NotificationPreferences | null, focused: boolean): boolean {
  return !focused && preferences !== null && preferences.enabled && preferences[kind];
}

/** The stored choices, or null when the document holds none that can be read. */
export function notificationPreferences(stored: { notifications?: unknown } | undefined): NotificationPreferences | null {
  const section = stored?.notifications as Record<string, unknown> | undefined;
  if (!section || typeof section !== "object") return null;
  const keys = ["enabled", "needsInput", "taskCompleted", "taskFailed"] as const;
  if (!keys.every((key) => typeof section[key] === "boolean")) return null;
  return section as unknown as NotificationPreferences;
}

/**
 * Text as the notification command takes it: control characters (but the
 * body's tab and line feed) become spaces, and it is cut to `bytes` bytes of
 * UTF-8 on a character's border.
 */
export function fitText(text: string, bytes: number, keepLines: boolean): string {
  const unsafe = keepLines ? /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g : /[\u0000-\u001f\u007f-\u009f]/g;
  const clean = text.replace(unsafe, " ");
  const encoder = new TextEncoder();
  if (encoder.encode(clean).length <= bytes) return clean;
  let out = "";
  let used = 0;
  const ellipsis = encoder.encode("…").length;
  for (const character of clean) {
    const size = encoder.encode(character).length;
    if (used + size + ellipsis > bytes) break;
    out += character;
    used += size;
  }
  return `${out}…`;
}

function target(members: Omit<NotificationNavigation, "view">): NotificationNavigation {
  const navigation: NotificationNavigation = { view: "workspace" };
  for (const [key, value] of Object.entries(members) as [keyof typeof members, string | undefined][])
    if (value !== undefined && IDENTIFIER.test(value)) navigation[key] = value;
  return navigation;
}

const RUN_TITLES: Record<AnnouncementKind, string> = {
  needsInput: "An agent needs your input",
  taskCompleted: "Task completed",
  taskFailed: "Task failed",
};
const THREAD_TITLES: Record<AnnouncementKind, string> = {
  needsInput: "A thread needs your input",
  taskCompleted: "A thread finished its turn",
  taskFailed: "A thread failed",
};

export function watchedRuns(tasks: AgentTask[]): Watched[] {
  return tasks.flatMap((task) =>
    task.runs.map((run) => {
      const condition = runCondition(run);
      return {
        key: `run:${run.id}`,
        condition,
        title: condition ? RUN_TITLES[condition] : "",
        body: `${run.agent}: ${task.prompt || "a task"}`,
        navigation: target({ workspaceId: task.workspaceId, taskId: task.id, runId: run.id }),
      };
    }),
  );
}

export function watchedThreads(threads: WorkspaceThread[]): Watched[] {
  return threads.map((thread) => {
    const condition = threadCondition(thread);
    return {
      key: `thread:${thread.id}`,
      condition,
      title: condition ? THREAD_TITLES[condition] : "",
      body: thread.title || "Thread",
      navigation: target({ workspaceId: thread.workspaceId, threadId: thread.id }),
    };
  });
}

/** The notification command's request for an item. */
export function requestFor(item: Watched): NotificationRequest {
  return {
    title: fitText(item.title, TITLE_BYTES, false),
    body: fitText(item.body, BODY_BYTES, true),
    navigation: item.navigation,
  };
}

/** Remembers each item's condition and tells which items changed to a new one. */
export class Transitions {
  private readonly seen = new Map<string, AnnouncementKind | null>();

  /** The items whose condition became a new, announceable one since they were last seen. */
  changed(items: Watched[]): Watched[] {
    const changed: Watched[] = [];
    for (const item of items) {
      const known = this.seen.has(item.key);
      const before = this.seen.get(item.key) ?? null;
      this.seen.set(item.key, item.condition);
      if (known && item.condition !== null && item.condition !== before) changed.push(item);
    }
    return changed;
  }
}
