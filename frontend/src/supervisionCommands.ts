// Typed wrappers over the supervision review: the queue of interventions, the user's judgment
// of one, and the opt-in remote tiebreaker (its route, its consent switch, one analysis, a rating).
import { invoke } from './bridge';

export interface ReviewToolResult {
  name: string;
  raw_args: string;
  parsed_ok: boolean;
  validation_error: string | null;
  result: string;
  result_ok: boolean;
}

export interface ReviewJudgment {
  helpful: boolean;
  correct_action: string | null;
  justification: string | null;
  created_at: string;
}

export type SupervisionStage = 'take_over' | 'nudge';

export interface SupervisionReviewItem {
  marker_id: string;
  legacy_marker: boolean;
  session_id: string;
  run_id: string;
  stage: SupervisionStage;
  created_at: string;
  user_request: string;
  small_model: string;
  small_status: string;
  small_output: string;
  after_model: string;
  after_authorship: string;
  after_output: string;
  reason: string;
  reason_source: string;
  decision_phase: 'streaming' | 'final' | null;
  intervention_at: number | null;
  tool_rounds_before_decision: number;
  tool_results: ReviewToolResult[];
  judgment: ReviewJudgment | null;
}

export interface SupervisionReviewQueue {
  schema: string;
  total: number;
  reviewed: number;
  pending: number;
  incomplete: number;
  truncated_interventions: number;
  invalid_journals: number;
  missing_journals: number;
  truncated_journals: number;
  items: SupervisionReviewItem[];
}

export interface SupervisorFeedbackRequest {
  sessionId: string;
  runId?: string | null;
  markerId?: string | null;
  interventionAt?: number | null;
  stage: string;
  helpful: boolean;
  correctAction?: string | null;
  justification?: string | null;
}

export interface TiebreakerStatus {
  enabled: boolean;
  gateway_ready: boolean;
  route_configured: boolean;
  provider: string | null;
  project: string | null;
  workload: string | null;
  model: string;
  disclosure: string;
}

/** What the command-line tool prints for an analysis; relayed unchanged, so every field is optional. */
export interface TiebreakerAnalysis {
  evidence_sha256?: unknown;
  model?: unknown;
  served_model?: unknown;
  advice?: unknown;
  cached?: unknown;
  [key: string]: unknown;
}

export const supervisionReviewQueue = () => invoke<SupervisionReviewQueue>('supervision_review_queue');

export const recordSupervisorFeedback = (feedback: SupervisorFeedbackRequest) =>
  invoke<null>('record_supervisor_feedback', { feedback });

export const supervisionTiebreakerStatus = () => invoke<TiebreakerStatus>('supervision_tiebreaker_status');

export const supervisionTiebreakerSetRoute = (provider: string, project: string, workload: string) =>
  invoke<TiebreakerStatus>('supervision_tiebreaker_set_route', { provider, project, workload });

export const supervisionTiebreakerSetEnabled = (enabled: boolean) =>
  invoke<TiebreakerStatus>('supervision_tiebreaker_set_enabled', { enabled });

export const supervisionTiebreakerAnalyze = (markerId: string, force: boolean) =>
  invoke<TiebreakerAnalysis>('supervision_tiebreaker_analyze', { markerId, force });

export const recordTiebreakerFeedback = (feedback: { evidenceSha256: string; model: string; helpful: boolean }) =>
  invoke<unknown>('record_tiebreaker_feedback', { feedback });
