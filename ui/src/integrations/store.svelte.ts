// Usage limits and provider diagnostics (the live runtime resources are
// runtime_resources.svelte.ts's).

import { settle } from "../base/attempt";
import { integrationsApi, type FeedbackRequest, type LocalProvider, type ProviderDiagnostic, type UsageLimitReport } from "./api";

/** What a IntegrationsStore works with; each defaults to the window's own. */
export interface IntegrationsStoreOptions {
  api?: typeof integrationsApi;
}

export class IntegrationsStore {
  private readonly api: typeof integrationsApi;

  usage = $state.raw<UsageLimitReport | null>(null);
  usageError = $state<string | null>(null);
  usageLoading = $state(false);
  diagnostics = $state.raw<ProviderDiagnostic[] | null>(null);
  diagnosticsError = $state<string | null>(null);
  diagnosing = $state(false);

  constructor(options: IntegrationsStoreOptions = {}) {
    this.api = options.api ?? integrationsApi;
  }

  async refreshUsage(): Promise<void> {
    this.usageLoading = true;
    const read = await settle(() => this.api.refreshUsageLimits());
    if (read.ok) this.usage = read.value;
    this.usageError = read.ok ? null : read.error;
    this.usageLoading = false;
  }

  async diagnose(providers: LocalProvider[]): Promise<void> {
    this.diagnosing = true;
    const read = await settle(() => this.api.diagnoseProviders(providers));
    if (read.ok) this.diagnostics = read.value;
    this.diagnosticsError = read.ok ? null : read.error;
    this.diagnosing = false;
  }

  /** Sends feedback to the maker, once (a fresh id each call); answers the refusal's text, or null once sent. */
  async submitFeedback(feedback: Omit<FeedbackRequest, "submissionId">): Promise<string | null> {
    const sent = await settle(() => this.api.submitFeedback({ ...feedback, submissionId: crypto.randomUUID() }));
    return sent.ok ? null : sent.error;
  }
}

export const integrations = new IntegrationsStore();
