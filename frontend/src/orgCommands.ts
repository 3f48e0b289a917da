// Typed wrappers for the organisation administration at the gateway. The gateway's own pages
// (projects, keys, usage, billing, captures) are passed through unchanged, so they stay
// `unknown` here and the views read them generically.
import { invoke } from './bridge';

export interface ProjectSummary {
  project_id: string;
  name: string;
}

export type Health = 'healthy' | 'degraded' | 'unknown';

export interface WorkloadSummary {
  workload_id: string;
  project_id: string;
  name: string;
  health: Health;
}

export interface WorkloadConfig {
  health: string;
  models: unknown;
  workload: Record<string, unknown>;
}

/** Members of a routing update; the back end refuses anything else. */
export interface RoutingUpdate {
  model_id?: string | null;
  route_traffic_pct?: number;
  capture_sample_rate?: number;
}

/** The reporting answers never fail as calls: they say ok or carry the gateway's message. */
export type Reported<T> = { ok: true; data: T } | { ok: false; error: string; request_id: string | null };

export interface UsageSummary {
  window: string;
  byDay: unknown;
  byWorkload: unknown;
}

export interface BillingOverview {
  balance: unknown;
  points: unknown;
  rows: unknown;
  summary: unknown;
}

export const USAGE_WINDOWS = ['7d', '30d'] as const;
export type UsageWindow = (typeof USAGE_WINDOWS)[number];

export const projectsList = () => invoke<ProjectSummary[]>('projects_list');
export const workloadsList = () => invoke<WorkloadSummary[]>('workloads_list');
export const workloadConfigLoad = (projectId: string, workloadId: string) =>
  invoke<WorkloadConfig>('workload_config_load', { projectId, workloadId });
export const workloadRoutingApply = (projectId: string, workloadId: string, body: RoutingUpdate) =>
  invoke<unknown>('workload_routing_apply', { projectId, workloadId, body });
export const workloadCaptureSet = (projectId: string, workloadId: string, captureEnabled: boolean) =>
  invoke<unknown>('workload_capture_set', { projectId, workloadId, captureEnabled });

export const settingsProjectRename = (slug: string, name: string) =>
  invoke<unknown>('settings_project_rename', { slug, name });
export const settingsProjectDelete = (slug: string) => invoke<unknown>('settings_project_delete', { slug });

export const mgmtWorkloadCreate = (projectId: string, name: string, captureEnabled: boolean) =>
  invoke<unknown>('mgmt_workload_create', { projectId, name, captureEnabled });

export const mgmtWorkloadUpdate = (projectId: string, workloadId: string, changes: { name?: string; captureEnabled?: boolean }) =>
  invoke<unknown>('mgmt_workload_update', { projectId, workloadId, ...changes });

export const reportingUsageSummary = (projectId: string, window: UsageWindow) =>
  invoke<Reported<UsageSummary>>('reporting_usage_summary', { projectId, window });
export const reportingWorkloadStatus = (projectId: string) =>
  invoke<Reported<unknown>>('reporting_workload_status', { projectId });

export const billingOverview = (from: string, to: string) => invoke<BillingOverview>('billing_overview', { from, to });
export const billingTopupCheckout = (amountUsd: number) => invoke<string>('billing_topup_checkout', { amountUsd });

export const apiKeysList = () => invoke<unknown>('api_keys_list');
export const apiKeysCreate = (name?: string) => invoke<unknown>('api_keys_create', name ? { name } : {});
export const apiKeysRevoke = (keyId: string) => invoke<unknown>('api_keys_revoke', { keyId });

export const capturesList = (projectId: string, options: { workloadId?: string; cursor?: string; limit?: number } = {}) =>
  invoke<unknown>('captures_list', { projectId, ...options });
export const captureGet = (projectId: string, requestId: string, workloadId?: string) =>
  invoke<unknown>('capture_get', workloadId ? { projectId, requestId, workloadId } : { projectId, requestId });
