import { expect, test, vi } from "vitest";
import { RepositoryChanges } from "../../src/base/repository_changes";
import type { GitFileStatus, GitStatus } from "../../src/git/api";
import { GitStore } from "../../src/git/store.svelte";
import { sidesOfDiff, splitStatus, statusWord } from "../../src/git/changes";

const file = (indexStatus: string, workingTreeStatus: string, path: string): GitFileStatus => ({
  indexStatus,
  workingTreeStatus,
  path,
  staged: indexStatus !== " " && indexStatus !== "?",
});

test("a file changed in the index and the work tree is in both lists; untracked files are unstaged", () => {
  const files = [file("M", " ", "a"), file(" ", "M", "b"), file("M", "M", "c"), file("?", "?", "d"), file("U", "U", "e")];
  const { staged, unstaged } = splitStatus(files);
  expect(staged.map((entry) => entry.path)).toEqual(["a", "c", "e"]);
  expect(unstaged.map((entry) => entry.path)).toEqual(["b", "c", "d", "e"]);
  expect(statusWord("?")).toBe("untracked");
  expect(statusWord("U", files[4])).toBe("conflict");
  expect(statusWord("M", files[4])).toBe("conflict");
});

test("the two sides of a diff keep each hunk's lines on their side, numbered as in the file", () => {
  const diff = [
    "diff --git a/f b/f",
    "index 1..2 100644",
    "--- a/f",
    "+++ b/f",
    "@@ -1,3 +1,3 @@ intro",
    " keep",
    "-old",
    "+new",
    "--- dashes removed",
    "\\ No newline at end of file",
    "@@ -10,1 +10,2 @@",
    " ten",
    "+added",
    "",
  ].join("\n");
  const sides = sidesOfDiff(diff);
  expect(sides.original.split("\n")).toEqual(["keep", "old", "-- dashes removed", "⋯ line 10 → line 10", "ten"]);
  expect(sides.originalNumbers).toEqual([1, 2, 3, null, 10]);
  expect(sides.modified.split("\n")).toEqual(["keep", "new", "⋯ line 10 → line 10", "ten", "added"]);
  expect(sides.modifiedNumbers).toEqual([1, 2, null, 10, 11]);
});

test("a hunk names where it starts only when lines before it are left out", () => {
  const cases = [
    { diff: "@@ -1 +1 @@\n-one\n+uno", original: ["one"], modified: ["uno"], numbers: [[1], [1]] },
    { diff: "@@ -0,0 +1,2 @@\n+one\n+two", original: [""], modified: ["one", "two"], numbers: [[], [1, 2]] },
    { diff: "@@ -1,2 +0,0 @@\n-one\n-two", original: ["one", "two"], modified: [""], numbers: [[1, 2], []] },
    {
      diff: "@@ -4,2 +4 @@ fn\n three\n-four",
      original: ["⋯ line 4 → line 4 · fn", "three", "four"],
      modified: ["⋯ line 4 → line 4 · fn", "three"],
      numbers: [
        [null, 4, 5],
        [null, 4],
      ],
    },
  ];
  for (const c of cases) {
    const sides = sidesOfDiff(`diff --git a/f b/f\n--- a/f\n+++ b/f\n${c.diff}`);
    expect([sides.original.split("\n"), sides.modified.split("\n")], c.diff).toEqual([c.original, c.modified]);
    expect([sides.originalNumbers, sides.modifiedNumbers], c.diff).toEqual(c.numbers);
  }
});

test("an apply elsewhere has the Git panel read again, and the older read's late answer does not replace the newer", async () => {
  const changes = new RepositoryChanges();
  const answers: ((status: GitStatus) => void)[] = [];
  const api = { status: () => new Promise<GitStatus>((answer) => answers.push(answer)), listCheckpoints: () => Promise.resolve([]) };
  const store = new GitStore({ api: api as never, document: {} as never, github: {} as never, changes });
  const shown = (paths: string[]) => ({ isRepository: true, files: paths.map((path) => file(" ", "M", path)) }) as unknown as GitStatus;
  const first = store.refresh("w");
  changes.announce();
  expect(answers).toHaveLength(2);
  answers[1]!(shown(["README.md", "greet.txt"]));
  answers[0]!(shown(["README.md"]));
  await first;
  await vi.waitFor(() => expect(store.loading).toBe(false));
  expect(store.status?.files.map((changed) => changed.path)).toEqual(["README.md", "greet.txt"]);
});

test("a failed read shows its failure until a newer read succeeds, and an older read's late failure shows nothing", async () => {
  const answers: { answer: (status: GitStatus) => void; refuse: (error: Error) => void }[] = [];
  const api = {
    status: () => new Promise<GitStatus>((answer, refuse) => answers.push({ answer, refuse })),
    listCheckpoints: () => Promise.resolve([]),
  };
  const store = new GitStore({ api: api as never, document: {} as never, github: {} as never, changes: new RepositoryChanges() });
  const failed = store.refresh("w");
  expect(store.loading).toBe(true);
  answers[0]!.refuse(new Error("not a repository"));
  await failed;
  expect([store.loading, store.loadError]).toEqual([false, "not a repository"]);

  const older = store.refresh("w");
  const newer = store.refresh("w");
  answers[2]!.answer({ isRepository: false, files: [] } as unknown as GitStatus);
  await newer;
  expect([store.loading, store.loadError]).toEqual([false, null]);
  answers[1]!.refuse(new Error("too late"));
  await older;
  expect([store.loading, store.loadError]).toEqual([false, null]);
});
