// Typed wrappers over the drop-a-file road and the local classifier registry: compile a dropped
// item, inspect and prepare its table, train, and use or compare the trained classifiers. Field
// names are those of the records the command-line tool prints; the back end passes them through.
import { Channel, invoke } from './bridge';

export type WorkloadDropEvent = { type: 'validating' | 'compiling' };

export interface CompileResult {
  local_only: true;
  payload_read: false;
  source_name: string;
  source_type: string;
  workload_card_path: string;
}

export type ProfileKind = 'number' | 'category' | 'date' | 'text';

export interface ColumnProfile {
  /** The column's header; the profile records name it `name` (older tools: `column`). */
  name?: string;
  column?: string;
  profile_kind: ProfileKind;
  profile_bars: number[];
  [key: string]: unknown;
}

export interface PreviewRow {
  row_number: number;
  values: Record<string, string>;
}

export interface CsvInspection {
  schema_version: string;
  source_sha256: unknown;
  artifact_path: unknown;
  recommended_mapping: unknown;
  columns: ColumnProfile[];
  row_preview: PreviewRow[];
  row_count?: number;
  [key: string]: unknown;
}

export interface SplitEntry {
  path: string;
  row_count: number;
  sha256: string;
}

export interface ClassificationDataset {
  schema_version: string;
  dataset_id: string;
  labels: string[];
  mapping: { label_column: string; group_column: string; input_columns?: string[] };
  splits: { train: SplitEntry; dev: SplitEntry; holdout: SplitEntry };
  artifact_root: string;
  manifest_path: string;
  [key: string]: unknown;
}

export interface ExamplePreview {
  example_id: string;
  row_number: number;
  text: string;
  label: string;
  truncated: boolean;
}

export interface TrainingPreview {
  dataset_id: string;
  split: 'train';
  row_count: number;
  examples: ExamplePreview[];
  local_only: true;
  verified_split_sha256: string;
}

export type TrainingPhase = 'preparing' | 'downloading' | 'training' | 'evaluating' | 'saving';

export interface ClassificationTrainingEvent {
  type: 'phase';
  phase: TrainingPhase;
  epoch?: number;
  current?: number;
  total?: number;
  message?: string;
}

export interface Metrics {
  accuracy: number;
  macro_f1: number;
}

export interface WeakClass {
  label: string;
  support: number;
  recall: number;
  f1: number;
}

export type Verdict = 'promising' | 'improved_not_ready' | 'not_better';

export interface ClassificationRun {
  schema_version: string;
  run_id: string;
  status: 'completed';
  model: { resolved_id: string; path: string; size_bytes: number; [key: string]: unknown };
  baseline: Metrics;
  linear_baseline: Metrics & { name: string };
  heldout: Metrics & { latency_ms_p50: number; failures: unknown[]; weakest_classes: WeakClass[] };
  verdict: { status: Verdict; reason: string; one_run_only: true; comparison_baseline: string };
  manifest_path: unknown;
  [key: string]: unknown;
}

export interface Tint {
  palette_id: string;
  rgb: [number, number, number];
  css: string;
}

export interface RunSummary {
  schema_version: string;
  kind: 'classifier';
  local_only: true;
  run_status: 'completed' | 'cancelled' | 'failed';
  model_id: string;
  run_id: string;
  display_name: string;
  generated_at: string;
  updated_at: string;
  manifest_path: string;
  archived_at?: string | null;
  repeat_validation?: {
    count: number;
    latest_at: string;
    latest_status: 'reproduced' | 'drift_detected';
    latest_artifact_path: string;
  } | null;
  model: {
    requested_id?: string;
    resolved_id?: string;
    path?: string;
    size_bytes?: number;
    label_count?: number;
    available: boolean;
  } | null;
  evaluation: {
    row_count: number;
    accuracy: number;
    macro_f1: number;
    latency_ms_p50: number;
    failure_count: number;
    verdict: Verdict;
  } | null;
  failure: { code: string } | null;
  identity: {
    schema_version: string;
    kind: 'classifier';
    id: string;
    display_name: string;
    tint: Tint;
    lineage: { training_run_id: string; [key: string]: unknown };
    artifact: { available: boolean; [key: string]: unknown };
    certification: { status: 'evaluated' | 'files_unavailable' | 'terminal'; local_only: true; [key: string]: unknown };
  };
}

