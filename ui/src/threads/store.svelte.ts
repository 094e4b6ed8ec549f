// The threads the window shows: each open thread with its loaded events,
// kept current by "quillmarrow://workspace-thread-update"; each workspace's
// folders and thread lists. Replies replace what they carry; nothing is
// shown as done before its reply.

import { repositoryChanges } from "../base/repository_changes";
import { attempt, attemptOr, type Attempt } from "../base/attempt";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { budgets, type Budgets } from "../preferences/budgets.svelte";
import { FrameBatch } from "../base/frame_batch";
import { THREAD_EVENT_SEQUENCE } from "../base/ordering_keys";
import { onEvent } from "../transport/bridge";
import {
  threadsApi,
  type ApprovalDecision,
  type ConflictStrategy,
  type CreateThreadRequest,
  type EditorContextReceipt,
  type EditorContextRequest,
  type FileContent,
  type RunPreview,
  type ThreadApplyResult,
  type ThreadEvent,
  type ThreadFolder,
  type ThreadPage,
  type ThreadPermissionMode,
  type ThreadUndoResult,
  type ThreadUpdate,
  type WorkspaceThread,
} from "./api";
import { mergeEvents } from "./event_merge";
import type { EditorHandOff } from "./editor_context";

export const THREAD_UPDATE_EVENT = "quillmarrow://workspace-thread-update";
const PAGE_SIZE = 200;
const FLUSH_MS = 100;

/**
 * The newer of two states of a thread. A command's reply and the updates of
 * the turn it started come in any order: a quick turn can end before the
 * reply that began it arrives, and that reply's "starting" must not stay.
 * At an equal sequence the later arrival wins (a rename or a move adds no
 * event), so a reply first hands over the updates that arrived before it.
 */
function newer(current: WorkspaceThread, incoming: WorkspaceThread): WorkspaceThread {
  return THREAD_EVENT_SEQUENCE.after(current.lastEventSequence, incoming.lastEventSequence) ? current : incoming;
}

export interface ThreadState {
  thread: WorkspaceThread;
  events: ThreadEvent[];
  nextBeforeSequence: number | null;
}

/** What a ThreadsStore works with; each defaults to the window's own. */
export interface ThreadsStoreOptions {
  document?: DocumentStore;
  api?: typeof threadsApi;
  onEvent?: typeof onEvent;
  budgets?: Budgets;
}

export class ThreadsStore {
  private readonly document: DocumentStore;
  private readonly api: typeof threadsApi;
  private readonly onEvent: typeof onEvent;
  private readonly budgets: Budgets;

  /** Open threads by id; each entry is replaced whole. */
  threads = $state.raw<Record<string, ThreadState>>({});
  loadErrors = $state.raw<Record<string, string>>({});
  /** Each workspace's folders, by workspace id. */
  folders = $state.raw<Record<string, ThreadFolder[]>>({});
  /** Each workspace's threads (of all its terminal tabs), by workspace id. */
  lists = $state.raw<Record<string, WorkspaceThread[]>>({});
  /** The workspace whose new-thread form is open, or null. */
  #composing = $state<{ workspaceId: string } | null>(null);
  get composing() {
    return this.#composing;
  }
  compose(composing: { workspaceId: string } | null): void {
    this.#composing = composing;
  }
  /** A file of the editor waiting to be handed to a thread, or null. */
  #handOff = $state.raw<EditorHandOff | null>(null);
  get handOff() {
    return this.#handOff;
  }
  handOver(handOff: EditorHandOff | null): void {
    this.#handOff = handOff;
  }
  private stopListening: (() => void) | null = null;
  private opening = new Set<string>();
  private batch = new FrameBatch<ThreadUpdate>((pending) => this.applyUpdates(pending), FLUSH_MS);

  constructor(options: ThreadsStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? threadsApi;
    this.onEvent = options.onEvent ?? onEvent;
    this.budgets = options.budgets ?? budgets;
  }

