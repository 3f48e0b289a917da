import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ClassificationRun, RunSummary } from '../src/classifierCommands';
import { ClassifiersView } from '../src/views/classifiers/ClassifiersView';
import { parseCap } from '../src/views/classifiers/FrontierPanel';
import { CommandError, driveChannel, emit, fakeBackend, flush } from './fakeBackend';

/** A promise the test settles by hand, for a call that stays open while channel records arrive. */
function later<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

const quiet = { list_local_classification_runs: () => [], list_task_models: () => [], list_custom_evals: () => [] };

const RECORD: ClassificationRun = {
  schema_version: 'tarnquiver.capture_import.classification_run.v1',
  run_id: 'run-1',
  status: 'completed',
  model: { resolved_id: 'base-small', path: '/m', size_bytes: 2048 },
  baseline: { accuracy: 0.4, macro_f1: 0.2 },
  linear_baseline: { accuracy: 0.7, macro_f1: 0.6, name: 'tfidf-logistic-regression' },
  heldout: {
    accuracy: 0.9,
    macro_f1: 0.85,
    latency_ms_p50: 3,
    failures: [],
    weakest_classes: [{ label: 'refund', support: 4, recall: 0.5, f1: 0.6 }],
  },
  verdict: { status: 'promising', reason: 'Beats the linear baseline by 20 points.', one_run_only: true, comparison_baseline: 'tfidf-logistic-regression' },
  manifest_path: '/a/run-manifest.json',
};

const LOCAL = {
  local_only: true,
  data_boundary: { dataset_uploaded: false, telemetry_sent: false },
} as const;

function summary(over: Partial<RunSummary> = {}): RunSummary {
  return {
    schema_version: 'tarnquiver.local_classifier.registry.v1',
    kind: 'classifier',
    local_only: true,
    run_status: 'completed',
    model_id: 'classifier.run-1',
    run_id: 'run-1',
    display_name: 'Expenses',
    generated_at: '2026-01-01T00:00:00Z',
    updated_at: '2026-01-01T00:00:00Z',
    manifest_path: '/runs/run-1/run-manifest.json',
    archived_at: null,
    repeat_validation: null,
    model: { requested_id: 'b', resolved_id: 'b', path: '/m', size_bytes: 1536, label_count: 3, available: true },
    evaluation: { row_count: 10, accuracy: 0.8, macro_f1: 0.75, latency_ms_p50: 2, failure_count: 0, verdict: 'promising' },
    failure: null,
    identity: {
      schema_version: 'tarnquiver.model_identity.v1',
      kind: 'classifier',
      id: 'classifier.run-1',
      display_name: over.display_name ?? 'Expenses',
      tint: { palette_id: 'mint', rgb: [158, 219, 211], css: 'rgb(158 219 211)' },
      lineage: { training_run_id: 'run-1', requested_base_model_id: 'b', resolved_base_model_id: 'b' },
      artifact: { path: '/m', size_bytes: 1536, available: true },
      certification: { status: 'evaluated', local_only: true, evaluated_at: '2026-01-01T00:00:00Z' },
    },
    ...over,
  };
}

