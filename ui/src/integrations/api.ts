// The integration commands beside GitHub: usage limits per provider,
// diagnostics of local model providers, the runtime resources sample and
// feedback. Failures are { code, message }.

import { call } from "../transport/command";
import type {
  LocalProviderConfig,
  ProviderDiagnostic,
  ProviderModelDiagnostic,
  RuntimeResourceSample,
  SubmitFeedbackRequest,
  UsageLimitProviderReport,
  UsageLimitReport,
  UsageLimitWindow,
} from "../transport/wire.generated";

export type { ProviderDiagnostic, UsageLimitReport, UsageLimitWindow };
export type UsageLimitProvider = UsageLimitProviderReport;
export type ProviderModel = ProviderModelDiagnostic;
export type RuntimeResources = RuntimeResourceSample;
/** A local model provider as the runtime settings store it (modelProviders); the stored members the diagnosis does not read travel along. */
export type LocalProvider = LocalProviderConfig;
export type FeedbackRequest = SubmitFeedbackRequest;

export const FEEDBACK_CATEGORIES = [
  { id: "bug", label: "Bug report" },
  { id: "feature", label: "Feature request" },
  { id: "general", label: "General feedback" },
] as const;

export const integrationsApi = {
  refreshUsageLimits: () => call("phase_eight_refresh_usage_limits", {}),
  diagnoseProviders: (providers: LocalProvider[]) => call("phase_eight_diagnose_providers", { providers }),
  runtimeResources: () => call("phase_eight_read_runtime_resources", {}),
  submitFeedback: (request: FeedbackRequest) => call("phase_eight_submit_feedback", request),
};
