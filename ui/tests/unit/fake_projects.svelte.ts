// A projects store for the stores' tests: the snapshot the test shows, and
// reads that the test answers when it likes.

import type { DesktopSnapshot } from "../../src/projects/api";

class FakeProjects {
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
}

export const fakeProjects = new FakeProjects();
