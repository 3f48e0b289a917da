// Typed wrappers over the custom-evaluation and prompt-optimisation viewer commands. Argument
// names are the commands' own; field names are those of the records the back end writes.
import { Channel, invoke } from './bridge';

export type ScoringRule = 'exact' | 'contains' | 'regex';

export interface ImportRowError {
  line: number;
  reason: string;
}

export interface CustomEvalImportResult {
  schema_version: string;
  eval_id: string;
  name: string;
  scoring_rule: ScoringRule;
  imported: number;
  skipped_total: number;
  skipped: ImportRowError[];
  harness_sha256: string;
}

export interface CustomEvalRow {
  eval_id: string;
  name: string;
  scoring_rule: string;
  example_count: number;
  harness_sha256: string | null;
  source_file: string | null;
  created_at: string;
}

export interface CustomEvalRunRow {
  task_id: string;
  status: string;
  score: number;
  elapsed_ms: number | null;
}

export interface CustomEvalRun {
  schema_version: string;
  run_id: string;
  eval_id: string;
  name: string;
  model: string;
  rows: number;
  ok_rows: number;
  error_rows: number;
  avg_score: number | null;
  results: CustomEvalRunRow[];
}

/** The progress records of a benchmark-type run; only the fields the view shows are typed. */
export type FusionEvalEvent =
  | { type: 'RunStarted'; run_id: string; rows: number }
  | { type: 'RowStarted'; run_id: string; task_id: string; prompt?: string }
  | {
      type: 'RowFinished';
      run_id: string;
      task_id: string;
      status: string;
      score: number | null;
      elapsed_ms?: number | null;
      output: string;
      reason?: string;
    }
  | { type: 'RunFinished'; run_id: string; rows: number; avg_score: number | null }
  | { type: string; run_id: string };

export const importCustomEval = (request: {
  name: string;
  scoring_rule: ScoringRule;
  format: 'csv' | 'jsonl';
  content: string;
  source_file?: string | null;
}) => invoke<CustomEvalImportResult>('import_custom_eval', { request });

export const listCustomEvals = () => invoke<CustomEvalRow[]>('list_custom_evals');

export const deleteCustomEval = (evalId: string) => invoke<boolean>('delete_custom_eval', { evalId });

/**
 * Asks the active benchmark-type run (a custom evaluation among them) to stop between rows.
 * Answers the run's id.
 */

export const runCustomEvalLive = (
  request: { eval_id: string; slot_id?: number | null; run_id?: string | null; max_examples?: number | null },
  onEvent: Channel<FusionEvalEvent>,
) => invoke<CustomEvalRun>('run_custom_eval_live', { request, onEvent });

export interface GepaCandidateView {
  idx: number;
  components: Record<string, string>;
  parents: number[];
  val_score: number | null;
  discovery_evals: number | null;
  subscores: (number | null)[];
  front_instance_ids: string[];
  is_dominator: boolean;
  is_best: boolean;
  generation: number;
}

export interface GepaRunView {
  source: string;
  schema_version: number;
  best_idx: number;
  val_ids: string[];
  candidates: GepaCandidateView[];
  dominators: number[];
  total_metric_calls: number | null;
  num_full_val_evals: number | null;
  seed: number | null;
  run_dir: string | null;
  is_demo: boolean;
}

export const gepaLoadRun = (path: string) => invoke<GepaRunView>('gepa_load_run', { path });

export const gepaDemoRun = () => invoke<GepaRunView>('gepa_demo_run');
