// The phone companion as the Phone page shows it: the last status a command
// answered. Nothing announces a phone's requests, so the page asks for the
// status again every few seconds while it is shown.

import { Poller } from "../base/poller";
import { attempt } from "../base/attempt";
import { companionApi, type CompanionStatus } from "./api";

const POLL_SECONDS = 5;

/** What a CompanionStore works with; each defaults to the window's own. */
export interface CompanionStoreOptions {
  api?: typeof companionApi;
}

export class CompanionStore {
  private readonly api: typeof companionApi;

  status = $state.raw<CompanionStatus | null>(null);
  #loadError = $state<string | null>(null);
  get loadError() {
    return this.#loadError;
  }
  #busy = $state(false);
  get busy() {
    return this.#busy;
  }
  private readonly poller = new Poller(() => this.refresh(), POLL_SECONDS * 1000);

  constructor(options: CompanionStoreOptions = {}) {
    this.api = options.api ?? companionApi;
  }

  async refresh(): Promise<void> {
    const read = await attempt("The phone companion's status could not be read", () => this.api.status());
    if (read.ok) this.status = read.value;
    this.#loadError = read.ok ? null : read.error;
  }

  /** Reads the status now and every few seconds until the returned stop is called. */
  watch(): () => void {
    return this.poller.watch();
  }

  private async run(what: string, command: () => Promise<CompanionStatus>): Promise<boolean> {
    this.#busy = true;
    try {
      return (await attempt(what, async () => (this.status = await command()))).ok;
    } finally {
      this.#busy = false;
    }
  }

  beginPairing() {
    return this.run("Pairing could not start", () => this.api.beginPairing());
  }

  stop() {
    return this.run("The phone companion could not be stopped", () => this.api.stop());
  }

  revoke(deviceId: string) {
    return this.run("The phone could not be removed", () => this.api.revokeDevice(deviceId));
  }
}

export const companion = new CompanionStore();
