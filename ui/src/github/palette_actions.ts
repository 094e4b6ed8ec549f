// GitHub's actions in the palette, from any page.

import { navigation } from "../base/navigation.svelte";
import { palette } from "../base/palette.svelte";

// The store is fetched when an action runs: the first screen does not need it.
const store = () => import("./store.svelte").then((module) => module.github);

export function registerGitHubActions(): () => void {
  return palette.register(() => [
    { id: "github.signin", title: "Sign in to GitHub", group: "GitHub", run: () => (navigation.show("github"), store().then((github) => github.signIn())) },
    {
      id: "github.projects",
      title: "Authorize GitHub Projects",
      group: "GitHub",
      run: () => (navigation.show("github"), store().then((github) => github.signIn(true))),
    },
    // The page knows which workspace's pull requests it lists.
    { id: "github.pulls", title: "List pull requests", group: "GitHub", run: () => navigation.ask("github", "pulls") },
  ]);
}
