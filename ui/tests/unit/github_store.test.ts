import { expect, test } from "vitest";
import { GitHubStore } from "../../src/github/store.svelte";
import type { DocumentStore } from "../../src/document/store.svelte";

// GitHub cannot be reached here: the test plays its answers, each handed
// over when the test likes.
function fresh() {
  const answers: { resolve(value: unknown): void; reject(error: Error): void }[] = [];
  const pending = () => new Promise((resolve, reject) => answers.push({ resolve, reject }));
  const api = { connectRepository: pending, createPullRequest: pending, pullRequests: () => Promise.resolve([]) };
  const projects = { apply: () => {} } as unknown as DocumentStore;
  return { github: new GitHubStore({ api: api as never, document: projects, shell: {} as never }), answers };
}

test("each form shows its own failure, busy while its request is on its way, cleared when it is sent again", async () => {
  const { github, answers } = fresh();
  const connect = github.connectRepository("w", "origin", "bad");
  expect(github.busy).toBe("connect");
  answers.shift()!.reject(new Error("not a repository"));
  await connect;
  expect(github.busy).toBeNull();
  expect(github.failures).toEqual({ connect: "not a repository" });

  const pull = github.createPullRequest({ workspaceId: "w", title: "t", body: "", draft: false });
  answers.shift()!.reject(new Error("no commits"));
  await pull;
  expect(github.failures).toEqual({ connect: "not a repository", pull: "no commits" });

  const again = github.connectRepository("w", "origin", "good");
  expect(github.failures).toEqual({ pull: "no commits" });
  answers.shift()!.resolve({});
  await again;
  expect(github.failures).toEqual({ pull: "no commits" });
  expect(github.busy).toBeNull();
});
