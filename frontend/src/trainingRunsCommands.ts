// Typed wrappers over the training-run commands: threads, paid plans, remote runs (start, poll,
// cancel, recovery), local fine-tuning, backend compatibility, outcomes, lineage, experiments,
// the benchmark bridge and the approvals in front of paid training.
//
// A run receipt carries the run's own token. The wrappers drop it before the answer reaches a
// view, so the front end never renders, stores or logs it.
import { Channel, invoke } from './bridge';
import { getSetting, setSetting } from './commands';
import type { PhaseRecord } from './trainingCommands';

// ---------------------------------------------------------------------------------------------
// Training threads

export interface TrainingThreadSummary {
  thread_id: string;
  title: string;
  status: 'active' | 'completed' | 'dismissed';
  created_at: string;
  updated_at: string;
}

export interface TrainingThread {
  thread_id: string;
  title: string;
  artifact_root: string;
  artifact_root_present: boolean;
  workload: unknown;
  flow: unknown;
  status: string;
  created_at: string;
  updated_at: string;
}

export const trainingThreadsList = (limit?: number) =>
  invoke<TrainingThreadSummary[]>('training_threads_list', limit === undefined ? {} : { limit });
export const trainingThreadGet = (threadId: string) => invoke<TrainingThread | null>('training_thread_get', { threadId });
export const trainingThreadSave = (args: {
  threadId: string;
  title: string;
  artifactRoot: string;
  workload: unknown;
  flow: unknown;
  status: 'active' | 'completed' | 'dismissed';
}) => invoke<unknown>('training_thread_save', args);

// ---------------------------------------------------------------------------------------------
// Plans

/** The members of a verified plan that the views read; the rest passes through. */
export interface TrainingPlan {
  plan_id: string;
  plan_path: string;
  split_hash: string;
  maximum_spend_usd: number;
  model_profile?: string;
  output_model_name?: string;
  recipe_id?: string;
  artifacts: { artifact_role: string; row_count: number; size_bytes?: number; file_name?: string }[];
  [key: string]: unknown;
}

export const prepareRemoteClassificationTraining = (manifestPath: string, modelProfile: string, maximumSpendUsd: number) =>
  invoke<TrainingPlan>('prepare_remote_classification_training', { manifestPath, modelProfile, maximumSpendUsd });

export const prepareRemoteTrainingRecipe = (args: {
  sourcePath: string;
  artifactRoot: string;
  expectedSourceSha256: string;
  recipeId: string;
  modelProfile: string;
  maximumSpendUsd: number;
}) => invoke<TrainingPlan>('prepare_remote_training_recipe', args);

// ---------------------------------------------------------------------------------------------
// Remote runs

export interface Capabilities {
  schema_version: string;
  enabled: boolean;
  reason?: string;
  capabilities?: {
    limits?: { max_budget_usd?: number; max_upload_bytes?: number };
    providers?: { id: string; enabled: boolean; model_profiles?: { id: string }[] }[];
    [key: string]: unknown;
  };
}

/** A run receipt without its token. */
export interface RunReceipt {
  schema_version: string;
  run_id: string;
  plan_path: string;
  status_url: string;
  events_url: string;
  next_after: number;
  run_manifest_path: string;
}

export interface PollRecord {
  schema_version: string;
  run_id: string;
  run_manifest_path: string;
  events: unknown[];
  status: { workflow_status?: unknown; [key: string]: unknown };
  lineage: unknown;
}

export const TERMINAL_STATES = ['completed', 'failed', 'cancelled'];

function withoutToken(receipt: unknown): RunReceipt | null {
  if (receipt === null || typeof receipt !== 'object') return null;
  const { run_token: _dropped, ...rest } = receipt as Record<string, unknown>;
  return rest as unknown as RunReceipt;
}

export const remoteTrainingCapabilities = () => invoke<Capabilities>('remote_training_capabilities');

export interface StartConfirmations {
  confirmUpload: boolean;
  confirmSpend: boolean;
  confirmTemporaryDeployment: boolean;
}

export const startRemoteClassificationTraining = async (
  planPath: string,
  confirm: StartConfirmations,
  onEvent: Channel<PhaseRecord>,
) => withoutToken(await invoke<unknown>('start_remote_classification_training', { planPath, ...confirm, onEvent }));

export const startRemoteTraining = async (
  planPath: string,
  confirm: StartConfirmations,
  approval: { approvalLineageDir: string; approvalExperimentId: string },
  onEvent: Channel<PhaseRecord>,
) => withoutToken(await invoke<unknown>('start_remote_training', { planPath, ...confirm, ...approval, onEvent }));

