// Pure readings of git's answers: which files are staged and which are not,
// the word for a status letter, and the two sides of a unified diff for the
// side-by-side view.

import type { GitFileStatus } from "./api";

export interface StatusLists {
  staged: GitFileStatus[];
  unstaged: GitFileStatus[];
}

/** A file changed in both the index and the work tree is in both lists. */
export function splitStatus(files: readonly GitFileStatus[]): StatusLists {
  const staged: GitFileStatus[] = [];
  const unstaged: GitFileStatus[] = [];
  for (const file of files) {
    if (file.staged) staged.push(file);
    if (file.workingTreeStatus !== " ") unstaged.push(file);
  }
  return { staged, unstaged };
}

const WORDS: Record<string, string> = {
  M: "modified",
  T: "type changed",
  A: "added",
  D: "deleted",
  R: "renamed",
  C: "copied",
  U: "conflict",
  "?": "untracked",
  "!": "ignored",
};

/** The word for a status letter; conflicts are told by either column. */
export function statusWord(letter: string, file?: GitFileStatus): string {
  if (file && (file.indexStatus === "U" || file.workingTreeStatus === "U")) return "conflict";
  return WORDS[letter] ?? "changed";
}

export interface DiffSides {
  original: string;
  modified: string;
}

const HUNK = /^@@ -(\d+)(?:,\d+)? \+(\d+)(?:,\d+)? @@(.*)$/;

/**
 * The old and new text of the hunks of a unified diff, each hunk introduced
 * by a line naming where it starts, so both sides line up hunk by hunk.
 * Lines outside hunks (headers, "\ No newline" notes) are left out.
 */
export function sidesOfDiff(diff: string): DiffSides {
  const original: string[] = [];
  const modified: string[] = [];
  let inHunk = false;
  for (const line of diff.split("\n")) {
    const hunk = HUNK.exec(line);
    if (hunk) {
      inHunk = true;
      const marker = `⋯ line ${hunk[1]} → line ${hunk[2]}${hunk[3] ? ` ·${hunk[3]}` : ""}`;
      original.push(marker);
      modified.push(marker);
      continue;
    }
    if (!inHunk) continue;
    if (line.startsWith("diff --git ")) {
      inHunk = false;
      continue;
    }
    const body = line.slice(1);
    if (line.startsWith("+")) modified.push(body);
    else if (line.startsWith("-")) original.push(body);
    else if (line.startsWith(" ")) {
      original.push(body);
      modified.push(body);
    }
  }
  return { original: original.join("\n"), modified: modified.join("\n") };
}
