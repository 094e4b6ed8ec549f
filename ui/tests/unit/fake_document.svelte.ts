// A document store for the stores' tests: the snapshot the test shows, and
// reads that the test answers when it likes.

import type { DesktopSnapshot } from "../../src/document/api";
import type { DocumentStore } from "../../src/document/store.svelte";

export class FakeDocument {
  snapshot = $state.raw<DesktopSnapshot | null>(null);
  /** The reads asked for and not answered yet. */
  reads: ((snapshot: DesktopSnapshot) => void)[] = [];

  read(): Promise<void> {
    return new Promise((done) =>
      this.reads.push((snapshot) => {
        this.snapshot = snapshot;
        done();
      }),
    );
  }

  /** Shows a command's answer as it comes. */
  async showAnswer(command: () => Promise<DesktopSnapshot>): Promise<DesktopSnapshot> {
    this.snapshot = await command();
    return this.snapshot;
  }

  /** This fake in the place of the window's document store; it plays only the members above. */
  get store(): DocumentStore {
    return this as unknown as DocumentStore;
  }
}
