import { describe, expect, test, vi } from "vitest";
import type { DesktopSnapshot } from "../../src/projects/api";

// The reads go to a snapshot whose answer the test hands over when it likes.
const pending = vi.hoisted(() => [] as ((snapshot: DesktopSnapshot) => void)[]);
vi.mock("../../src/projects/api", () => ({
  projectsApi: { snapshot: () => new Promise<DesktopSnapshot>((resolve) => pending.push(resolve)) },
}));
const { projects } = await import("../../src/projects/store.svelte");

const state = (name: string) => ({ projects: [], workspaces: [], name }) as unknown as DesktopSnapshot;

describe("reading the snapshot beside commands that answer with it", () => {
  test("a read that a command's answer overtook does not bring the older state back", async () => {
    const read = projects.read();
    projects.apply(state("after the command"));
    pending.shift()!(state("read before the command"));
    await read;
    expect((projects.snapshot as unknown as { name: string }).name).toBe("after the command");
  });

  test("a read that nothing overtook is shown", async () => {
    const read = projects.read();
    pending.shift()!(state("read"));
    await read;
    expect((projects.snapshot as unknown as { name: string }).name).toBe("read");
  });
});
