// Typed wrappers over the benchmark commands: the catalogue, live matrix runs on a channel,
// the stored rows with their two summaries, and the two export packets.
import { Channel, invoke } from './bridge';

export interface BenchmarkSuite {
  id: string;
  label: string;
  description: string;
  modes: string[];
  /** Empty means every task of the catalogue. */
  task_ids: string[];
}

export interface BenchmarkCandidate {
  id: string;
  label: string;
  route: string;
  model_hint: string;
  description: string;
}

export interface BenchmarkMode {
  id: string;
  label: string;
  description: string;
}

export interface BenchmarkTask {
  id: string;
  category: string;
  prompt: string;
  expected_signal: string;
}

export interface BenchmarkCatalogue {
  schema_version: string;
  suites: BenchmarkSuite[];
  candidates: BenchmarkCandidate[];
  modes: BenchmarkMode[];
  tasks: BenchmarkTask[];
}

export interface MatrixRequest {
  run_id?: string;
  suite?: string;
  candidates?: string[];
  modes?: string[];
  task_ids?: string[];
  dry_run?: boolean;
  record_skips?: boolean;
}

/** Which row of a live run an event is about. */
interface RowOfRun {
  run_id: string;
  candidate: string;
  task_id: string;
  mode: string;
  route: string;
  model: string;
}

/** A progress event of a live run, tagged by `type`. */
export type BenchmarkEvent =
  | { type: 'RunStarted'; run_id: string; suite: string; candidates: string[]; rows: number }
  | { type: 'CandidateStarted'; run_id: string; candidate: string }
  | (RowOfRun & { type: 'RowStarted'; prompt: string; expected_signal: string })
  | (RowOfRun & {
      type: 'RowFinished';
      status: string;
      score: number | null;
      elapsed_ms: number | null;
      sidekick_runs: number;
      sidekick_tool_calls: number;
      output: string;
      reason: string;
    })
  | { type: 'CandidateFinished'; run_id: string; candidate: string; rows: number }
  | { type: 'RunFinished'; run_id: string; suite: string; rows: number; recorded_skips: number; avg_score: number | null }
  | { type: 'Error'; run_id: string; message: string };

export interface PlanRow {
  run_id: string;
  route: string;
  task_id: string;
  mode: string;
  model: string;
  prompt: string;
  expected_signal: string;
  ready: boolean;
  reason: string;
}

export interface MatrixRun {
  schema_version: string;
  run_id: string;
  suite: string;
  dry_run: boolean;
  candidates: { candidate: string; run: { run_id: string; dry_run: boolean; recorded_skips: number; rows: PlanRow[] } }[];
  rows: number;
  recorded_skips: number;
}

/** One stored result row, as the store writes it. */
export interface BenchmarkRow {
  id: number;
  run_id: string;
  capture_run_id: string | null;
  runtime_backend: string;
  task_id: string;
  mode: string;
  model: string;
  elapsed_ms: number | null;
  prompt_tokens: number | null;
  completion_tokens: number | null;
  sidekick_runs: number;
  sidekick_tool_calls: number;
  gateway_used: boolean;
  compacted: boolean;
  context_tokens_before: number | null;
  local_mem_gb: number | null;
  score: number | null;
  status: string;
  notes: string | null;
  run_at: string;
  cost_usd: number | null;
  cost_basis: string | null;
  split: string | null;
  harness_sha256: string | null;
  split_sha256: string | null;
}

export interface SummaryGroup {
  route: string;
  mode: string;
  model: string;
  rows: number;
  executed: number;
  skipped: number;
  ok_rows: number;
  error_rows: number;
  avg_elapsed_ms: number | null;
  avg_total_tokens: number | null;
  avg_completion_tokens: number | null;
  avg_sidekick_runs: number;
  avg_sidekick_tool_calls: number;
  gateway_rows: number;
  gateway_avoidance_rows: number;
  compacted_rows: number;
  avg_context_tokens_before: number | null;
  avg_local_mem_gb: number | null;
  avg_score: number | null;
  speed_index: number | null;
}

export interface RouteSummary {
  schema_version: string;
  rows: number;
  executed: number;
  skipped: number;
  groups: SummaryGroup[];
}

export interface RunModeSummary {
  mode: string;
  rows: number;
  ok_rows: number;
  error_rows: number;
  skipped_rows: number;
  gateway_rows: number;
  local_rows: number;
  avg_score: number | null;
  avg_elapsed_ms: number | null;
  avg_total_tokens: number | null;
  avg_sidekick_runs: number;
  avg_sidekick_tool_calls: number;
  avg_local_mem_gb: number | null;
}

export interface RunSummaryRow {
  run_id: string;
  rows: number;
  ok_rows: number;
  error_rows: number;
  skipped_rows: number;
  avg_score: number | null;
  best_mode: string | null;
  modes: RunModeSummary[];
}

export interface RunSummaries {
  schema_version: string;
  runs: RunSummaryRow[];
}

/** What both exports answer: where the packet went, and the packet itself. */
export interface ExportAnswer {
  schema_version: string;
  path: string;
  packet: Record<string, unknown>;
}

export const fusionBenchmarkMatrix = () => invoke<BenchmarkCatalogue>('fusion_benchmark_matrix');

export const runFusionBenchmarkMatrixLive = (request: MatrixRequest, onEvent: Channel<BenchmarkEvent>) =>
  invoke<MatrixRun>('run_fusion_benchmark_matrix_live', { request, onEvent });

export const fusionBenchmarkResults = (limit?: number) =>
  invoke<BenchmarkRow[]>('fusion_benchmark_results', limit === undefined ? {} : { limit });

export const fusionBenchmarkSummary = (limit?: number) =>
  invoke<RouteSummary>('fusion_benchmark_summary', limit === undefined ? {} : { limit });

export const fusionBenchmarkRunSummary = (limit?: number) =>
  invoke<RunSummaries>('fusion_benchmark_run_summary', limit === undefined ? {} : { limit });

export const exportFusionBenchmarkComparison = (request: { limit?: number; output_path?: string }) =>
  invoke<ExportAnswer>('export_fusion_benchmark_comparison', { request });

export const exportAutomationbenchHandoff = (request: {
  run_id?: string;
  candidates?: string[];
  domains?: string[];
  num_examples?: number;
  output_path?: string;
}) => invoke<ExportAnswer>('export_automationbench_handoff', { request });