describe('drop a file', () => {
  it('compiles a dropped file, inspects it, keeps label and group apart, prepares and previews', async () => {
    const backend = fakeBackend({
      ...quiet,
      compile_dropped_workload: (args) => {
        driveChannel(args).send({ type: 'validating' }, { type: 'compiling' });
        return {
          local_only: true,
          payload_read: false,
          source_name: 'spend.csv',
          source_type: 'csv',
          workload_card_path: '/work/art/workload-card.json',
        };
      },
      inspect_dropped_csv: () => ({
        schema_version: 'tarnquiver.capture_import.csv_inspection.v1',
        columns: [
          { name: 'note', profile_kind: 'text', profile_bars: [0.2, 1] },
          { name: 'merchant', profile_kind: 'text', profile_bars: [1] },
          { name: 'category', profile_kind: 'category', profile_bars: [1, 0.5], unique_count: 2, missing_count: 0, top_values: [{ value: 'food', count: 14 }, { value: 'travel', count: 7 }] },
          { name: 'account', profile_kind: 'category', profile_bars: [1] },
        ],
        recommended_mapping: { input_columns: ['note', 'merchant'], label_column: 'category', group_column: 'account' },
        row_preview: [{ row_number: 1, values: { note: '<img src=x onerror=alert(1)>', category: 'food' } }],
      }),
      prepare_dropped_csv_classification: () => ({
        dataset_id: 'd1',
        labels: ['food', 'travel'],
        mapping: { label_column: 'merchant', group_column: 'account' },
        splits: {
          train: { path: '/t', row_count: 70, sha256: 'a' },
          dev: { path: '/d', row_count: 15, sha256: 'b' },
          holdout: { path: '/h', row_count: 15, sha256: 'c' },
        },
        artifact_root: '/work/art',
        manifest_path: '/work/art/dataset-manifest.json',
        unevaluated_labels: ['travel'],
        notices: ['The label "travel" has too few leakage groups (fewer than 3) to reach the held-out split, so no held-out score says anything about them.'],
      }),
      local_classification_training_examples: () => ({
        dataset_id: 'd1',
        split: 'train',
        row_count: 70,
        local_only: true,
        verified_split_sha256: 'a',
        examples: [
          { example_id: 'e1', row_number: 1, text: 'taxi to airport', label: 'travel', truncated: false },
          { example_id: 'e2', row_number: 9, text: 'long…', label: 'food', truncated: true },
        ],
      }),
    });
    render(<ClassifiersView />);
    await flush(3);

    act(() => emit('file-drop', { paths: ['/home/u/spend.csv'] }));
    await flush(3);
    expect(backend.called('compile_dropped_workload')[0].args.path).toBe('/home/u/spend.csv');
    const phases = within(screen.getByRole('list', { name: 'Compile phases' })).getAllByRole('listitem');
    expect(phases.map((li) => li.textContent)).toEqual(['✓ Checking the dropped item', '✓ Compiling its Workload Card']);

    fireEvent.click(screen.getByRole('button', { name: 'Inspect columns' }));
    await flush(3);
    expect(backend.called('inspect_dropped_csv')[0].args).toEqual({ path: '/home/u/spend.csv', artifactRoot: '/work/art' });
    // Outside text is shown as text, never as markup.
    expect(screen.getByText('<img src=x onerror=alert(1)>')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    // The histogram names its categories with their counts, and says how many values there are.
    const profile = screen.getByRole('table', { name: 'Profile of category' });
    expect([...profile.querySelectorAll('tbody th')].map((th) => th.textContent)).toEqual(['food (14)', 'travel (7)']);
    expect(screen.getByText('2 distinct values · 0 missing')).toBeTruthy();

    // Making an input the label takes it out of the inputs; the label cannot also be the group.
    fireEvent.change(screen.getByLabelText('Label'), { target: { value: 'merchant' } });
    fireEvent.change(screen.getByLabelText('Leakage group'), { target: { value: 'merchant' } });
    fireEvent.change(screen.getByLabelText('Label'), { target: { value: 'merchant' } });
    fireEvent.change(screen.getByLabelText('Leakage group'), { target: { value: 'account' } });
    fireEvent.click(screen.getByRole('button', { name: 'Prepare dataset' }));
    await flush(3);
    expect(backend.called('prepare_dropped_csv_classification')[0].args).toEqual({
      path: '/home/u/spend.csv',
      artifactRoot: '/work/art',
      inputColumns: ['note'],
      labelColumn: 'merchant',
      groupColumn: 'account',
    });
    const splits = screen.getByRole('table', { name: 'Split sizes' });
    expect(within(splits).getAllByRole('row').map((r) => r.textContent)).toEqual(['PartCount', 'Train70', 'Validation15', 'Held out15']);
    // What the held-out scores cannot speak for is said with the splits.
    expect(screen.getByText(/The label "travel" has too few leakage groups/)).toBeTruthy();
    const preview = screen.getByRole('table', { name: 'Training preview' });
    expect(within(preview).getAllByText('shortened')).toHaveLength(1);
    expect(screen.getByLabelText('Dataset manifest')).toHaveProperty('value', '/work/art/dataset-manifest.json');
  });

  it('shows the compiler error unchanged and offers no inspection', async () => {
    fakeBackend({
      ...quiet,
      compile_dropped_workload: () => new CommandError('The dropped item must be a file or folder.'),
    });
    render(<ClassifiersView />);
    fireEvent.change(screen.getByLabelText('Dropped item'), { target: { value: '/dev/null' } });
    fireEvent.click(screen.getByRole('button', { name: 'Compile' }));
    await flush(3);
    expect(screen.getByRole('alert').textContent).toBe('The dropped item must be a file or folder.');
    expect(screen.queryByRole('button', { name: 'Inspect columns' })).toBeNull();
  });
});

describe('training', () => {
  it('shows live phases, then the run record against both baselines; cancel names the run', async () => {
    const open = later<ClassificationRun>();
    let channelArgs: Record<string, unknown> = {};
    const backend = fakeBackend({
      ...quiet,
      start_local_classification_training: (args) => {
        channelArgs = args;
        return open.promise;
      },
      cancel_local_classification_training: ({ runId }) => ({ run_id: runId, status: 'cancelling' }),
    });
    render(<ClassifiersView />);
    fireEvent.change(screen.getByLabelText('Dataset manifest'), { target: { value: '/a/dataset-manifest.json' } });
    fireEvent.change(screen.getByLabelText('Run id'), { target: { value: 'run-1' } });
    // Only what the local trainer can fit is offered, and it is chosen from the start.
    const base = screen.getByLabelText('Base model') as HTMLSelectElement;
    expect(Array.from(base.options).map((o) => o.value)).toEqual(['tarnquiver-cpu-ngram-logreg-v1']);
    fireEvent.click(screen.getByRole('button', { name: 'Train' }));
    await flush(3);
    expect(backend.called('start_local_classification_training')[0].args).toMatchObject({
      manifestPath: '/a/dataset-manifest.json',
      runId: 'run-1',
      modelId: 'tarnquiver-cpu-ngram-logreg-v1',
    });

    act(() =>
      driveChannel(channelArgs).send(
        { type: 'phase', phase: 'preparing' },
        { type: 'phase', phase: 'training', epoch: 2, current: 3, total: 10, message: 'loss 0.41' },
      ),
    );
    const progress = screen.getByLabelText('Training progress') as HTMLProgressElement;
    expect([progress.value, progress.max]).toEqual([3, 10]);
    expect(screen.getByText('Training · epoch 2 · 3 / 10 · loss 0.41')).toBeTruthy();

    fireEvent.click(screen.getByRole('button', { name: 'Cancel training' }));
    await flush(3);
    expect(backend.called('cancel_local_classification_training')[0].args).toEqual({ runId: 'run-1' });
    expect(screen.getByText('Cancelling…')).toBeTruthy();

    await act(async () => open.resolve(RECORD));
    await flush(3);
    expect(screen.queryByLabelText('Training progress')).toBeNull();
    const accuracy = screen.getByRole('table', { name: 'Accuracy against the baselines' });
    expect(within(accuracy).getAllByRole('row').map((r) => r.textContent)).toEqual([
      'ItemValue',
      'Held-out accuracy90.0%',
      'Linear baseline70.0%',
      'Majority baseline40.0%',
    ]);
    expect(screen.getByText('Beats the linear baseline by 20 points.')).toBeTruthy();
    expect(within(screen.getByRole('table', { name: 'Weakest classes' })).getByText('refund')).toBeTruthy();
    // The registry is read again so the new classifier shows.
    expect(backend.called('list_local_classification_runs').length).toBeGreaterThan(1);
  });
});

describe('registry', () => {
  it.each([
    ['loading', () => new Promise(() => undefined), 'Loading…'],
    ['empty', () => [], 'No classifiers yet'],
    ['unavailable', () => new CommandError('command list_local_classification_runs is not available in this build'), 'The classifier registry is not available in this build'],
    ['failing', () => new CommandError('The local classifier registry mixed active and archived runs.'), 'The local classifier registry mixed active and archived runs.'],
  ])('shows the %s state', async (_, answer, text) => {
    fakeBackend({ ...quiet, list_local_classification_runs: answer });
    render(<ClassifiersView />);
    await flush(3);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('lists, renames, archives and switches tabs', async () => {
    let active = [summary()];
    const backend = fakeBackend({
      ...quiet,
      list_local_classification_runs: ({ archived }) => (archived ? [summary({ archived_at: '2026-01-02T00:00:00Z', display_name: 'Old' })] : active),
      update_local_classification_run: (args) => {
        if (args.archived) active = [];
        return summary({ display_name: String(args.displayName ?? 'Expenses') });
      },
    });
    render(<ClassifiersView />);
    await flush(3);
    const list = screen.getByRole('list', { name: 'Active classifiers' });
    expect(within(list).getByRole('img', { name: 'tint mint' }).querySelector('rect')?.getAttribute('fill')).toBe('rgb(158, 219, 211)');
    expect(within(list).getByText(/accuracy 80.0% · 1.5 KB/)).toBeTruthy();

    fireEvent.click(within(list).getByRole('button', { name: 'Rename' }));
    fireEvent.change(screen.getByLabelText('New name'), { target: { value: 'Spend types' } });
    fireEvent.click(within(list).getByRole('button', { name: 'Save' }));
    await flush(3);
    fireEvent.click(within(list).getByRole('button', { name: 'Archive' }));
    await flush(3);
    expect(backend.called('update_local_classification_run').map((c) => c.args)).toEqual([
      { runManifestPath: '/runs/run-1/run-manifest.json', displayName: 'Spend types' },
      { runManifestPath: '/runs/run-1/run-manifest.json', archived: true },
    ]);
    expect(screen.getByText('No classifiers yet')).toBeTruthy();

    fireEvent.click(screen.getByRole('tab', { name: 'Archived' }));
    await flush(3);
    const archived = screen.getByRole('list', { name: 'Archived classifiers' });
    expect(within(archived).getByRole('button', { name: 'Restore' })).toBeTruthy();
  });

  it('classifies a text, repeats the evaluation and exports', async () => {
    const backend = fakeBackend({
      ...quiet,
      list_local_classification_runs: () => [summary({ repeat_validation: { count: 2, latest_at: 't', latest_status: 'reproduced', latest_artifact_path: '/r' } })],
      predict_local_classification: () => ({
        schema_version: 'tarnquiver.capture_import.classification_prediction.v1',
        run_id: 'run-1',
        local_only: true,
        model_id: 'classifier.run-1',
        base_model_id: 'b',
        text_sha256: 'a'.repeat(64),
        label: 'travel',
        scores: [
          { label: 'travel', score: 0.7 },
          { label: 'food', score: 0.3 },
        ],
      }),
      repeat_local_classification_evaluation: () => ({
        schema_version: 'tarnquiver.local_classifier.repeat_evaluation.v1',
        ...LOCAL,
        run_id: 'run-1',
        model_id: 'classifier.run-1',
        generated_at: '2026-01-03T00:00:00Z',
        artifact_path: '/runs/run-1/repeat-3.json',
        verdict: { status: 'drift_detected' },
        repeat: { accuracy: 0.7, macro_f1: 0.6 },
      }),
      export_local_classification_predictions: () => ({
        schema_version: 'tarnquiver.local_classifier.prediction_export.v1',
        ...LOCAL,
        run_id: 'run-1',
        model_id: 'classifier.run-1',
        manifest_path: '/runs/run-1/run-manifest.json',
        row_count: 10,
        predicted_row_count: 9,
        skipped_row_count: 1,
        source_path: '/s.csv',
        output_path: '/out/predictions.csv',
      }),
    });
    render(<ClassifiersView />);
    await flush(3);
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    fireEvent.change(screen.getByLabelText('Text to classify'), { target: { value: '  taxi  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Classify' }));
    await flush(3);
    expect(backend.called('predict_local_classification')[0].args).toEqual({ runManifestPath: '/runs/run-1/run-manifest.json', text: '  taxi  ' });
    expect(within(screen.getByRole('table', { name: 'Scores' })).getAllByRole('row').map((r) => r.textContent)).toEqual([
      'ItemValue',
      'travel70.0%',
      'food30.0%',
    ]);

    expect(screen.getByText(/Repeated 2 times; last reproduced/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Repeat evaluation' }));
    await flush(3);
    expect(screen.getByText(/Drift detected: accuracy 70.0%.*\(repeat 3\)/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Export predictions' }));
    await flush(3);
    expect(screen.getByText('/out/predictions.csv')).toBeTruthy();
  });
});

describe('frontier comparison', () => {
  it.each([
    ['', null],
    ['0', null],
    ['100', 100],
    ['100.01', null],
    ['2.5', 2.5],
    ['-1', null],
    ['1e2', null],
  ])('reads the cap %j as %j', (text, want) => {
    expect(parseCap(text)).toBe(want);
  });

  it('needs both consents every time and draws local against frontier and spend against cap', async () => {
    const backend = fakeBackend({
      ...quiet,
      list_local_classification_runs: () => [summary()],
      compare_local_classification_with_frontier: (args) => {
        driveChannel(args).send({ type: 'phase', phase: 'comparing', current: 1, total: 2 });
        return {
          schema_version: 'tarnquiver.capture_import.frontier_classification.v1',
          status: 'completed',
          run_id: 'run-1',
          requested_model: 'glm-5.2',
          served_model: 'glm-5.2',
          exact_same_holdout: true,
          holdout_sha256: 'b'.repeat(64),
          row_count: 15,
          heldout: {
            accuracy: 0.95,
            macro_f1: 0.9,
            latency_ms_p50: 300,
            failure_count: 0,
            failures: [],
            weakest_classes: [{ label: 'refund', support: 3, recall: 0.67, f1: 0.8 }],
          },
          data_boundary: {
            user_confirmed_remote_comparison: true,
            training_examples_uploaded: false,
            holdout_examples_uploaded: true,
            retention_expectation: 'not retained',
          },
          spend: {
            approved_budget_usd: 5,
            estimated_max_cost_usd: 0.4,
            attributed_cost_usd: 0.12,
            user_confirmed_spend: true,
            input_usd_per_million_tokens: 0.5,
            output_usd_per_million_tokens: 1.5,
            pricing_source: 'https://pricing.test/models',
            pricing_checked_at: '2026-01-01',
          },
          artifact_path: '/runs/run-1/frontier.json',
        };
      },
    });
    render(<ClassifiersView />);
    await flush(3);
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    const compare = () => screen.getByRole('button', { name: 'Compare' }) as HTMLButtonElement;
    const remote = screen.getByRole('checkbox', { name: /held-out rows/ }) as HTMLInputElement;
    const spend = () => screen.getByRole('checkbox', { name: /Allow spending/ }) as HTMLInputElement;
    expect(screen.getByLabelText(/Spend cap/)).toHaveProperty('value', '');

    fireEvent.click(remote);
    expect(compare().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText(/Spend cap/), { target: { value: '500' } });
    expect(spend().disabled).toBe(true);
    fireEvent.change(screen.getByLabelText(/Spend cap/), { target: { value: '5' } });
    fireEvent.click(spend());
    expect(compare().disabled).toBe(false);
    fireEvent.click(compare());
    await flush(3);
    expect(backend.called('compare_local_classification_with_frontier')[0].args).toMatchObject({
      runManifestPath: '/runs/run-1/run-manifest.json',
      modelId: 'glm-5.2',
      confirmRemote: true,
      confirmSpend: true,
      budgetUsd: 5,
    });
    expect(within(screen.getByRole('table', { name: 'Spend against cap' })).getAllByRole('row').map((r) => r.textContent)).toEqual([
      'ItemValue',
      'Spent$0.12',
      'Estimated at most$0.40',
      'Limitcap $5.00',
    ]);
    expect(within(screen.getByRole('table', { name: 'Local against frontier' })).getByText('95.0%')).toBeTruthy();
    // Consent is never kept for the next comparison.
    expect([remote.checked, spend().checked, compare().disabled]).toEqual([false, false, true]);
  });
});
