// What an agent's own browser shows while its turn runs: a picture of the
// page, read again every second and a half. A read that fails leaves the
// last picture in place beside the failure, since the next read may well
// succeed (a loaded machine takes a while to draw the page).

import { Poller } from "../base/poller";
import { errorText } from "../transport/errors";
import type { BrowserPreview } from "./api";

export const PREVIEW_MS = 1500;

export class AgentBrowserPreview {
  preview = $state.raw<BrowserPreview | null>(null);
  problem = $state<string | null>(null);
  private readonly poller: Poller;
  private stopped = false;

  constructor(read: () => Promise<BrowserPreview | null>, interval = PREVIEW_MS) {
    this.poller = new Poller(async () => {
      try {
        const next = await read();
        if (this.stopped) return;
        this.preview = next;
        this.problem = null;
      } catch (error) {
        if (this.stopped) return;
        this.problem = errorText(error);
      }
    }, interval);
  }

  /** Whether there is anything to show: a picture or a failure. */
  get shown(): boolean {
    return this.preview !== null || this.problem !== null;
  }

  start(): void {
    this.poller.start();
  }

  /** Reads once now (the poller's own reads follow on their own). */
  readNow(): Promise<void> {
    return this.poller.now();
  }

  destroy(): void {
    this.stopped = true;
    this.poller.stop();
    this.preview = null;
    this.problem = null;
  }
}
