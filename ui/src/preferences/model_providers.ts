// The user's model providers as the settings form edits them: rows of typed
// text, checked here and turned into the stored `modelProviders` list.

import type { LocalModelConfiguration, LocalModelProvider, LocalModelProviderKind, ModelCapability } from "../transport/wire.generated";
import { numberText, wholeNumber } from "./whole_number";

/** The update command keeps at most this many providers, each with at most this many models. */
export const MAX_PROVIDERS = 16;
export const MAX_MODELS = 128;
export const PROVIDER_KINDS = ["ollama", "openai-compatible"] as const satisfies readonly LocalModelProviderKind[];
export const MODEL_CAPABILITIES = ["chat", "tools", "vision", "reasoning", "embeddings"] as const satisfies readonly ModelCapability[];

/** A model as the form holds it: the context window as typed. */
export type ModelRow = Omit<LocalModelConfiguration, "contextWindow"> & { contextWindow: string };
/** A provider as the form holds it: no key variable is an empty text. */
export type ProviderRow = Omit<LocalModelProvider, "apiKeyEnvironment" | "models"> & {
  apiKeyEnvironment: string;
  models: ModelRow[];
};

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The form's rows for the stored providers. */
export function providerRows(stored: unknown): ProviderRow[] {
  if (!Array.isArray(stored)) return [];
  return stored.map((entry) => {
    const provider = (entry ?? {}) as Record<string, unknown>;
    const models = Array.isArray(provider.models) ? (provider.models as Record<string, unknown>[]) : [];
    return {
      apiKeyEnvironment: text(provider.apiKeyEnvironment),
      baseUrl: text(provider.baseUrl),
      enabled: provider.enabled === true,
      id: text(provider.id),
      kind: provider.kind === "openai-compatible" ? "openai-compatible" : "ollama",
      modelPrefix: text(provider.modelPrefix),
      name: text(provider.name),
      models: models.map((model) => ({
        // Kept as stored, repeats and order included, unless the user changes them.
        capabilities: (Array.isArray(model?.capabilities) ? model.capabilities : []).filter((c): c is ModelCapability =>
          (MODEL_CAPABILITIES as readonly unknown[]).includes(c),
        ),
        contextWindow: numberText(model?.contextWindow),
        enabled: model?.enabled === true,
        id: text(model?.id),
        name: text(model?.name),
      })),
    };
  });
}

/** A local Ollama server, the most common provider. */
export function newProviderRow(): ProviderRow {
  return {
    apiKeyEnvironment: "",
    baseUrl: "http://127.0.0.1:11434",
    enabled: true,
    id: "",
    kind: "ollama",
    modelPrefix: "",
    models: [],
    name: "",
  };
}

export function newModelRow(): ModelRow {
  return { capabilities: ["chat"], contextWindow: "", enabled: true, id: "", name: "" };
}

/** The capabilities with `capability` added (at the end) or removed (every repeat). */
export function toggleCapability(capabilities: ModelCapability[], capability: ModelCapability, on: boolean): ModelCapability[] {
  const without = capabilities.filter((entry) => entry !== capability);
  return on ? (capabilities.includes(capability) ? capabilities : [...capabilities, capability]) : without;
}

const ENVIRONMENT_NAME = /^[A-Za-z_][A-Za-z0-9_]*$/;

function urlProblem(baseUrl: string): string | null {
  if (!baseUrl.trim()) return "the base URL is empty.";
  try {
    const url = new URL(baseUrl.trim());
    if (url.protocol === "http:" || url.protocol === "https:") return null;
  } catch {
    // Named below.
  }
  return "the base URL must be an http:// or https:// address.";
}

/** The stored list for the rows, or each problem that keeps them from being saved. */
export function providersRequest(rows: ProviderRow[]): { providers: LocalModelProvider[] } | { problems: string[] } {
  const problems: string[] = [];
  if (rows.length > MAX_PROVIDERS) problems.push(`At most ${MAX_PROVIDERS} providers can be kept; there are ${rows.length}.`);
  const providers = rows.map((row, index): LocalModelProvider => {
    const name = `Provider ${index + 1}${row.name.trim() ? ` (${row.name.trim()})` : ""}`;
    const id = row.id.trim();
    if (!id) problems.push(`${name}: the id is empty.`);
    else if (rows.findIndex((other) => other.id.trim() === id) !== index) problems.push(`${name}: the id ${id} is used by another provider.`);
    if (!row.name.trim()) problems.push(`${name}: the name is empty.`);
    const url = urlProblem(row.baseUrl);
    if (url) problems.push(`${name}: ${url}`);
    const variable = row.apiKeyEnvironment.trim();
    if (variable && !ENVIRONMENT_NAME.test(variable))
      problems.push(`${name}: the API key variable must be the name of an environment variable (letters, digits and _), not the key.`);
    if (row.models.length > MAX_MODELS) problems.push(`${name}: at most ${MAX_MODELS} models can be kept; there are ${row.models.length}.`);
    const models = row.models.map((model, modelIndex): LocalModelConfiguration => {
      const label = `${name}, model ${modelIndex + 1}`;
      const modelId = model.id.trim();
      if (!modelId) problems.push(`${label}: the id is empty.`);
      else if (row.models.findIndex((other) => other.id.trim() === modelId) !== modelIndex)
        problems.push(`${label}: the id ${modelId} is used by another model of this provider.`);
      if (!model.name.trim()) problems.push(`${label}: the name is empty.`);
      const window = wholeNumber(model.contextWindow, "the context window", 1);
      if ("problem" in window) problems.push(`${label}: ${window.problem}`);
      return {
        capabilities: [...model.capabilities],
        contextWindow: "value" in window ? window.value : null,
        enabled: model.enabled,
        id: modelId,
        name: model.name.trim(),
      };
    });
    return {
      apiKeyEnvironment: variable || null,
      baseUrl: row.baseUrl.trim(),
      enabled: row.enabled,
      id,
      kind: row.kind,
      modelPrefix: row.modelPrefix,
      models,
      name: row.name.trim(),
    };
  });
  return problems.length ? { problems } : { providers };
}
