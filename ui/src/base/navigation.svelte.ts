// Which global page the window shows. Each page registers its label and its
// place in the rail with its view (see each domain's views.ts).

import { untrack } from "svelte";

export type Page = "workspaces" | "agents" | "history" | "teams" | "personal-agents" | "connectors" | "github" | "phone" | "settings";

export class Navigation {
  page = $state<Page>("workspaces");
  #settingsSection = $state<string>("general");
  get settingsSection() {
    return this.#settingsSection;
  }
  showSettingsSection(settingsSection: string): void {
    this.#settingsSection = settingsSection;
  }
  // What a page was asked to do when it was not in front: the palette's
  // actions reach every page, and a page's own form or list needs the page.
  private request = $state<{ page: Page; name: string } | null>(null);

  show(page: Page, section?: string): void {
    this.page = page;
    if (section) this.#settingsSection = section;
  }

  /** Shows `page` and leaves it the request `name`, which the page takes once it is shown. */
  ask(page: Page, name: string): void {
    this.page = page;
    this.request = { page, name };
  }

  /** The request left for `page`, if `accept` takes it: it is then gone. */
  take(page: Page, accept: (name: string) => boolean): string | null {
    const request = this.request;
    if (!request || request.page !== page || !untrack(() => accept(request.name))) return null;
    this.request = null;
    return request.name;
  }
}

export const navigation = new Navigation();

/**
 * Calls `handle` with each request left for `page` that `accept` takes,
 * while the calling component is mounted (call it during its set-up).
 */
export function takeRequests(page: Page, handle: (name: string) => void, accept: (name: string) => boolean = () => true): void {
  $effect(() => {
    const name = navigation.take(page, accept);
    if (name !== null) untrack(() => handle(name));
  });
}
