// Usage limits, provider diagnostics and the live runtime resources. The
// resources are sampled while their panel or the status bar shows them:
// nothing announces them, and the snapshot holds no measured figures.

import { Poller } from "../base/poller";
import { errorText } from "../transport/errors";
import { integrationsApi, type FeedbackRequest, type LocalProvider, type ProviderDiagnostic, type RuntimeResources, type UsageLimitReport } from "./api";

const RESOURCES_EVERY_MS = 2000;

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
  resources = $state.raw<RuntimeResources | null>(null);
  resourcesError = $state<string | null>(null);
  // One sampling however many places show the figures: the command's CPU
  // figures are averages since its previous call, whoever made it.
  private resourcesPoller = new Poller(() => this.sampleResources(), RESOURCES_EVERY_MS);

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

  /** Samples now and then every few seconds until every caller has called its returned stop. */
  followResources(): () => void {
    return this.resourcesPoller.watch();
  }

  private async sampleResources(): Promise<void> {
    try {
      this.resources = await this.api.runtimeResources();
      this.resourcesError = null;
    } catch (error) {
      this.resourcesError = errorText(error);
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