/** What a local command promises it kept on this machine. */
export interface LocalBoundary {
  schema_version: string;
  local_only: true;
  data_boundary: { dataset_uploaded: false; telemetry_sent: false; [key: string]: unknown };
}

export interface Prediction {
  schema_version: string;
  run_id: string;
  local_only: true;
  label: string;
  text_sha256: string;
  model_id: string;
  base_model_id: string;
  scores: { label: string; score: number }[];
}

export interface RepeatEvaluation extends LocalBoundary {
  run_id: string;
  model_id: string;
  generated_at: string;
  artifact_path: string;
  verdict: { status: 'reproduced' | 'drift_detected' };
  repeat: Metrics;
}

export interface PredictionExport extends LocalBoundary {
  run_id: string;
  model_id: string;
  manifest_path: string;
  row_count: number;
  predicted_row_count: number;
  skipped_row_count: number;
  source_path: string;
  output_path: string;
}

export interface FrontierComparisonEvent {
  type: 'phase';
  phase: 'preparing' | 'comparing' | 'measuring' | 'saving';
  current?: number;
  total?: number;
  message?: string;
}

export interface FrontierComparison {
  schema_version: string;
  status: 'completed';
  run_id: string;
  /** Both present and equal, or both absent. */
  requested_model?: string;
  served_model?: string;
  exact_same_holdout: true;
  holdout_sha256: string;
  row_count: number;
  heldout: Metrics & { latency_ms_p50: number; failure_count: number; failures: unknown[]; weakest_classes: WeakClass[] };
  data_boundary: {
    user_confirmed_remote_comparison: true;
    training_examples_uploaded: false;
    holdout_examples_uploaded: true;
    retention_expectation: string;
  };
  spend: {
    approved_budget_usd: number;
    estimated_max_cost_usd: number;
    attributed_cost_usd: number;
    user_confirmed_spend: true;
    input_usd_per_million_tokens: number;
    output_usd_per_million_tokens: number;
    pricing_source: string;
    pricing_checked_at: string;
  };
  artifact_path: string;
}

export const compileDroppedWorkload = (path: string, onEvent: Channel<WorkloadDropEvent>) =>
  invoke<CompileResult>('compile_dropped_workload', { path, onEvent });

export const inspectDroppedCsv = (path: string, artifactRoot: string) =>
  invoke<CsvInspection>('inspect_dropped_csv', { path, artifactRoot });

export const prepareDroppedCsvClassification = (args: {
  path: string;
  artifactRoot: string;
  inputColumns: string[];
  labelColumn: string;
  groupColumn: string;
}) => invoke<ClassificationDataset>('prepare_dropped_csv_classification', args);

export const localClassificationTrainingExamples = (manifestPath: string) =>
  invoke<TrainingPreview>('local_classification_training_examples', { manifestPath });

export const startLocalClassificationTraining = (
  args: { manifestPath: string; runId: string; modelId: string },
  onEvent: Channel<ClassificationTrainingEvent>,
) => invoke<ClassificationRun>('start_local_classification_training', { ...args, onEvent });

export const cancelLocalClassificationTraining = (runId: string) =>
  invoke<{ run_id: string; status: 'cancelling' | 'idle' }>('cancel_local_classification_training', { runId });

export const listLocalClassificationRuns = (archived: boolean) =>
  invoke<RunSummary[]>('list_local_classification_runs', { archived });

export const updateLocalClassificationRun = (args: { runManifestPath: string; displayName?: string; archived?: boolean }) =>
  invoke<RunSummary>('update_local_classification_run', args);

export const predictLocalClassification = (runManifestPath: string, text: string) =>
  invoke<Prediction>('predict_local_classification', { runManifestPath, text });

export const repeatLocalClassificationEvaluation = (runManifestPath: string) =>
  invoke<RepeatEvaluation>('repeat_local_classification_evaluation', { runManifestPath });

export const exportLocalClassificationPredictions = (runManifestPath: string) =>
  invoke<PredictionExport>('export_local_classification_predictions', { runManifestPath });

export const compareLocalClassificationWithFrontier = (
  args: { runManifestPath: string; modelId: string; confirmRemote: boolean; confirmSpend: boolean; budgetUsd: number },
  onEvent: Channel<FrontierComparisonEvent>,
) => invoke<FrontierComparison>('compare_local_classification_with_frontier', { ...args, onEvent });
