// The skills and their bindings, as the connectors snapshot holds them.

import { connectors, type ConnectorsStore } from "../plugins/store.svelte";
import { skillsApi, type SaveBindingsRequest, type SaveSkillRequest } from "./api";

/** What a SkillsStore works with; each defaults to the window's own. */
export interface SkillsStoreOptions {
  connectors?: ConnectorsStore;
  api?: typeof skillsApi;
}

export class SkillsStore {
  private readonly connectors: ConnectorsStore;
  private readonly api: typeof skillsApi;

  skills = $derived.by(() => this.connectors.snapshot?.skills ?? []);
  bindings = $derived.by(() => this.connectors.snapshot?.bindings ?? []);

  constructor(options: SkillsStoreOptions = {}) {
    this.connectors = options.connectors ?? connectors;
    this.api = options.api ?? skillsApi;
  }

  /** The skills and plugins bound to one target, in their stored order. */
  boundTo(targetKind: string, targetId: string): { skillIds: string[]; pluginIds: string[] } {
    const mine = this.bindings.filter((b) => b.targetKind === targetKind && b.targetId === targetId);
    return {
      skillIds: mine.filter((b) => b.capabilityKind === "skill").map((b) => b.capabilityId),
      pluginIds: mine.filter((b) => b.capabilityKind === "plugin").map((b) => b.capabilityId),
    };
  }

  save(request: SaveSkillRequest): Promise<string | null> {
    return this.connectors.change("The skill could not be saved", () => this.api.save(request));
  }

  remove(id: string): Promise<string | null> {
    return this.connectors.change("The skill could not be removed", () => this.api.remove(id));
  }

  saveBindings(request: SaveBindingsRequest): Promise<string | null> {
    return this.connectors.change("The assignment could not be saved", () => this.api.saveBindings(request));
  }
}

export const skills = new SkillsStore();