  /**
   * Starts listening for thread updates (once), and for the changes of thread
   * lists and folders that the document's revision counts (a thread made,
   * renamed, moved or archived, or a folder changed, on any page).
   */
  listen(): void {
    if (this.stopListening) return;
    const stopUpdates = this.onEvent(
      THREAD_UPDATE_EVENT,
      (update) => this.receive(update),
      () => this.readAgain(),
    );
    const stopLists = this.document.onThreadsChanged?.(() => this.readLists()) ?? (() => {});
    this.stopListening = () => {
      stopUpdates();
      stopLists();
    };
  }

  /** Reads each loaded workspace's folders and threads again. */
  private readLists(): void {
    for (const workspaceId of Object.keys(this.lists)) void this.loadWorkspace(workspaceId);
  }

  /**
   * Reads again what the updates sent while the connection was down would
   * have told: each open thread's newest page and each loaded workspace's
   * list (a turn that ended meanwhile reads as ended).
   */
  readAgain(): void {
    for (const threadId of Object.keys(this.threads)) void this.refresh(threadId);
    this.readLists();
  }

  /** Stops listening; the store takes no further updates. */
  destroy(): void {
    this.stopListening?.();
    this.stopListening = null;
  }

  /**
   * Takes an update; updates are gathered and applied together once a frame
   * (or after FLUSH_MS when the window draws no frames), so that a turn
   * streaming hundreds of updates a second redraws the view once a frame.
   */
  receive(update: ThreadUpdate): void {
    if (!update?.thread?.id) return;
    this.batch.add(update.thread.id, update);
  }

  /** Applies the gathered updates now. */
  flush(): void {
    this.batch.flush();
  }

  private applyUpdates(pending: Map<string, ThreadUpdate[]>): void {
    let next = this.threads;
    for (const [id, updates] of pending) {
      let thread = updates[updates.length - 1]!.thread;
      const current = next[id];
      if (current) {
        // A command's reply may have brought a newer state of the thread meanwhile.
        thread = newer(current.thread, thread);
        next = {
          ...next,
          [id]: {
            ...current,
            thread,
            events: mergeEvents(
              current.events,
              updates.flatMap((update) => update.events ?? []),
            ),
          },
        };
      }
      this.replaceInList(thread);
    }
    if (next !== this.threads) this.threads = next;
  }

  private replaceInList(thread: WorkspaceThread): void {
    const list = this.lists[thread.workspaceId];
    if (!list) return;
    const archived = thread.status === "archived" || thread.archivedAt !== null;
    const others = list.filter((candidate) => candidate.id !== thread.id);
    this.lists = { ...this.lists, [thread.workspaceId]: archived ? others : [thread, ...others] };
  }

  private applyPage(page: ThreadPage): void {
    this.batch.flush();
    const current = this.threads[page.thread.id];
    const events = current ? mergeEvents(current.events, page.events) : page.events;
    const thread = current ? newer(current.thread, page.thread) : page.thread;
    this.threads = {
      ...this.threads,
      [page.thread.id]: {
        thread,
        events,
        nextBeforeSequence: current ? current.nextBeforeSequence : page.nextBeforeSequence,
      },
    };
    this.replaceInList(thread);
  }

  private applyThread(incoming: WorkspaceThread): void {
    this.batch.flush();
    const current = this.threads[incoming.id];
    const thread = current ? newer(current.thread, incoming) : incoming;
    if (current) this.threads = { ...this.threads, [thread.id]: { ...current, thread } };
    this.replaceInList(thread);
  }

  async open(threadId: string): Promise<void> {
    this.listen();
    if (this.opening.has(threadId)) return;
    this.opening.add(threadId);
    const read = await attempt("The thread could not be loaded", () => this.api.get(threadId, undefined, PAGE_SIZE));
    if (read.ok) {
      const page = read.value;
      this.threads = {
        ...this.threads,
        [threadId]: { thread: page.thread, events: page.events, nextBeforeSequence: page.nextBeforeSequence },
      };
      const { [threadId]: _, ...rest } = this.loadErrors;
      this.loadErrors = rest;
    } else {
      this.loadErrors = { ...this.loadErrors, [threadId]: read.error };
    }
    this.opening.delete(threadId);
  }

