// Typed wrappers over oracle tasks (propose, run with the agent's lines streaming) and strict
// tool proofs (list, prepare, run a suite on the main and fast local slots).
import { Channel, invoke } from './bridge';

export const ORACLE_KINDS = ['summarize_failures', 'propose_next_target', 'diagnose_chain', 'custom'] as const;
export type OracleKind = (typeof ORACLE_KINDS)[number];

/** Longest custom prompt the proposal accepts. */
export const MAX_ORACLE_PROMPT = 4000;

/** A line record may carry `earlier`: lines sent with it while the page was busy, before `line`. */
export type OracleEvent = { type: 'line'; line: string; earlier?: string[] } | { type: 'status'; status: string };

export interface OracleTask {
  schema_version: string;
  task_id: string;
  kind: string;
  status: string;
  prompt?: string;
  task_path: string;
  [key: string]: unknown;
}

export interface OracleReport {
  task_id: string;
  status: string;
  started_at?: string;
  finished_at?: string;
  exit_code?: number | null;
  result?: unknown;
  stderr_tail?: string;
  report_path?: string;
  [key: string]: unknown;
}

export const proposeOracleTask = (kind: string, artifactRoot: string, customPrompt: string | null) =>
  invoke<OracleTask>('propose_oracle_task', { kind, artifactRoot, customPrompt });

export const runOracleTask = (taskPath: string, onEvent: Channel<OracleEvent>) =>
  invoke<OracleReport>('run_oracle_task', { taskPath, onEvent });

export type ToolProofLabel = 'local-main' | 'local-fast';

export const desktopToolProofList = () => invoke<unknown>('desktop_tool_proof_list');

export const desktopToolProofPrepare = (proofId: string) => invoke<unknown>('desktop_tool_proof_prepare', { proofId });

export const desktopToolProofRun = (request: { suite: 'core' | 'hard'; candidates: { label: ToolProofLabel; slotId: number }[] }) =>
  invoke<unknown>('desktop_tool_proof_run', { request });
