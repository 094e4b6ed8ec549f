// The measured resources of the agents, their terminals and the application,
// sampled while a screen shows them: nothing announces them, and the
// snapshot holds no measured figures. One sampling however many screens show
// them, since the command's CPU figures are averages since its previous call,
// whoever made it. Kept apart from the integrations store: the status bar
// shows the figures on the first screen.

import { settle } from "../base/attempt";
import { Poller } from "../base/poller";
import { integrationsApi, type RuntimeResources } from "./api";

const EVERY_MS = 2000;

export class RuntimeResourcesSampler {
  sample = $state.raw<RuntimeResources | null>(null);
  error = $state<string | null>(null);
  private poller = new Poller(() => this.read(), EVERY_MS);

  constructor(private readonly readSample: () => Promise<RuntimeResources> = integrationsApi.runtimeResources) {}

  /** Samples now and then every few seconds until every caller has called its returned stop. */
  follow(): () => void {
    return this.poller.watch();
  }

  private async read(): Promise<void> {
    const read = await settle(() => this.readSample());
    if (read.ok) this.sample = read.value;
    this.error = read.ok ? null : read.error;
  }
}

export const runtimeResources = new RuntimeResourcesSampler();
