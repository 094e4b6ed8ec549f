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

test("the two sides of a diff keep each hunk's lines on their side", () => {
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
  const { original, modified } = sidesOfDiff(diff);
  expect(original.split("\n")).toEqual(["⋯ line 1 → line 1 · intro", "keep", "old", "-- dashes removed", "⋯ line 10 → line 10", "ten"]);
  expect(modified.split("\n")).toEqual(["⋯ line 1 → line 1 · intro", "keep", "new", "⋯ line 10 → line 10", "ten", "added"]);
});

test("a new file's generated diff is all on the right", () => {
  const diff = "diff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+one\n+two";
  const { original, modified } = sidesOfDiff(diff);
  expect(original).toBe("⋯ line 0 → line 1");
  expect(modified).toBe("⋯ line 0 → line 1\none\ntwo");
});

test("an apply elsewhere has the Git panel read again, and the older read's late answer does not replace the newer", async () => {
  const changes = new RepositoryChanges();
  const answers: ((status: GitStatus) => void)[] = [];
  const api = { status: () => new Promise<GitStatus>((answer) => answers.push(answer)), listCheckpoints: () => Promise.resolve([]) };
  const store = new GitStore({ api: api as never, projects: {} as never, github: {} as never, changes });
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
