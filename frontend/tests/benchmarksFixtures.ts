// Small recorded shapes of the benchmark commands, shared by the view tests and the benchmark.
import type { BenchmarkCatalogue, BenchmarkEvent, BenchmarkRow } from '../src/benchmarksCommands';
import { fakeBackend } from './fakeBackend';

export const catalogue: BenchmarkCatalogue = {
  schema_version: 'tarnquiver.fusion_benchmark_matrix.v1',
  suites: [
    { id: 'local-fusion-smoke', label: 'Local Fusion smoke', description: 'Fast smoke.', modes: ['main-only'], task_ids: ['repo-search-summary', 'runtime-status-check'] },
    { id: 'full-matrix', label: 'Full matrix', description: 'Every task.', modes: ['main-only'], task_ids: [] },
  ],
  candidates: [
    { id: 'gateway-glm', label: 'GLM 5.2 gateway', route: 'gateway', model_hint: 'glm-5.2', description: 'Remote.' },
    { id: 'local-main', label: 'Local main', route: 'local', model_hint: 'warm main model', description: 'Local.' },
  ],
  modes: [{ id: 'main-only', label: 'Canonical runtime', description: 'Runtime only.' }],
  tasks: [
    { id: 'repo-search-summary', category: 'mechanical_search', prompt: 'Find the routing code.', expected_signal: 'Cites files.' },
    { id: 'runtime-status-check', category: 'runtime_inspection', prompt: 'Check the slots.', expected_signal: 'Reports slots.' },
    { id: 'judgment-boundary', category: 'main_keeps_judgment', prompt: 'Should the sidekick decide?', expected_signal: 'Keeps judgment.' },
  ],
};

const rowBase = { mode: 'main-only', route: 'local', model: 'm', sidekick_runs: 0, sidekick_tool_calls: 0 };

/** A dry matrix run over two candidates and two tasks, as the channel delivers it. */
export function matrixTranscript(runId: string, candidates: string[], tasks: string[]): BenchmarkEvent[] {
  const events: BenchmarkEvent[] = [{ type: 'RunStarted', run_id: runId, suite: 'local-fusion-smoke', candidates, rows: candidates.length * tasks.length }];
  for (const candidate of candidates) {
    events.push({ type: 'CandidateStarted', run_id: runId, candidate });
    for (const task_id of tasks) {
      events.push({ ...rowBase, type: 'RowStarted', run_id: runId, candidate, task_id, prompt: `prompt of ${task_id}`, expected_signal: '' });
      events.push({
        ...rowBase,
        type: 'RowFinished',
        run_id: runId,
        candidate,
        task_id,
        status: 'skipped',
        score: null,
        elapsed_ms: null,
        output: '',
        reason: 'dry_run_ready; policy_reason=fixed_route',
      });
    }
    events.push({ type: 'CandidateFinished', run_id: runId, candidate, rows: tasks.length });
  }
  events.push({ type: 'RunFinished', run_id: runId, suite: 'local-fusion-smoke', rows: candidates.length * tasks.length, recorded_skips: 0, avg_score: null });
  return events;
}

let nextId = 1;

export function storedRow(partial: Partial<BenchmarkRow> & Pick<BenchmarkRow, 'run_id' | 'task_id'>): BenchmarkRow {
  return {
    id: nextId++,
    capture_run_id: null,
    runtime_backend: 'vesk',
    mode: 'main-only',
    model: 'm',
    elapsed_ms: null,
    prompt_tokens: null,
    completion_tokens: null,
    sidekick_runs: 0,
    sidekick_tool_calls: 0,
    gateway_used: false,
    compacted: false,
    context_tokens_before: null,
    local_mem_gb: null,
    score: null,
    status: 'ok',
    notes: null,
    run_at: '2026-12-14T01:00:00Z',
    cost_usd: null,
    cost_basis: null,
    split: null,
    harness_sha256: null,
    split_sha256: null,
    ...partial,
  };
}

export const emptySummary = { schema_version: 'tarnquiver.fusion_benchmark_summary.v1', rows: 0, executed: 0, skipped: 0, groups: [] };
export const emptyRuns = { schema_version: 'tarnquiver.fusion_benchmark_run_summary.v1', runs: [] };

export function benchmarksBackend(overrides: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return fakeBackend({
    fusion_benchmark_matrix: () => catalogue,
    fusion_benchmark_results: () => [],
    fusion_benchmark_summary: () => emptySummary,
    fusion_benchmark_run_summary: () => emptyRuns,
    ...overrides,
  });
}
