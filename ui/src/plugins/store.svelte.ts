// The connectors snapshot (plugin connections, skills, bindings, routines,
// their runs and the background runner switch), replaced whole by every
// reply that carries it. The skills and routines stores read from it.

import { attempt } from "../frame/attempt";
import { errorText } from "../transport/errors";
import { pluginsApi, type ConnectorsSnapshot } from "./api";

class ConnectorsStore {
  snapshot = $state.raw<ConnectorsSnapshot | null>(null);
  loadError = $state<string | null>(null);

  plugins = $derived(this.snapshot?.plugins ?? []);
  /** Requests that answer with the snapshot, numbered as they are sent. */
  private sent = 0;
  private shown = 0;

  apply(snapshot: ConnectorsSnapshot): ConnectorsSnapshot {
    this.snapshot = snapshot;
    return snapshot;
  }

  /**
   * Waits for a snapshot and shows it, unless the answer of a request sent
   * after it is shown already: a newer state is never replaced by an older.
   */
  private async read(request: () => Promise<ConnectorsSnapshot>): Promise<void> {
    const ticket = ++this.sent;
    const snapshot = await request();
    if (ticket < this.shown) return;
    this.shown = ticket;
    this.apply(snapshot);
  }

  async load(): Promise<void> {
    try {
      await this.read(() => pluginsApi.snapshot());
      this.loadError = null;
    } catch (error) {
      this.loadError = errorText(error);
    }
  }

  /** Runs a command that answers with the snapshot; a failure is shown and returned as text. */
  async change(title: string, run: () => Promise<ConnectorsSnapshot>): Promise<string | null> {
    const done = await attempt(title, () => this.read(run));
    return done.ok ? null : done.error;
  }
}

export const connectors = new ConnectorsStore();

