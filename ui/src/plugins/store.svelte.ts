// The connectors snapshot (plugin connections, skills, bindings, routines,
// their runs and the background runner switch), replaced whole by every
// reply that carries it. The skills and routines stores read from it.

import { toasts } from "../frame/toasts.svelte";
import { errorText } from "../transport/errors";
import { pluginsApi, type ConnectorsSnapshot } from "./api";

class ConnectorsStore {
  snapshot = $state.raw<ConnectorsSnapshot | null>(null);
  loadError = $state<string | null>(null);

  plugins = $derived(this.snapshot?.plugins ?? []);

  apply(snapshot: ConnectorsSnapshot): ConnectorsSnapshot {
    this.snapshot = snapshot;
    return snapshot;
  }

  async load(): Promise<void> {
    try {
      this.apply(await pluginsApi.snapshot());
      this.loadError = null;
    } catch (error) {
      this.loadError = errorText(error);
    }
  }

  /** Runs a command that answers with the snapshot; a failure is shown and returned as text. */
  async change(title: string, run: () => Promise<ConnectorsSnapshot>): Promise<string | null> {
    try {
      this.apply(await run());
      return null;
    } catch (error) {
      return toasts.failure(title, error);
    }
  }
}

export const connectors = new ConnectorsStore();

