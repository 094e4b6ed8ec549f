// Usage limits and provider diagnostics (the live runtime resources are
// runtime_resources.svelte.ts's).

import { errorText } from "../transport/errors";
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
    try {
      this.usage = await this.api.refreshUsageLimits();
      this.usageError = null;
    } catch (error) {
      this.usageError = errorText(error);
    } finally {
      this.usageLoading = false;
    }
  }

  async diagnose(providers: LocalProvider[]): Promise<void> {
    this.diagnosing = true;
    try {
      this.diagnostics = await this.api.diagnoseProviders(providers);
      this.diagnosticsError = null;
    } catch (error) {
      this.diagnosticsError = errorText(error);
    } finally {
      this.diagnosing = false;
    }
  }

  /** Sends feedback to the maker, once (a fresh id each call); answers the refusal's text, or null once sent. */
  async submitFeedback(feedback: Omit<FeedbackRequest, "submissionId">): Promise<string | null> {
    try {
      await this.api.submitFeedback({ ...feedback, submissionId: crypto.randomUUID() });
      return null;
    } catch (error) {
      return errorText(error);
    }
  }
}

export const integrations = new IntegrationsStore();
