// Typed wrappers over the task-model commands: inspect, install and list packages, and run an
// installed model over typed rows, a test-data file or a stored custom evaluation.
import { invoke } from './bridge';

export interface TaskModelInfo {
  id: string;
  version: string;
  name: string;
  publisher: string;
  runtime: string;
  base_model_id: string;
  path: string;
  installed: boolean;
  verified: boolean;
  bytes: number;
  file_count: number;
  top_k: number;
  base_ready: boolean;
  base_download_id: string | null;
}

export interface TaxonomyChoice {
  l1_id: number;
  l1: string;
  l2_id: number;
  l2: string;
  l3_id: number;
  l3: string;
  probability: number;
}

export interface TaskModelPrediction {
  task_id: string | null;
  prediction: TaxonomyChoice;
  top_k: TaxonomyChoice[];
  elapsed_ms: number;
}

export interface TaskModelFileRun {
  rows: number;
  labeled_rows: number;
  right: number;
  accuracy: number | null;
  elapsed_ms: number;
  output_path: string;
}

export interface TaskModelEvalRun {
  run_id: string;
  eval_id: string;
  model: string;
  rows: number;
  right: number;
  accuracy: number;
  elapsed_ms: number;
}

export const listTaskModels = () => invoke<TaskModelInfo[]>('list_task_models');
export const inspectTaskModel = (path: string) => invoke<TaskModelInfo>('inspect_task_model', { path });
export const installTaskModel = (path: string) => invoke<TaskModelInfo>('install_task_model', { path });

export const runTaskModel = (request: {
  model_id: string;
  version: string;
  rows: { task_id: string | null; text: string }[];
}) => invoke<TaskModelPrediction[]>('run_task_model', { request });

export const runTaskModelFile = (request: { model_id: string; version: string; path: string }) =>
  invoke<TaskModelFileRun>('run_task_model_file', { request });

export const runTaskModelEval = (request: { eval_id: string; model_id: string; version: string; max_examples?: number | null }) =>
  invoke<TaskModelEvalRun>('run_task_model_eval', { request });

/** Shows a file in the system's file manager (the opener's reveal command). */
export const revealInFolder = (path: string) => invoke<null>('plugin:opener|reveal_item_in_dir', { path });
