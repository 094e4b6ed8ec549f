// What a form that adds or opens a folder asks about git: whether to make a
// repository where there is none, and whether to make its first commit. A
// repository git has just made has no commit, so the first commit follows
// the first choice until the user sets it.

export class GitStart {
  initializeGit = $state(false);
  #initialCommit = $state<boolean | null>(null);

  get createInitialCommit(): boolean {
    return this.#initialCommit ?? this.initializeGit;
  }

  set createInitialCommit(value: boolean) {
    this.#initialCommit = value;
  }
}
