// The integration commands beside GitHub: usage limits per provider,
// diagnostics of local model providers, the runtime resources sample and
// feedback. Failures are { code, message }.

import { invoke } from "../transport/bridge";

export interface UsageLimitWindow {
  kind: string;
  label: string;
  resetsAt: string | null;
  usedPercent: number | null;
  windowMinutes: number | null;
}

export interface UsageLimitProvider {
  retryAt: string | null;
  message: string | null;
  planType: string | null;
  provider: string;
  status: string;
  updatedAt: string;
  windows: UsageLimitWindow[];
}

export interface UsageLimitReport {
  providers: UsageLimitProvider[];
  updatedAt: string;
}

export interface ProviderModel {
  capabilities: string[];
  contextWindow: number | null;
  id: string;
  name: string;
}

export interface ProviderDiagnostic {
  apiKeyState: string;
  checkedAt: string;
  detail: string;
  id: string;
  kind: string;
  latencyMs: number;
  modelDetails: ProviderModel[];
  models: string[];
  name: string;
  state: string;
}

export interface RuntimeResources {
  app: { cpuPercent: number; memoryBytes: number; processCount: number };
  quillmarrowCpuPercent: number;
  memory: { freeBytes: number; percent: number; totalBytes: number; usedBytes: number };
  runtime: { pid: number; rssBytes: number };
  sampledAt: string;
  terminals: { id: string; kind: string; name: string; pid: number | null; status: string; workspaceId: string }[];
}

export const FEEDBACK_CATEGORIES = [
  { id: "bug", label: "Bug report" },
  { id: "feature", label: "Feature request" },
  { id: "general", label: "General feedback" },
] as const;

export interface FeedbackRequest {
  category: string;
  subject: string;
  message: string;
  submissionId: string;
}

const call = <T>(command: string, request: object = {}) => invoke<T>(command, { request });

export const integrationsApi = {
  refreshUsageLimits: () => call<UsageLimitReport>("phase_eight_refresh_usage_limits"),
  /** `providers` as the runtime settings store them (modelProviders). */
  diagnoseProviders: (providers: unknown[]) =>
    call<ProviderDiagnostic[]>("phase_eight_diagnose_providers", { providers }),
  runtimeResources: () => call<RuntimeResources>("phase_eight_read_runtime_resources"),
  submitFeedback: (request: FeedbackRequest) => call<null>("phase_eight_submit_feedback", request),
};
