import { expect, test } from "vitest";
import type { FileStat } from "../../src/editor/api";
import { EditorStore, WorkspaceFiles } from "../../src/editor/store.svelte";

// What the disk answers for each path; a missing path makes the question fail.
function filesOn(disk: Map<string, FileStat>) {
  const api = {
    statFile: (_workspaceId: string, relativePath: string) => {
      const stat = disk.get(relativePath);
      return stat ? Promise.resolve(stat) : Promise.reject("The workspace is unavailable.");
    },
  };
  return new WorkspaceFiles("w", { api: api as never });
}

test.each([
  ["the same file", { exists: true, modifiedAt: 1000, size: 5 }, null],
  ["a newer write", { exists: true, modifiedAt: 2000, size: 5 }, "changed"],
  ["a write within the same moment that changed the size", { exists: true, modifiedAt: 1000, size: 9 }, "changed"],
  ["a removed file", { exists: false, modifiedAt: null, size: null }, "removed"],
] as const)("an open file is checked against the disk on return: %s", async (_name, stat, expected) => {
  const files = filesOn(new Map([["a.ts", stat]]));
  expect(await files.checkOnDisk("a.ts", { modifiedAt: 1000, size: 5 })).toBe(expected);
});

test("a failed question flags nothing", async () => {
  expect(await filesOn(new Map()).checkOnDisk("unknown.ts", { modifiedAt: 1, size: 1 })).toBeNull();
});

test("the file picker offers no file of git's own", async () => {
  const hit = (relativePath: string) => ({ name: relativePath.split("/").pop()!, relativePath });
  const api = { searchFiles: () => Promise.resolve([hit(".git"), hit("sub/.git/config"), hit("src/main.ts"), hit(".gitignore"), hit(".github/ci.yml")]) };
  const hits = await new EditorStore({ api: api as never }).findFiles("w", "");
  expect(hits.map((found) => found.relativePath)).toEqual(["src/main.ts", ".gitignore", ".github/ci.yml"]);
});
