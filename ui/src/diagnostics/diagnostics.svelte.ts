// The diagnostics panel's run: each probe in turn, with its answer or its
// failure text as the command gave it (preview web views, for one, are not
// offered on every platform).

import { settle } from "../base/attempt";
import { newId } from "../document/layout";
import { diagnosticsApi } from "./api";

export interface Check {
  name: string;
  state: "pending" | "ok" | "failed";
  text: string;
}

/** What a DiagnosticsRun works with; each defaults to the window's own. */
export interface DiagnosticsRunOptions {
  api?: typeof diagnosticsApi;
}

export class DiagnosticsRun {
  private readonly api: typeof diagnosticsApi;

  checks = $state<Check[]>([]);
  running = $state(false);

  constructor(options: DiagnosticsRunOptions = {}) {
    this.api = options.api ?? diagnosticsApi;
  }

  async runAll(): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.checks = [];
    const previewId = `diagnostic-${newId().slice(0, 8)}`;
    try {
      await this.probe("Command bridge", () => this.api.probe(`probe-${Date.now()}`));
      await this.probe("Preview web views: list", () => this.api.listPreviews());
      await this.probe("Preview web views: create", () => this.api.createPreview(previewId, "about:blank", { x: 0, y: 0, width: 320, height: 200 }, 1));
      await this.probe("Preview web views: destroy", () => this.api.destroyPreview(previewId));
    } finally {
      this.running = false;
    }
  }

  private async probe(name: string, run: () => Promise<unknown>): Promise<void> {
    const index = this.checks.length;
    this.checks.push({ name, state: "pending", text: "" });
    const done = await settle(async () => JSON.stringify(await run(), null, 2));
    this.checks[index] = done.ok ? { name, state: "ok", text: done.value } : { name, state: "failed", text: done.error };
  }
}
