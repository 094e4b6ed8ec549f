import { expect, test, vi } from "vitest";
import type { FileStat } from "../../src/editor/api";

// What the disk answers for each path; a missing path makes the question fail.
const disk = vi.hoisted(() => new Map<string, FileStat>());
vi.mock("../../src/editor/api", () => ({
  editorApi: {
    statFile: (_workspaceId: string, relativePath: string) => {
      const stat = disk.get(relativePath);
      return stat ? Promise.resolve(stat) : Promise.reject("The workspace is unavailable.");
    },
  },
}));
const { WorkspaceFiles } = await import("../../src/editor/store.svelte");

test.each([
  ["the same file", { exists: true, modifiedAt: 1000, size: 5 }, null],
  ["a newer write", { exists: true, modifiedAt: 2000, size: 5 }, "changed"],
  ["a write within the same moment that changed the size", { exists: true, modifiedAt: 1000, size: 9 }, "changed"],
  ["a removed file", { exists: false, modifiedAt: null, size: null }, "removed"],
] as const)("an open file is checked against the disk on return: %s", async (_name, stat, expected) => {
  disk.set("a.ts", stat);
  const files = new WorkspaceFiles("w");
  expect(await files.checkOnDisk("a.ts", { modifiedAt: 1000, size: 5 })).toBe(expected);
});

test("a failed question flags nothing", async () => {
  expect(await new WorkspaceFiles("w").checkOnDisk("unknown.ts", { modifiedAt: 1, size: 1 })).toBeNull();
});
