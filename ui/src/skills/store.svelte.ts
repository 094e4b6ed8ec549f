// The skills and their bindings, as the connectors snapshot holds them.

import { connectors } from "../plugins/store.svelte";
import { skillsApi, type SaveBindingsRequest, type SaveSkillRequest } from "./api";

class SkillsStore {
  skills = $derived(connectors.snapshot?.skills ?? []);
  bindings = $derived(connectors.snapshot?.bindings ?? []);

  /** The skills and plugins bound to one target, in their stored order. */
  boundTo(targetKind: string, targetId: string): { skillIds: string[]; pluginIds: string[] } {
    const mine = this.bindings.filter((b) => b.targetKind === targetKind && b.targetId === targetId);
    return {
      skillIds: mine.filter((b) => b.capabilityKind === "skill").map((b) => b.capabilityId),
      pluginIds: mine.filter((b) => b.capabilityKind === "plugin").map((b) => b.capabilityId),
    };
  }

  save(request: SaveSkillRequest): Promise<string | null> {
    return connectors.change("The skill could not be saved", () => skillsApi.save(request));
  }

  remove(id: string): Promise<string | null> {
    return connectors.change("The skill could not be removed", () => skillsApi.remove(id));
  }

  saveBindings(request: SaveBindingsRequest): Promise<string | null> {
    return connectors.change("The assignment could not be saved", () => skillsApi.saveBindings(request));
  }
}

export const skills = new SkillsStore();
