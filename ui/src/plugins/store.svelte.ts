// The connectors snapshot (plugin connections, skills, bindings, routines,
// their runs and the background runner switch), replaced whole by every
// reply that carries it. The skills and routines stores read from it.

import type { AgentKind } from "../agents/kinds";
import { toasts } from "../base/toasts.svelte";
import { desktopDocument, type DocumentStore } from "../document/store.svelte";
import { attempt, settle } from "../base/attempt";
import { pluginsApi, type ConnectorsSnapshot, type PluginConnection, type SavePluginRequest, type ToolPolicy } from "./api";

/** What a ConnectorsStore works with; each defaults to the window's own. */
export interface ConnectorsStoreOptions {
  document?: DocumentStore;
  api?: typeof pluginsApi;
}

export class ConnectorsStore {
  private readonly document: DocumentStore;
  private readonly api: typeof pluginsApi;

  snapshot = $state.raw<ConnectorsSnapshot | null>(null);
  loadError = $state<string | null>(null);

  plugins = $derived(this.snapshot?.plugins ?? []);
  /** Sign-ins in progress by connection id, with what the page says meanwhile. */
  signingIn = $state.raw<Record<string, string>>({});
  /** Requests that answer with the snapshot, numbered as they are sent. */
  private sent = 0;
  private shown = 0;

  constructor(options: ConnectorsStoreOptions = {}) {
    this.document = options.document ?? desktopDocument;
    this.api = options.api ?? pluginsApi;
  }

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
    const read = await settle(() => this.read(() => this.api.snapshot()));
    this.loadError = read.ok ? null : read.error;
  }

  /** Runs a command that answers with the snapshot; a failure is shown and returned as text. */
  async change(title: string, run: () => Promise<ConnectorsSnapshot>): Promise<string | null> {
    const done = await attempt(title, () => this.read(run));
    return done.ok ? null : done.error;
  }

  /** Saves a new plugin connection; the failure's text, or null once it is saved. */
  async addPlugin(request: SavePluginRequest): Promise<string | null> {
    const saved = await settle(() => this.read(() => this.api.save(request)));
    if (saved.ok) toasts.info("The plugin was saved");
    return saved.ok ? null : saved.error;
  }

  async updatePlugin(connection: PluginConnection, change: Partial<{ enabled: boolean; toolPolicy: ToolPolicy }>): Promise<void> {
    await this.change("The plugin could not be changed", () =>
      this.api.save({
        id: connection.id,
        pluginId: connection.pluginId,
        name: connection.name,
        description: connection.description,
        transport: connection.transport,
        configuration: connection.configuration,
        connected: connection.connected,
        enabled: change.enabled ?? connection.enabled,
        toolPolicy: change.toolPolicy ?? connection.toolPolicy,
      }),
    );
  }

  async removePlugin(connection: PluginConnection): Promise<void> {
    await this.change("The plugin could not be removed", () => this.api.remove(connection.id));
  }

  /** Runs the application's own sign-in of a remote plugin; resolves once the redirect arrived. */
  async signIn(connection: PluginConnection): Promise<void> {
    this.signingIn = { ...this.signingIn, [connection.id]: "Waiting for the sign-in in your browser…" };
    // Applied as it comes, however long the browser took: no later answer holds the signed-in connection.
    const signed = await attempt(`${connection.name}: the sign-in did not finish`, async () => this.apply(await this.api.connectOAuth(connection.id)));
    if (signed.ok) toasts.info(`${connection.name} is signed in`);
    const { [connection.id]: _, ...rest } = this.signingIn;
    this.signingIn = rest;
  }

  /** Starts an agent program's own sign-in to a plugin in the global terminal. */
  async agentSignIn(connection: PluginConnection, agent: AgentKind): Promise<void> {
    const started = await attempt(`${connection.name}: the sign-in could not start`, async () =>
      this.document.apply(await this.api.startAgentOAuth(connection.id, agent)),
    );
    if (started.ok) toasts.info("The sign-in runs in the global terminal", "Follow the agent program's prompts there.");
  }

  async selectYoutubeChannel(connection: PluginConnection, channelId: string): Promise<void> {
    await this.change("The channel could not be chosen", () => this.api.selectYoutubeChannel(connection.id, channelId, connection.toolPolicy));
  }
}

export const connectors = new ConnectorsStore();
