import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { expect, it } from 'vitest';
import type { CustomEvalRun, GepaRunView } from '../src/evalCommands';
import { EvaluationsView } from '../src/views/EvaluationsView';
import { CommandError, driveChannel, fakeBackend, flush } from './fakeBackend';

const slot = (id: number, state: string, model_id: string | null) => ({ id, model_id, model_path: null, state, port: 9000 + id, mem_gb: 4, load_ms: null, thinking: false });

const quiet = {
  supervision_review_queue: () => new CommandError('command supervision_review_queue is not available in this build'),
  supervision_tiebreaker_status: () => new CommandError('command supervision_tiebreaker_status is not available in this build'),
  desktop_tool_proof_list: () => ({ proofs: [] }),
};

it('replays a live run on the chosen slot: rows fill in, progress moves, cancel stops it', async () => {
  let runArgs: Record<string, unknown> = {};
  let fail!: (error: Error) => void;
  const backend = fakeBackend({
    ...quiet,
    get_residency: () => ({ slots: [slot(1, 'stopped', 'a'), slot(2, 'running', 'gemma')], used_gb: 4, usable_gb: 40 }),
    list_custom_evals: () => [{ eval_id: 'cap-1', name: 'Capitals', scoring_rule: 'exact', example_count: 2, harness_sha256: null, source_file: null, created_at: 't' }],
    run_custom_eval_live: (args) => {
      runArgs = args;
      return new Promise<CustomEvalRun>((_, reject) => (fail = reject as never));
    },
  });
  render(<EvaluationsView />);
  await flush(3);
  // Only warm slots are offered.
  const slotSelect = screen.getByLabelText('Slot') as HTMLSelectElement;
  expect([...slotSelect.options].map((o) => o.text)).toEqual(['First warm slot', 'Slot 2: gemma']);
  fireEvent.change(slotSelect, { target: { value: '2' } });
  fireEvent.click(within(screen.getByRole('table', { name: 'Custom evaluations' })).getByRole('button', { name: 'Run' }));
  await flush(3);
  expect(backend.called('run_custom_eval_live')[0].args.request).toEqual({ eval_id: 'cap-1', slot_id: 2 });

  act(() =>
    driveChannel(runArgs).send(
      { type: 'RunStarted', run_id: 'r', rows: 2 },
      { type: 'RowStarted', run_id: 'r', task_id: 'fr', prompt: 'Capital of France?' },
      { type: 'RowFinished', run_id: 'r', task_id: 'fr', status: 'ok', score: 1, elapsed_ms: 420, output: '<b>Paris</b>' },
      { type: 'RowStarted', run_id: 'r', task_id: 'de' },
    ),
  );
  const rows = within(screen.getByRole('table', { name: 'Run rows' })).getAllByRole('row').slice(1);
  expect(rows.map((r) => [...r.querySelectorAll('td')].slice(0, 4).map((td) => td.textContent))).toEqual([
    ['fr', 'ok', '1.000', '420 ms'],
    ['de', 'running', '—', '—'],
  ]);
  expect(within(rows[0]).getByText('<b>Paris</b>').tagName).toBe('PRE');
  const progress = screen.getByLabelText('Run progress') as HTMLProgressElement;
  expect([progress.value, progress.max]).toEqual([1, 2]);

  // A run stopped from outside (an agent's cancel) ends with the runner's own message.
  await act(async () => fail(new Error('custom eval run cancelled: r')));
  await flush(3);
  expect(screen.getByText('custom eval run cancelled: r')).toBeTruthy();
  expect(screen.getByText('Last run')).toBeTruthy();
  // The run is over: the row that never finished says so instead of running for ever.
  const settled = within(screen.getByRole('table', { name: 'Run rows' })).getAllByRole('row').slice(1);
  expect(settled.map((r) => r.querySelectorAll('td')[1].textContent)).toEqual(['ok', 'not run: the run ended before this row finished']);
});

