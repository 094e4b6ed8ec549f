// Desktop notifications while the window is in the background: watches the
// runs of the desktop snapshot and the threads the threads store follows,
// posts what the stored preferences ask for, and opens the run or thread a
// clicked notification names.

import { desktopShellApi, type NotificationNavigation, type NotificationRequest } from "../desktop_shell/api";
import { navigation, type Navigation } from "../base/navigation.svelte";
import { toasts } from "../base/toasts.svelte";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { runs, type RunsStore } from "../runs/store.svelte";
import { openThreadTab } from "../threads/new_thread";
import { threads, type ThreadsStore } from "../threads/store.svelte";
import type { WorkspaceThread } from "../threads/api";
import { inNativeWindow, onEvent } from "../transport/bridge";
import { notificationPreferences, requestFor, shouldPost, Transitions, watchedRuns, watchedThreads, type Watched } from "./announcements";

export const NOTIFICATION_CLICK_EVENT = "quillmarrow://notification-click";

/**
 * Follows whether the window is in front, where the user sees a change
 * without a notification: focused since it last got or lost the focus, and
 * not hidden.
 */
function trackFocus(): { focused: () => boolean; stop: () => void } {
  let focused = document.hasFocus();
  const onFocus = (event: Event) => {
    if (event.target === window) focused = true;
  };
  const onBlur = (event: Event) => {
    if (event.target === window) focused = false;
  };
  window.addEventListener("focus", onFocus);
  window.addEventListener("blur", onBlur);
  return {
    focused: () => focused && document.visibilityState === "visible",
    stop: () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
    },
  };
}

/** Every thread the threads store knows, the open one's state first. */
function knownThreads(threads: ThreadsStore): WorkspaceThread[] {
  const byId = new Map<string, WorkspaceThread>();
  for (const state of Object.values(threads.threads)) byId.set(state.thread.id, state.thread);
  for (const list of Object.values(threads.lists)) for (const thread of list) if (!byId.has(thread.id)) byId.set(thread.id, thread);
  return [...byId.values()];
}

/** What a clicked notification is opened with: the window's own stores unless given others. */
export interface NotificationOpeners {
  navigation: Navigation;
  runs: RunsStore;
  threads: ThreadsStore;
  document: DocumentStore;
  openThread: typeof openThreadTab;
}

const windowOpeners = (): NotificationOpeners => ({ navigation, runs, threads, document: desktopDocument, openThread: openThreadTab });

/** Opens what a clicked notification names: a task (on its run) or a thread, in its workspace. */
export async function openTarget(target: NotificationNavigation, openers = windowOpeners()): Promise<void> {
  const { navigation, runs, threads, openThread } = openers;
  const desktop = openers.document;
  navigation.show("workspaces");
  const workspaceId = target.workspaceId;
  if (target.taskId) {
    const task = runs.task(target.taskId);
    if (task) return runs.open(task, target.runId ?? undefined);
  }
  if (target.threadId && workspaceId) {
    if (desktop.activeWorkspaceId !== workspaceId) await desktop.activate(workspaceId);
    const known = knownThreads(threads).find((thread) => thread.id === target.threadId);
    return openThread(workspaceId, { id: target.threadId, title: known?.title ?? "Thread" });
  }
  if (workspaceId && desktop.workspaces.some((workspace) => workspace.id === workspaceId)) await desktop.activate(workspaceId);
}

export class Notifier {
  private readonly runTransitions = new Transitions();
  private readonly threadTransitions = new Transitions();
  private failureShown = false;

  /**
   * `tellFailures`: whether a notification that could not be shown is told
   * (once). A page in a browser is not: the application it talks to may run
   * without a desktop, and the page was never promised notifications.
   */
  constructor(
    private readonly post: (request: NotificationRequest) => Promise<unknown>,
    private readonly focused: () => boolean,
    private readonly tellFailures = true,
  ) {}

  /** Takes the items as they stand now and posts what changed, as the preferences and focus allow. */
  observe(runItems: Watched[], threadItems: Watched[], stored: { notifications?: unknown } | undefined): NotificationRequest[] {
    const changed = [...this.runTransitions.changed(runItems), ...this.threadTransitions.changed(threadItems)];
    if (changed.length === 0) return [];
    const preferences = notificationPreferences(stored);
    const focused = this.focused();
    const posted = changed.filter((item) => shouldPost(item.condition!, preferences, focused)).map(requestFor);
    for (const request of posted) void this.send(request);
    return posted;
  }

  private async send(request: NotificationRequest): Promise<void> {
    try {
      await this.post(request);
    } catch (error) {
      console.warn("A desktop notification could not be shown", error);
      // Once is enough: with no notification service every later one fails alike.
      if (this.tellFailures && !this.failureShown) toasts.failure("Desktop notifications could not be shown", error);
      this.failureShown = true;
    }
  }
}

/** Starts watching and listening for clicks; returns what stops both. */
export function startNotifications(): () => void {
  const focus = trackFocus();
  const notifier = new Notifier(desktopShellApi.showNotification, focus.focused, inNativeWindow());
  threads.listen();
  // The runs follow their updates from the start, not once a task view opens.
  runs.listen();
  const stopWatching = $effect.root(() => {
    $effect(() => {
      const snapshot = desktopDocument.snapshot;
      if (!snapshot) return;
      notifier.observe(watchedRuns(runs.tasks), watchedThreads(knownThreads(threads)), snapshot.preferences);
    });
  });
  // A click is answered when it comes; none is read again.
  const stopListening = onEvent(NOTIFICATION_CLICK_EVENT, (target) => void openTarget(target), null);
  return () => {
    focus.stop();
    stopWatching();
    stopListening();
  };
}