export const existingRemoteTraining = async (planPath: string) =>
  withoutToken(await invoke<unknown>('existing_remote_training', { planPath }));

export const existingRemoteClassificationTraining = async (manifestPath: string) =>
  withoutToken(await invoke<unknown>('existing_remote_classification_training', { manifestPath }));

export const remoteTrainingPoll = (runManifestPath: string) => invoke<PollRecord>('remote_training_poll', { runManifestPath });
export const cancelRemoteTraining = (runManifestPath: string) => invoke<unknown>('cancel_remote_training', { runManifestPath });

// ---------------------------------------------------------------------------------------------
// Local fine-tuning and backend compatibility

export interface LocalPhase {
  type: 'phase';
  run_id: string;
  phase: string;
  message: string;
  current?: number;
  total?: number;
}

export const startLocalSftTraining = (planPath: string, runId: string, onEvent: Channel<LocalPhase>) =>
  invoke<Record<string, unknown>>('start_local_sft_training', { planPath, runId, onEvent });
export const cancelLocalSftTraining = (runId: string) =>
  invoke<{ run_id: string; status: 'cancelling' | 'idle' }>('cancel_local_sft_training', { runId });

export interface BackendVerdict {
  id: string;
  compatible: boolean;
  adapter_implemented: boolean;
  execution_ready: boolean;
  command: string;
  execution_gate: string;
  transport: string;
  recipe: string;
  dataset_format: string;
  loss_mask: string;
  checkpoint_contract: string;
  checkpoint_ttl_seconds?: number;
}

export interface BackendReport {
  schema_version: string;
  artifact_path: string;
  plan_id: string;
  use_case: string;
  evaluator: string;
  spend_usd: number;
  provider_called: boolean;
  upload_performed: boolean;
  backends: BackendVerdict[];
}

export const compileRemoteTrainingBackends = (planPath: string) =>
  invoke<BackendReport>('compile_remote_training_backends', { planPath });

// ---------------------------------------------------------------------------------------------
// Outcomes, lineage, experiments and the benchmark bridge

export interface Gate {
  observed: number | null;
  pass: boolean | null;
  threshold: number | null;
}

export interface TrainingOutcome {
  accuracy: number | null;
  created_at: string;
  data_completeness: { failure_examples_returned: number; note: string };
  failure_clusters: { count: number; expected: string; examples: { actual: unknown; input_summary: unknown }[] }[];
  gates: { minimum_accuracy: Gate; minimum_improvement_over_base: Gate };
  heldout: { evaluated_by: string; rows_local: number | null; targets_available_locally: boolean };
  next_steps: string[];
  outcome: string;
  output_model: unknown;
  plan_id: unknown;
  promoted: boolean;
  run_id: string;
  spend_usd: unknown;
  stratified_analysis: { possible: boolean; stratum_column: string | null };
}

export interface OutcomeSummary {
  schema_version: string;
  outcome: TrainingOutcome;
  outcome_path: string;
  lineage: { appended?: boolean; eval_results_path?: string; runs_index_path?: string };
}

export const summarizeTrainingOutcome = (runManifestPath: string) =>
  invoke<OutcomeSummary>('summarize_training_outcome', { runManifestPath });

export interface LineageContext {
  schema_version: string;
  lineage_dir: string;
  data_selection: { selection_hash: string; source: string; splits_sha256?: string };
}

export const planLineageContext = (planPath: string) => invoke<LineageContext>('plan_lineage_context', { planPath });
export const datasetLineageContext = (datasetManifestPath: string) =>
  invoke<LineageContext>('dataset_lineage_context', { datasetManifestPath });
export const trainingArtifactRef = (runManifestPath: string) =>
  invoke<{ kind: string; ref: string; sha256: string }>('training_artifact_ref', { runManifestPath });

export interface ExperimentRecord {
  schema_version: string;
  experiment_id: string;
  training?: { approvals?: { gate?: string; approved_by?: string; at?: string }[] };
  [key: string]: unknown;
}

export const recordTrainingExperiment = (lineageDir: string, input: Record<string, unknown>) =>
  invoke<ExperimentRecord>('record_training_experiment', { lineageDir, input });
export const updateTrainingExperiment = (lineageDir: string, experimentId: string, patch: Record<string, unknown>) =>
  invoke<ExperimentRecord>('update_training_experiment', { lineageDir, experimentId, patch });
