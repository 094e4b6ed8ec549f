// The measured resources of the agents, their terminals and the application,
// sampled while a screen shows them: nothing announces them, and the
// snapshot holds no measured figures. One sampling however many screens show
// them, since the command's CPU figures are averages since its previous call,
// whoever made it. Kept apart from the integrations store: the status bar
// shows the figures on the first screen.

import { Poller } from "../base/poller";
import { errorText } from "../transport/errors";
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
    try {
      this.sample = await this.readSample();
      this.error = null;
    } catch (error) {
      this.error = errorText(error);
    }
  }
}

export const runtimeResources = new RuntimeResourcesSampler();
