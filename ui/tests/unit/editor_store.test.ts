import { expect, test, vi } from "vitest";
import type { FileStat } from "../../src/editor/api";
import { ContentSearch, EditorStore, WorkspaceFiles } from "../../src/editor/store.svelte";
import { searchSummary } from "../../src/editor/search_summary";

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

test("a content search counts the matching lines of each file it found once", async () => {
  // The search stops at each file's first matching line: three hits in one file come as one.
  const hit = { column: 1, line: 1, name: "notes.md", preview: "todo one", relativePath: "notes.md" };
  const api = {
    startSearch: () => Promise.resolve({ searchId: "s" }),
    pollSearch: () => Promise.resolve({ results: [hit], done: true, status: "completed", truncated: false, error: null }),
    readFile: () => Promise.resolve({ kind: "text", content: "todo one\nnothing\nTODO two\nand todo three\n" }),
  };
  const search = new ContentSearch("w", { api: api as never });
  await search.start("todo");
  await vi.waitFor(() => expect(search.lineCounts.get("notes.md")).toBe(3));
  expect(searchSummary(search.state, search.lineCounts)).toBe("3 matching lines in 1 file; the whole workspace was searched.");
});

test("the file tree lists no .git of git's own, a worktree's file or a repository's folder", async () => {
  const entry = (name: string, kind: string) => ({ name, kind, relativePath: name, absolutePath: `/w/${name}`, isSymbolicLink: false });
  const files = new WorkspaceFiles("w", {
    api: { listDirectory: async () => [entry(".git", "file"), entry("src", "directory"), entry(".gitignore", "file")] } as never,
  });
  await files.list("");
  expect(files.entries[""]!.map((listed) => listed.name)).toEqual(["src", ".gitignore"]);
});