it('counts passed rows by score, and offers no run while no slot is warm', async () => {
  let answer!: (run: CustomEvalRun) => void;
  fakeBackend({
    ...quiet,
    get_residency: () => ({ slots: [slot(1, 'running', 'gemma')], used_gb: 4, usable_gb: 40 }),
    list_custom_evals: () => [{ eval_id: 'cap-1', name: 'Capitals', scoring_rule: 'exact', example_count: 3, harness_sha256: null, source_file: null, created_at: '2026-01-02T03:04:05.123456789Z' }],
    run_custom_eval_live: () => new Promise<CustomEvalRun>((resolve) => (answer = resolve)),
  });
  render(<EvaluationsView />);
  await flush(3);
  expect(screen.queryByText(/\.123456789/)).toBeNull();
  fireEvent.click(screen.getByRole('button', { name: 'Run' }));
  await flush(2);
  const row = (task_id: string, score: number) => ({ task_id, status: 'ok', score, elapsed_ms: 10 });
  await act(async () =>
    answer({
      schema_version: 'x', run_id: 'r', eval_id: 'cap-1', name: 'Capitals', model: 'gemma', rows: 3, ok_rows: 3, error_rows: 0, avg_score: 1 / 3,
      results: [row('a', 1), row('b', 0), row('c', 0)],
    }),
  );
  await flush(2);
  // Three answers came back, and one of them was right.
  expect(screen.getByText('1 of 3 rows (full score)')).toBeTruthy();
  expect(screen.queryByText(/3 ok/)).toBeNull();
});

it('says that an evaluation needs a warm slot, and where to warm one', async () => {
  fakeBackend({
    ...quiet,
    get_residency: () => ({ slots: [slot(1, 'stopped', 'a')], used_gb: 0, usable_gb: 40 }),
    list_custom_evals: () => [{ eval_id: 'cap-1', name: 'Capitals', scoring_rule: 'exact', example_count: 1, harness_sha256: null, source_file: null, created_at: 't' }],
  });
  render(<EvaluationsView />);
  await flush(3);
  expect((screen.getByRole('button', { name: 'Run' }) as HTMLButtonElement).disabled).toBe(true);
  expect(screen.getByRole('link', { name: 'warm a model under Slots' }).getAttribute('href')).toBe('#/residency');
});

const GEPA: GepaRunView = {
  source: '/runs/g.json',
  schema_version: 2,
  best_idx: 2,
  val_ids: ['v1', 'v2'],
  dominators: [2],
  total_metric_calls: 9,
  num_full_val_evals: 3,
  seed: 1,
  run_dir: null,
  is_demo: false,
  candidates: [
    { idx: 0, components: { system: 'Be brief.' }, parents: [], val_score: 0.25, discovery_evals: null, subscores: [0, 0.5], front_instance_ids: [], is_dominator: false, is_best: false, generation: 0 },
    { idx: 1, components: { system: 'Be brief and cite.' }, parents: [0], val_score: 0.5, discovery_evals: null, subscores: [0.5, null], front_instance_ids: ['v1'], is_dominator: false, is_best: false, generation: 1 },
    { idx: 2, components: { system: 'Cite, then answer.' }, parents: [1], val_score: 0.75, discovery_evals: null, subscores: [0.5, 1], front_instance_ids: ['v1', 'v2'], is_dominator: true, is_best: true, generation: 2 },
  ],
};

it('draws a loaded run: lineage by generation, fronts outlined, the best beside its parent', async () => {
  fakeBackend({ ...quiet, get_residency: () => ({ slots: [], used_gb: 0, usable_gb: 0 }), list_custom_evals: () => [], gepa_load_run: () => GEPA });
  render(<EvaluationsView />);
  fireEvent.change(screen.getByLabelText('Path'), { target: { value: '/runs/g.json' } });
  fireEvent.click(screen.getByRole('button', { name: 'Open' }));
  await flush(3);
  const lineage = within(screen.getByRole('table', { name: 'Lineage' })).getAllByRole('row').slice(1);
  expect(lineage.map((r) => r.textContent)).toEqual(['00——0.250', '110—0.500', '221best, dominator0.750']);
  const heat = within(screen.getByRole('table', { name: 'Sub-scores' })).getAllByRole('row').slice(1);
  expect(heat.map((r) => [...r.children].map((cell) => cell.textContent))).toEqual([
    ['#0', '0.000', '0.500'],
    ['#1', '0.500 (front)', '—'],
    ['#2', '0.500 (front)', '1.000 (front)'],
  ]);
  expect(screen.getByLabelText('Candidate #2: system').textContent).toContain('Cite, then answer.');
  expect(screen.getByLabelText('Parent #1: system').textContent).toContain('Be brief and cite.');
  fireEvent.change(screen.getByLabelText('Candidate'), { target: { value: '0' } });
  expect(screen.getByText('A seed candidate: it has no parent.')).toBeTruthy();
});
