// Work outside the Git panel that changes a workspace's files or repository
// (a run's, a team run's or a thread's apply, a thread's undo) says so here,
// and the Git panel reads its status and checkpoints again: without it the
// panel kept the state it read before, down to "the working tree is clean".

type Listener = () => void;

export class RepositoryChanges {
  private listeners = new Set<Listener>();

  /** Tells every listener that a workspace's repository changed. */
  announce(): void {
    for (const listener of this.listeners) listener();
  }

  /** Hears of each change; returns the unsubscriber. */
  listen(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
}

export const repositoryChanges = new RepositoryChanges();
