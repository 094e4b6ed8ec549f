// A repository without a commit can hold no worktree, so it takes no
// workspace of a project and no task: the forms that add or open a folder or
// repository offer to make a first, empty commit, and the refusal that still
// comes says what to do.

export const INITIAL_COMMIT_CHOICE = "Make a first, empty commit when the repository has none";

const REQUIRES_COMMIT = "Create at least one commit in the project repository before adding workspaces.";

/** What the user can do after `refusal`, when it is one that a first commit mends. */
export function initialCommitAdvice(refusal: string): string | null {
  if (!refusal.includes(REQUIRES_COMMIT)) return null;
  return (
    `The project's repository has no commit yet. Make one there (in a terminal: git commit --allow-empty -m "Initial commit"), ` +
    `or remove the project and add it again with “${INITIAL_COMMIT_CHOICE}” ticked.`
  );
}
