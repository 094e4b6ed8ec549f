// The comment threads of one open file: listed, created, answered, resolved
// or reopened, deleted; and re-anchored against the text as it is now, with
// what the re-anchoring found kept for the thread's card.
import { attempt, settle } from "../base/attempt";
import { makeAnchor, reanchor } from "./anchors";
import { commentsApi, type CommentThread } from "./api";

export class FileComments {
  threads = $state.raw<CommentThread[]>([]);
  #loadError = $state<string | null>(null);
  get loadError() {
    return this.#loadError;
  }
  /** What the last re-anchoring found, by thread id. */
  found = $state.raw<Record<string, string>>({});

  constructor(
    readonly workspaceId: string,
    readonly relativePath: string,
  ) {}

  private put(thread: CommentThread): void {
    const others = this.threads.filter((other) => other.id !== thread.id);
    this.threads = [...others, thread].sort((a, b) => a.anchor.startLine - b.anchor.startLine);
  }

  async load(): Promise<void> {
    const read = await settle(() => commentsApi.list(this.workspaceId, this.relativePath));
    if (read.ok) this.threads = read.value.sort((a, b) => a.anchor.startLine - b.anchor.startLine);
    this.#loadError = read.ok ? null : read.error;
  }

  async create(text: string, revision: string, startLine: number, endLine: number, body: string): Promise<boolean> {
    const created = await attempt("The comment could not be added", async () => {
      const anchor = makeAnchor(text, this.relativePath, revision, startLine, endLine);
      this.put(await commentsApi.create(this.workspaceId, this.relativePath, anchor, body));
    });
    return created.ok;
  }

  private async change(what: string, command: () => Promise<CommentThread>): Promise<boolean> {
    const done = await attempt(what, async () => this.put(await command()));
    // Someone else may have changed the thread: show it as it is now.
    if (!done.ok) await this.load();
    return done.ok;
  }

  reply(thread: CommentThread, body: string) {
    return this.change("The reply could not be added", () => commentsApi.reply(thread, body));
  }

  setStatus(thread: CommentThread, status: CommentThread["status"]) {
    return this.change(status === "resolved" ? "The thread could not be resolved" : "The thread could not be reopened", () =>
      commentsApi.setStatus(thread, status),
    );
  }

  async remove(thread: CommentThread): Promise<void> {
    const removed = await attempt("The thread could not be deleted", () => commentsApi.remove(thread));
    if (removed.ok) this.threads = this.threads.filter((other) => other.id !== thread.id);
    else await this.load();
  }

  /** Finds every thread in `text` again and stores the anchors that moved or changed state. */
  async reanchorAll(text: string, revision: string): Promise<void> {
    const found: Record<string, string> = {};
    for (const thread of this.threads) {
      const result = reanchor(text, thread.anchor, revision);
      found[thread.id] = result.found;
      const differs = result.changed || result.anchorState !== thread.anchorState || result.confidence !== thread.confidence;
      if (!differs) continue;
      await this.change("The comment could not be moved with its lines", () =>
        commentsApi.updateAnchor(thread, result.anchor, result.anchorState, result.confidence),
      );
    }
    this.found = found;
  }
}