export const trainingExperimentLineage = (lineageDir: string) => invoke<unknown>('training_experiment_lineage', { lineageDir });
export const experimentApproverIdentity = () => invoke<{ approved_by: string }>('experiment_approver_identity');

export interface BridgeStatus {
  schema_version: string;
  benchmark_dir: string;
  benchmark_exists: boolean;
  from_dataset_available: boolean;
}

export const benchmarkBridgeStatus = (artifactRoot: string) => invoke<BridgeStatus>('benchmark_bridge_status', { artifactRoot });
export const createBenchmarkFromDataset = (artifactRoot: string) => invoke<unknown>('create_benchmark_from_dataset', { artifactRoot });
export const benchmarkRunRequests = (benchmarkDir: string) => invoke<unknown>('benchmark_run_requests', { benchmarkDir });
export const queueBenchmarkComparisonRun = (args: {
  benchmarkDir: string;
  localArmLabel: string;
  localArmRef: string;
  incumbentModel: string;
  experimentId: string | null;
  lineageDir: string | null;
}) => invoke<{ run_id: string; [key: string]: unknown }>('queue_benchmark_comparison_run', args);

// ---------------------------------------------------------------------------------------------
// The window's approval of one agent start of one plan

export const AGENT_APPROVAL_PREFIX = 'training.agent_start_approval.';
export const AGENT_APPROVAL_MINUTES = 15;

export interface AgentApproval {
  plan_id: string;
  split_hash: string;
  maximum_spend_usd: number;
  lineage_dir: string;
  experiment_id: string;
  approved_by: string;
  approved_at: string;
  nonce: string;
  used_at?: string;
  revoked_at?: string;
}

export type ApprovalState =
  | { kind: 'none' }
  | { kind: 'fresh'; approval: AgentApproval; minutesLeft: number }
  | { kind: 'used'; approval: AgentApproval }
  | { kind: 'expired'; approval: AgentApproval }
  | { kind: 'revoked'; approval: AgentApproval }
  | { kind: 'other-plan'; approval: AgentApproval };

/** What a stored approval amounts to for `plan` at `now`, as the back end will judge it. */
export function approvalState(
  stored: string | null,
  plan: { plan_id: string; split_hash: string; maximum_spend_usd: number },
  now: number,
): ApprovalState {
  if (stored === null || stored === '') return { kind: 'none' };
  let approval: AgentApproval;
  try {
    const parsed = JSON.parse(stored) as unknown;
    if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return { kind: 'none' };
    approval = parsed as AgentApproval;
  } catch {
    return { kind: 'none' };
  }
  if (approval.revoked_at !== undefined) return { kind: 'revoked', approval };
  if (approval.used_at !== undefined) return { kind: 'used', approval };
  if (
    approval.plan_id !== plan.plan_id ||
    approval.split_hash !== plan.split_hash ||
    approval.maximum_spend_usd !== plan.maximum_spend_usd
  ) {
    return { kind: 'other-plan', approval };
  }
  const at = Date.parse(approval.approved_at);
  const left = Number.isFinite(at) ? at + AGENT_APPROVAL_MINUTES * 60_000 - now : -1;
  if (left <= 0) return { kind: 'expired', approval };
  return { kind: 'fresh', approval, minutesLeft: Math.ceil(left / 60_000) };
}

function nonce(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
}

export const readAgentApproval = (planId: string) => getSetting(`${AGENT_APPROVAL_PREFIX}${planId}`);

export function recordAgentApproval(
  plan: { plan_id: string; split_hash: string; maximum_spend_usd: number },
  gate: { lineage_dir: string; experiment_id: string; approved_by: string },
  now: Date,
): Promise<string> {
  const approval: AgentApproval = {
    plan_id: plan.plan_id,
    split_hash: plan.split_hash,
    maximum_spend_usd: plan.maximum_spend_usd,
    lineage_dir: gate.lineage_dir,
    experiment_id: gate.experiment_id,
    approved_by: gate.approved_by,
    approved_at: now.toISOString(),
    nonce: nonce(),
  };
  const text = JSON.stringify(approval);
  return setSetting(`${AGENT_APPROVAL_PREFIX}${plan.plan_id}`, text).then(() => text);
}

/** Revoking keeps the record for the view but empties its nonce, which no start accepts. */
export function revokeAgentApproval(planId: string, approval: AgentApproval, now: Date): Promise<string> {
  const text = JSON.stringify({ ...approval, nonce: '', revoked_at: now.toISOString() });
  return setSetting(`${AGENT_APPROVAL_PREFIX}${planId}`, text).then(() => text);
}
