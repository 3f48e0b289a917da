import { fireEvent, render, screen, within } from '@testing-library/react';
import { expect, it } from 'vitest';
import type { CustomEvalRow } from '../src/evalCommands';
import { EvaluationsView } from '../src/views/EvaluationsView';
import { CommandError, driveChannel, fakeBackend, flush } from './fakeBackend';

const ROW: CustomEvalRow = {
  eval_id: 'capitals-1',
  name: 'Capitals',
  scoring_rule: 'exact',
  example_count: 2,
  harness_sha256: 'ab',
  source_file: 'capitals.csv',
  created_at: '2026-01-01T00:00:00Z',
};

it('imports a file, runs an evaluation live and deletes it', async () => {
  let rows: CustomEvalRow[] = [];
  const backend = fakeBackend({
    list_custom_evals: () => rows,
    import_custom_eval: () => {
      rows = [ROW];
      return { eval_id: 'capitals-1', imported: 2, skipped_total: 1, skipped: [{ line: 3, reason: 'empty prompt cell' }] };
    },
    run_custom_eval_live: (args) => {
      driveChannel(args).send(
        { type: 'RunStarted', run_id: 'r', rows: 1 },
        { type: 'RowFinished', run_id: 'r', task_id: 'fr', status: 'ok', score: 1, output: 'Paris' },
      );
      return { run_id: 'r', model: 'gemma', ok_rows: 1, error_rows: 0, avg_score: 1, results: [] };
    },
    delete_custom_eval: () => {
      rows = [];
      return true;
    },
  });
  render(<EvaluationsView />);
  await flush();
  expect(screen.getByText('No evaluations yet')).toBeTruthy();

  fireEvent.change(screen.getByLabelText('Name'), { target: { value: 'Capitals' } });
  const file = new File(['prompt,expected\nq,a\n'], 'capitals.csv', { type: 'text/csv' });
  fireEvent.change(screen.getByLabelText('File'), { target: { files: [file] } });
  fireEvent.click(screen.getByRole('button', { name: 'Import' }));
  await flush();
  await flush();
  expect(backend.called('import_custom_eval')[0].args).toEqual({
    request: { name: 'Capitals', scoring_rule: 'exact', format: 'csv', content: 'prompt,expected\nq,a\n', source_file: 'capitals.csv' },
  });
  const skipped = screen.getByRole('table', { name: 'Skipped rows' });
  expect(within(skipped).getAllByRole('row').map((r) => r.textContent)).toEqual(['LineReason', '3empty prompt cell']);

  const table = await screen.findByRole('table', { name: 'Custom evaluations' });
  fireEvent.click(within(table).getByRole('button', { name: 'Run' }));
  await flush();
  expect(backend.called('run_custom_eval_live')[0].args.request).toEqual({ eval_id: 'capitals-1' });
  expect(within(screen.getByRole('table', { name: 'Run rows' })).getByText('Paris')).toBeTruthy();

  fireEvent.click(within(table).getByRole('button', { name: 'Delete' }));
  expect(backend.called('delete_custom_eval')).toHaveLength(0);
  fireEvent.click(within(table).getByRole('button', { name: 'Delete Capitals' }));
  await flush();
  await flush();
  expect(backend.called('delete_custom_eval')[0].args).toEqual({ evalId: 'capitals-1' });
  expect(screen.getByText('No evaluations yet')).toBeTruthy();
});

it('shows the demonstration run and the back end error of a load unchanged', async () => {
  fakeBackend({
    list_custom_evals: () => [],
    gepa_demo_run: () => ({
      source: 'demo', schema_version: 2, best_idx: 1, val_ids: ['a'], dominators: [1], total_metric_calls: 3,
      num_full_val_evals: 1, seed: 7, run_dir: null, is_demo: true,
      candidates: [0, 1].map((idx) => ({
        idx, components: { system_prompt: 'p' }, parents: idx ? [0] : [], val_score: idx ? 0.5 : 0.25,
        discovery_evals: null, subscores: [idx], front_instance_ids: [], is_dominator: idx === 1, is_best: idx === 1,
        generation: idx,
      })),
    }),
    gepa_load_run: ({ path }) => new CommandError(`could not read ${String(path)}: No such file or directory`),
  });
  render(<EvaluationsView />);
  await flush();
  fireEvent.click(screen.getByRole('button', { name: 'Show demonstration' }));
  await flush();
  const candidates = screen.getByRole('table', { name: 'Candidates' });
  expect(within(candidates).getByText('best')).toBeTruthy();
  expect(within(candidates).getAllByRole('row')).toHaveLength(3);

  fireEvent.change(screen.getByLabelText('Path'), { target: { value: '/x.json' } });
  fireEvent.click(screen.getByRole('button', { name: 'Open' }));
  await flush();
  expect(screen.getByText('could not read /x.json: No such file or directory')).toBeTruthy();
});

it('says what to do when a benchmark run holds the runner, after the refusal as it came', async () => {
  fakeBackend({
    list_custom_evals: () => [ROW],
    run_custom_eval_live: () => new CommandError('benchmark run already in progress: fusion-1797352922771'),
  });
  render(<EvaluationsView />);
  await flush();
  const table = await screen.findByRole('table', { name: 'Custom evaluations' });
  fireEvent.click(within(table).getByRole('button', { name: 'Run' }));
  await flush();
  const alert = screen.getAllByRole('alert').find((a) => a.textContent?.startsWith('benchmark run already in progress'));
  expect(alert?.textContent).toBe(
    'benchmark run already in progress: fusion-1797352922771. Benchmark and evaluation runs take turns, and run ' +
      'fusion-1797352922771 is still going (started from Benchmarks, Evaluations or by an outside agent). Benchmarks → Runs ' +
      'lists the rows it has finished so far, under run ids that begin with fusion-1797352922771. Start this one again once it has finished.',
  );
});
