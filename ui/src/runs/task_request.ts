// The new-task form's choices as the task command reads them: one
// configuration for each chosen agent that has a model, an effort or a
// provider set, and the browser screenshot as the one member its record takes.

import type { AgentEntry } from "../agents/api";
import type { TaskPermissionMode } from "../transport/wire.generated";
import type { AgentConfiguration, CreateTaskRequest } from "./api";

/** A picture from the application's browser, attached to a task. */
export interface AttachedScreenshot {
  dataUrl: string;
  /** Where it was taken, in words. */
  label: string;
}

export interface TaskForm {
  workspaceId: string;
  prompt: string;
  /** The chosen agents, in the order they are listed. */
  agents: AgentEntry[];
  permissionMode: TaskPermissionMode;
  models: Record<string, string | undefined>;
  efforts: Record<string, string | undefined>;
  providers: Record<string, string | undefined>;
  skillIds: string[];
  pluginIds: string[];
  screenshot: AttachedScreenshot | null;
}

// Only OpenCode reads a provider: it names the model as "provider/model".
const PROVIDER_AGENTS = new Set(["opencode"]);

export const takesProvider = (agent: AgentEntry) => PROVIDER_AGENTS.has(agent.id) && agent.capabilities.modelSelection;

// The launch passes a provider on only when it is 1 to 120 of these characters.
const PROVIDER_ID = /^[A-Za-z0-9._-]{1,120}$/;

/** Null when the provider (trimmed, empty for none) can be used, else why not. */
export function providerProblem(provider: string | undefined): string | null {
  const trimmed = provider?.trim() ?? "";
  if (!trimmed || PROVIDER_ID.test(trimmed)) return null;
  return "A provider id is 1 to 120 letters, digits, dots, underscores or hyphens.";
}

// The task command decodes the screenshot as a JPEG data URL and refuses anything else.
const JPEG_DATA_URL = "data:image/jpeg;base64,";

export const isJpegDataUrl = (text: string) => text.startsWith(JPEG_DATA_URL) && text.length > JPEG_DATA_URL.length;

// A prompt holds at most 20,000 bytes; a screenshot adds a note of 285 bytes
// that tells the agents where the picture is.
const MAX_PROMPT_BYTES = 20_000;
const SCREENSHOT_NOTE_BYTES = 285;

/** The most bytes the trimmed prompt may have, with or without a screenshot. */
export const promptLimit = (withScreenshot: boolean) => MAX_PROMPT_BYTES - (withScreenshot ? SCREENSHOT_NOTE_BYTES : 0);

export function buildCreateTaskRequest(form: TaskForm): CreateTaskRequest {
  const filled = (value: string | undefined) => (value?.trim() ? value.trim() : undefined);
  const configurations: AgentConfiguration[] = [];
  for (const agent of form.agents) {
    const configuration: AgentConfiguration = { agent: agent.id };
    const model = agent.capabilities.modelSelection ? filled(form.models[agent.id]) : undefined;
    const effort = agent.capabilities.effortSelection ? filled(form.efforts[agent.id]) : undefined;
    const providerId = takesProvider(agent) ? filled(form.providers[agent.id]) : undefined;
    if (model) configuration.model = model;
    if (effort) configuration.effort = effort;
    if (providerId) configuration.providerId = providerId;
    if (model || effort || providerId) configurations.push(configuration);
  }
  const request: CreateTaskRequest = {
    workspaceId: form.workspaceId,
    prompt: form.prompt.trim(),
    agents: form.agents.map((agent) => agent.id),
    permissionMode: form.permissionMode,
    configurations,
    skillIds: form.skillIds,
    pluginIds: form.pluginIds,
  };
  if (form.screenshot) request.browserContext = { screenshotDataUrl: form.screenshot.dataUrl };
  return request;
}

/** What the new-task form opens with: a workspace (or the one in front), and maybe a prompt and a screenshot. */
export interface TaskDraft {
  workspaceId: string | null;
  prompt?: string;
  screenshot?: AttachedScreenshot;
}