  /** Loads the page of events before the oldest one shown. */
  async loadOlder(threadId: string): Promise<void> {
    const current = this.threads[threadId];
    const before = current?.nextBeforeSequence;
    if (!current || before === null || before === undefined) return;
    await attempt("Older messages could not be loaded", async () => {
      const page = await this.api.get(threadId, before, PAGE_SIZE);
      const latest = this.threads[threadId] ?? current;
      this.threads = {
        ...this.threads,
        [threadId]: { ...latest, events: mergeEvents(latest.events, page.events), nextBeforeSequence: page.nextBeforeSequence },
      };
    });
  }

  /** Runs a command that answers with a page; a failure is a toast and `false`. */
  private async page(what: string, command: () => Promise<ThreadPage>): Promise<boolean> {
    return (await attempt(what, async () => this.applyPage(await command()))).ok;
  }

  async create(request: CreateThreadRequest): Promise<WorkspaceThread | null> {
    this.listen();
    return attemptOr(
      "The thread could not be created",
      async () => {
        const page = await this.budgets.within([request.agent], () => this.api.create(request));
        this.threads = { ...this.threads, [page.thread.id]: { thread: page.thread, events: page.events, nextBeforeSequence: page.nextBeforeSequence } };
        this.replaceInList(page.thread);
        return page.thread;
      },
      null,
    );
  }

  send(threadId: string, message: string) {
    const agent = this.threads[threadId]?.thread.agent;
    const agents = typeof agent === "string" ? [agent] : [];
    return this.page("The message could not be sent", () => this.budgets.within(agents, () => this.api.send(threadId, message)));
  }

  interrupt(threadId: string) {
    return this.page("The thread could not be interrupted", () => this.api.interrupt(threadId));
  }

  resolveApproval(threadId: string, requestId: string, decision: ApprovalDecision) {
    return this.page("The approval could not be answered", () => this.api.resolveApproval(threadId, requestId, decision));
  }

  updateSettings(threadId: string, model: string | null, effort: string | null, permissionMode: ThreadPermissionMode) {
    return this.page("The thread settings could not be saved", () => this.api.updateSettings(threadId, model, effort, permissionMode));
  }

  archive(threadId: string) {
    return this.page("The thread could not be archived", () => this.api.archive(threadId));
  }

  async rename(threadId: string, title: string): Promise<boolean> {
    return (await attempt("The thread could not be renamed", async () => this.applyThread(await this.api.rename(threadId, title)))).ok;
  }

  async move(threadId: string, folderId: string | null): Promise<boolean> {
    return (await attempt("The thread could not be moved", async () => this.applyThread(await this.api.move(threadId, folderId)))).ok;
  }

  /** Sends a selection of a workspace file to the thread as a turn; the message and the turn's events arrive as updates. */
  async sendEditorContext(request: EditorContextRequest): Promise<EditorContextReceipt | null> {
    return attemptOr("The selection could not be sent to the thread", () => this.api.sendEditorContext(request), null);
  }

  /** The workspace's folders and the threads of all its terminal tabs. */
  async loadWorkspace(workspaceId: string): Promise<void> {
    this.listen();
    const workspace = this.document.workspaces.find((candidate) => candidate.id === workspaceId);
    const terminalTabs = (workspace?.tabs ?? []).filter((tab) => tab.type === "terminal");
    await attempt("The workspace's threads could not be loaded", async () => {
      const [folders, ...lists] = await Promise.all([this.api.listFolders(workspaceId), ...terminalTabs.map((tab) => this.api.list(workspaceId, tab.id))]);
      const threads = lists.flat().sort((a, b) => b.updatedAt.localeCompare(a.updatedAt));
      this.folders = { ...this.folders, [workspaceId]: folders };
      this.lists = { ...this.lists, [workspaceId]: threads };
    });
  }

