// The integration commands beside GitHub: usage limits per provider,
// diagnostics of local model providers, the runtime resources sample and
// feedback. Failures are { code, message }.

import { invoke } from "../transport/bridge";
import type {
  ProviderDiagnostic,
  ProviderModelDiagnostic,
  RuntimeResourceSample,
  UsageLimitProviderReport,
  UsageLimitReport,
  UsageLimitWindow,
} from "../transport/wire.generated";

export type { ProviderDiagnostic, UsageLimitReport, UsageLimitWindow };
export type UsageLimitProvider = UsageLimitProviderReport;
export type ProviderModel = ProviderModelDiagnostic;
export type RuntimeResources = RuntimeResourceSample;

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
  diagnoseProviders: (providers: unknown[]) => call<ProviderDiagnostic[]>("phase_eight_diagnose_providers", { providers }),
  runtimeResources: () => call<RuntimeResources>("phase_eight_read_runtime_resources"),
  submitFeedback: (request: FeedbackRequest) => call<null>("phase_eight_submit_feedback", request),
};
