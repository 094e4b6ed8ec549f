// Connecting Gmail or YouTube: the command waits for the Google sign-in in
// the system browser for up to five minutes. The page may stop waiting at
// any time: the back end has no cancel, so its sign-in goes on until it
// times out, but the buttons work again at once and a new sign-in starts
// beside it. A sign-in the page stopped waiting for shows no failure; should
// it still finish in the browser, its connection is shown like any other.

import { toasts } from "../base/toasts.svelte";
import { errorText } from "../transport/errors";
import { pluginsApi, type GoogleConnectRequest } from "./api";
import { connectors, type ConnectorsStore } from "./store.svelte";

export type GoogleService = "gmail" | "youtube";

const LABELS: Record<GoogleService, string> = { gmail: "Gmail", youtube: "YouTube" };

/** What a GoogleSignIn works with; each defaults to the window's own. */
export interface GoogleSignInOptions {
  connectors?: ConnectorsStore;
  api?: typeof pluginsApi;
}

export class GoogleSignIn {
  private readonly connectors: ConnectorsStore;
  private readonly api: typeof pluginsApi;

  /** The service whose sign-in the page waits for. */
  waiting = $state<GoogleService | null>(null);
  failure = $state<{ service: GoogleService; text: string } | null>(null);
  // Each start takes the next number; only the latest one speaks for the page.
  #latest = 0;

  constructor(options: GoogleSignInOptions = {}) {
    this.connectors = options.connectors ?? connectors;
    this.api = options.api ?? pluginsApi;
  }

  async connect(service: GoogleService, request: GoogleConnectRequest): Promise<void> {
    const attempt = ++this.#latest;
    this.waiting = service;
    this.failure = null;
    try {
      this.connectors.apply(await (service === "gmail" ? this.api.connectGmail(request) : this.api.connectYoutube(request)));
      toasts.info(`${LABELS[service]} is connected`);
    } catch (error) {
      if (attempt === this.#latest) this.failure = { service, text: errorText(error) };
    } finally {
      if (attempt === this.#latest) this.waiting = null;
    }
  }

  /** Stops waiting for the sign-in under way. */
  stopWaiting(): void {
    this.#latest++;
    this.waiting = null;
  }
}

export const googleSignIn = new GoogleSignIn();
