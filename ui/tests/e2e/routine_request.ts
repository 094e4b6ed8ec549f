// A routine as the journeys save it through the command: run by hand only,
// as a terminal task, with every other choice at its default.
import type { SaveRoutineRequest } from "../../src/routines/api";

export function manualRoutine(workspaceId: string, name: string, prompt: string, agent: SaveRoutineRequest["agent"]): SaveRoutineRequest {
  return {
    name,
    prompt,
    workspaceId,
    agent,
    model: null,
    effort: null,
    executionMode: "terminal",
    threadFolderId: null,
    scheduleKind: "manual",
    scheduleValue: "",
    timezone: "UTC",
    permissionMode: "review",
    overlapPolicy: "skip",
    catchupPolicy: "coalesce",
    enabled: true,
    skillIds: [],
    pluginIds: [],
  };
}
