import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { expect, it } from 'vitest';
import type { TaskModelInfo, TaxonomyChoice } from '../src/taskModelCommands';
import { TaskModelsPanel } from '../src/views/classifiers/TaskModelsPanel';
import { CommandError, fakeBackend, flush } from './fakeBackend';

const MODEL: TaskModelInfo = {
  id: 'support-triage',
  version: '1.0.0',
  name: 'Support triage',
  publisher: 'Acme',
  runtime: 'mlx_vlm_classifier_v1',
  base_model_id: 'base/tiny',
  path: '/models/task-models/support-triage/1.0.0.tarnquiver-model',
  installed: true,
  verified: true,
  bytes: 4096,
  file_count: 4,
  top_k: 2,
  base_ready: false,
  base_download_id: null,
};

const choice = (l3: string, probability: number): TaxonomyChoice => ({ l1_id: 1, l1: 'Billing', l2_id: 2, l2: 'Refunds', l3_id: 3, l3, probability });

it('installs a package, follows its base download and marks the base ready when it ends', async () => {
  let models: TaskModelInfo[] = [];
  let status = 'running';
  const backend = fakeBackend({
    list_task_models: () => models,
    list_custom_evals: () => [],
    install_task_model: () => {
      models = [MODEL];
      return { ...MODEL, base_download_id: 'dl-1' };
    },
    list_snapshot_downloads: () => [
      { id: 'dl-1', model_id: 'base/tiny', status, downloaded_bytes: 512, total_bytes: 1024, error: null },
    ],
  });
  render(<TaskModelsPanel />);
  await flush(3);
  expect(screen.getByText('No task models installed')).toBeTruthy();

  fireEvent.change(screen.getByLabelText('Package path'), { target: { value: '/tmp/triage.zip' } });
  fireEvent.click(screen.getByRole('button', { name: 'Install' }));
  await flush(3);
  expect(backend.called('install_task_model')[0].args).toEqual({ path: '/tmp/triage.zip' });
  const row = within(screen.getByRole('list', { name: 'Task models' })).getByRole('listitem');
  expect(within(row).getByText('base missing')).toBeTruthy();
  expect((within(row).getByLabelText('Download of base/tiny') as HTMLProgressElement).value).toBe(512);

  status = 'done';
  models = [{ ...MODEL, base_ready: true }];
  await act(() => new Promise((r) => setTimeout(r, 1100)));
  await flush(3);
  expect(within(screen.getByRole('list', { name: 'Task models' })).getByText('base ready')).toBeTruthy();
});

it('runs typed rows, a test file and a stored evaluation on the chosen model', async () => {
  const backend = fakeBackend({
    list_task_models: () => [{ ...MODEL, base_ready: true }],
    list_custom_evals: () => [{ eval_id: 'tickets-1', name: 'Tickets', scoring_rule: 'exact', example_count: 3, harness_sha256: null, source_file: null, created_at: 't' }],
    run_task_model: () => [{ task_id: 'row-1', prediction: choice('Late refund', 0.8), top_k: [choice('Late refund', 0.8), choice('Double charge', 0.15)], elapsed_ms: 12 }],
    run_task_model_file: () => new CommandError('test data must be CSV, TSV, JSONL, or NDJSON'),
    run_task_model_eval: () => ({ run_id: 'task-model-tickets-1-5', eval_id: 'tickets-1', model: 'support-triage@1.0.0', rows: 3, right: 2, accuracy: 2 / 3, elapsed_ms: 40 }),
  });
  render(<TaskModelsPanel />);
  await flush(3);
  fireEvent.click(screen.getByRole('button', { name: 'Use' }));

  fireEvent.change(screen.getByLabelText('Rows to classify, one per line'), { target: { value: 'where is my refund\n\n  ' } });
  fireEvent.click(screen.getByRole('button', { name: 'Classify rows' }));
  await flush(3);
  expect(backend.called('run_task_model')[0].args).toEqual({
    request: { model_id: 'support-triage', version: '1.0.0', rows: [{ task_id: 'row-1', text: 'where is my refund' }] },
  });
  expect(screen.getByText('Billing › Refunds › Late refund')).toBeTruthy();
  const top = screen.getByRole('table', { name: 'Top choices for row 1' });
  expect(within(top).getAllByRole('row').map((r) => r.textContent)).toEqual(['ItemValue', 'Late refund80.0%', 'Double charge15.0%']);

  fireEvent.change(screen.getByLabelText('Test file'), { target: { value: '/data/tickets.xlsx' } });
  fireEvent.click(screen.getByRole('button', { name: 'Run file' }));
  await flush(3);
  expect(screen.getByRole('alert').textContent).toBe('test data must be CSV, TSV, JSONL, or NDJSON');

  fireEvent.change(screen.getByLabelText('Custom evaluation'), { target: { value: 'tickets-1' } });
  fireEvent.click(screen.getByRole('button', { name: 'Run evaluation' }));
  await flush(3);
  expect(backend.called('run_task_model_eval')[0].args).toEqual({
    request: { model_id: 'support-triage', version: '1.0.0', eval_id: 'tickets-1' },
  });
  expect(screen.getByText('66.7% (2 of 3)')).toBeTruthy();
});

it('shows the review file of a file run with a way to open its folder', async () => {
  const backend = fakeBackend({
    list_task_models: () => [MODEL],
    list_custom_evals: () => [],
    run_task_model_file: () => ({ rows: 4, labeled_rows: 0, right: 0, accuracy: null, elapsed_ms: 9, output_path: '/data/task-model-reviews/x-review-1.csv' }),
    'plugin:opener|reveal_item_in_dir': () => null,
  });
  render(<TaskModelsPanel />);
  await flush(3);
  fireEvent.click(screen.getByRole('button', { name: 'Use' }));
  fireEvent.change(screen.getByLabelText('Test file'), { target: { value: '/data/t.csv' } });
  fireEvent.click(screen.getByRole('button', { name: 'Run file' }));
  await flush(3);
  expect(screen.getByText('no labelled rows')).toBeTruthy();
  fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
  await flush(3);
  expect(backend.called('plugin:opener|reveal_item_in_dir')[0].args).toEqual({ path: '/data/task-model-reviews/x-review-1.csv' });
});
