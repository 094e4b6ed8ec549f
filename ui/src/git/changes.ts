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
  /** The file's line number of each shown line of a side; null for a line that names a gap. */
  originalNumbers: (number | null)[];
  modifiedNumbers: (number | null)[];
}

const HUNK = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@(.*)$/;

// The first line a hunk side covers: git names the line before an empty side.
const firstLine = (start: string, count: string | undefined) => Number(start) + (count === "0" ? 1 : 0);

/**
 * The old and new text of the hunks of a unified diff, with the file's own
 * line number of every shown line. Where lines are left out before a hunk,
 * both sides get a line naming where the hunk starts, so they line up hunk
 * by hunk. Lines outside hunks (headers, "\ No newline" notes) are left out.
 */
export function sidesOfDiff(diff: string): DiffSides {
  const original: string[] = [];
  const modified: string[] = [];
  const originalNumbers: (number | null)[] = [];
  const modifiedNumbers: (number | null)[] = [];
  let inHunk = false;
  let oldLine = 1;
  let newLine = 1;
  for (const line of diff.split("\n")) {
    const hunk = HUNK.exec(line);
    if (hunk) {
      inHunk = true;
      const oldStart = firstLine(hunk[1]!, hunk[2]);
      const newStart = firstLine(hunk[3]!, hunk[4]);
      if (oldStart > oldLine || newStart > newLine) {
        const marker = `⋯ line ${oldStart} → line ${newStart}${hunk[5] ? ` ·${hunk[5]}` : ""}`;
        original.push(marker);
        modified.push(marker);
        originalNumbers.push(null);
        modifiedNumbers.push(null);
      }
      oldLine = oldStart;
      newLine = newStart;
      continue;
    }
    if (!inHunk) continue;
    if (line.startsWith("diff --git ")) {
      inHunk = false;
      oldLine = newLine = 1;
      continue;
    }
    const body = line.slice(1);
    if (line.startsWith("+")) {
      modified.push(body);
      modifiedNumbers.push(newLine++);
    } else if (line.startsWith("-")) {
      original.push(body);
      originalNumbers.push(oldLine++);
    } else if (line.startsWith(" ")) {
      original.push(body);
      modified.push(body);
      originalNumbers.push(oldLine++);
      modifiedNumbers.push(newLine++);
    }
  }
  return { original: original.join("\n"), modified: modified.join("\n"), originalNumbers, modifiedNumbers };
}