  private async folderCommand(workspaceId: string, what: string, command: () => Promise<ThreadFolder[]>) {
    return (await attempt(what, async () => (this.folders = { ...this.folders, [workspaceId]: await command() }))).ok;
  }

  saveFolder(workspaceId: string, name: string, id?: string) {
    return this.folderCommand(workspaceId, "The folder could not be saved", () => this.api.saveFolder(workspaceId, name, id));
  }

  async removeFolder(workspaceId: string, id: string) {
    const done = await this.folderCommand(workspaceId, "The folder could not be removed", () => this.api.removeFolder(id));
    // Its threads are unfiled by the back end; the list learns it from a fresh read.
    if (done) await this.loadWorkspace(workspaceId);
    return done;
  }

  /** Applies the thread's changes; the reply's snapshot refreshes the workspace. */
  async apply(threadId: string, strategy: ConflictStrategy, paths?: string[]) {
    return attemptOr("The thread's changes could not be applied", async () => this.afterApply(await this.api.apply(threadId, strategy, paths)), null);
  }

  async undo(threadId: string, preApplyCheckpointId: string, appliedCheckpointId: string) {
    return attemptOr(
      "The apply could not be undone",
      async () => this.afterApply(await this.api.undo(threadId, preApplyCheckpointId, appliedCheckpointId)),
      null,
    );
  }

  /** Shows what an apply or undo changed; answers `result`. Its record of the thread arrives as an update. */
  private afterApply<R extends ThreadApplyResult | ThreadUndoResult>(result: R): R {
    this.document.apply(result.snapshot);
    repositoryChanges.announce();
    this.applyThread(result.thread);
    return result;
  }

  /** Reads the newest page again and merges it. */
  async refresh(threadId: string): Promise<void> {
    await attempt("The thread could not be loaded", async () => this.applyPage(await this.api.get(threadId, undefined, PAGE_SIZE)));
  }

  /** The changes a thread made, file by file, against the workspace. */
  review(threadId: string) {
    return this.api.review(threadId);
  }

  /** A file of the workspace as it is now; a failure is a toast. */
  readWorkspaceFile(workspaceId: string, path: string): Promise<Attempt<FileContent>> {
    return attempt("The file could not be opened", () => this.api.readWorkspaceFile(workspaceId, path));
  }

  /** A changed file before and after the thread's change (a file new or removed on one side reads as null). */
  changedFile(thread: WorkspaceThread, path: string): Promise<[FileContent | null, FileContent | null]> {
    return Promise.all([this.api.readWorkspaceFile(thread.workspaceId, path).catch(() => null), this.api.readWorkspaceThreadFileOrNull(thread.id, path)]);
  }

  /** A file of the thread's own copy; a failure is a toast. */
  readFile(threadId: string, path: string): Promise<Attempt<FileContent>> {
    return attempt("The file could not be opened", () => this.api.readFile(threadId, path));
  }

  /** Writes a file of the thread's copy, unless it changed since `modifiedAt`; a refusal is a toast. */
  writeFile(threadId: string, path: string, content: string, modifiedAt: number): Promise<Attempt<FileContent>> {
    return attempt("The file could not be saved", () => this.api.writeFile(threadId, path, content, modifiedAt));
  }

  /** Starts a preview of the thread's changes; a refusal is a toast. */
  startPreview(threadId: string, title: string, changedPaths: string[]): Promise<Attempt<RunPreview>> {
    return attempt("The preview could not be started", () => this.api.startPreview(threadId, title, changedPaths));
  }

  /** Stops the thread's preview; a refusal is a toast. */
  stopPreview(threadId: string): Promise<Attempt<null>> {
    return attempt("The preview could not be stopped", () => this.api.stopPreview(threadId));
  }
}

export const threads = new ThreadsStore();
