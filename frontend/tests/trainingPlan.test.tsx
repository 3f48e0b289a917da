import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { distinctText, ExampleList, InspectionPanel } from '../src/views/training/trainingPlan';
import { TrainingView } from '../src/views/TrainingView';
import { driveChannel, emit, fakeBackend, flush } from './fakeBackend';

const inspection = {
  source_sha256: 'a'.repeat(64),
  source_format: 'csv',
  artifact_kind: 'dataset',
  field_names: ['text', 'label', 'ticket'],
  field_profiles: [
    { name: 'text', unique_count: 40, profile_kind: 'text', profile_bars: [1, 0.5] },
    { name: 'label', unique_count: 2, profile_kind: 'category', profile_bars: [1, 0.25] },
  ],
  row_preview: [{ input: '<img src=x onerror=alert(1)>', target: 'spam' }],
  detected_use_case: 'classification',
  recipe_id: 'text_classification_exact_label_v1',
  task_kind: 'text_classification',
  evaluator: 'exact_label',
  confidence: 'medium',
  ready: true,
  reasons: ['Most rows contain string input and target fields.'],
  warnings: ['10 repeated input row(s) will be grouped before splitting; 4 conflicting target row(s) will be excluded.'],
  evidence: { total_rows: 40 },
};

const compiled = {
  recipe_id: 'text_classification_exact_label_v1',
  task_kind: 'text_classification',
  mapping: null,
  dataset_manifest_path: '/w/prepared/dataset-manifest.json',
  environment_proposal_path: '/w/environment-proposals/p.json',
  environment_status: 'proposed',
  spend_usd: 0,
  plan: {
    plan_id: 'plan-1',
    plan_path: '/w/remote-training/plan-1/plan.json',
    split_hash: 'h',
    maximum_spend_usd: 0,
    output_model_name: 'tq-1',
    artifacts: [
      { artifact_role: 'train', row_count: 28 },
      { artifact_role: 'validation', row_count: 6 },
      { artifact_role: 'heldout', row_count: 6 },
    ],
  },
  goal_card: { schema_version: 'tarnquiver.training.goal_card.v1', training_preview: [] },
};

describe('training plan', () => {
  it('inspects a dropped file, compiles it with the edited mapping and shows the four steps and splits', async () => {
    const backend = fakeBackend({
      inspect_remote_training_recipe: () => inspection,
      compile_custom_training_plan: (args) => {
        driveChannel(args).send(
          { type: 'phase', phase: 'inspecting', current: 1, total: 4, message: 'Inspecting the dropped source locally' },
          { type: 'phase', phase: 'preparing_splits', current: 2, total: 4, message: 'Preparing deterministic, group-isolated training splits' },
        );
        return compiled;
      },
    });
    render(<TrainingView />);
    await flush();
    act(() => emit('file-drop', { paths: ['/home/u/tickets.csv'] }));
    await flush();
    expect(backend.called('inspect_remote_training_recipe')[0].args).toEqual({ path: '/home/u/tickets.csv' });
    expect((screen.getByLabelText('Dataset file') as HTMLInputElement).value).toBe('/home/u/tickets.csv');
    expect(screen.getByText(inspection.warnings[0])).toBeTruthy();
    expect(screen.getByText('<img src=x onerror=alert(1)> → spam')).toBeTruthy();
    expect(document.querySelector('img')).toBeNull();
    expect(screen.getByText(/category, 2 distinct/)).toBeTruthy();

    fireEvent.click(screen.getByLabelText('text'));
    fireEvent.change(screen.getByLabelText('Label column'), { target: { value: 'label' } });
    fireEvent.change(screen.getByLabelText('Group column'), { target: { value: 'ticket' } });
    fireEvent.change(screen.getByLabelText('Workload folder'), { target: { value: '/w' } });
    fireEvent.click(screen.getByText('Compile'));
    await flush();
    await flush();
    expect(backend.called('compile_custom_training_plan')[0].args.mapping).toEqual({
      input_columns: ['text'],
      label_column: 'label',
      group_column: 'ticket',
    });
    const steps = screen.getByRole('list', { name: 'Compile progress' });
    expect([...steps.querySelectorAll('li')].map((li) => li.dataset.state)).toEqual(['done', 'done', 'waiting', 'waiting']);
    expect(screen.getByText('Train 28 (70%)')).toBeTruthy();
    expect((screen.getByLabelText('Plan file') as HTMLInputElement).value).toBe(compiled.plan.plan_path);
  });

  it('resumes a saved thread into the form and saves the thread again after a compile', async () => {
    const backend = fakeBackend({
      training_threads_list: () => [
        { thread_id: 'th-1', title: 'tickets.csv', status: 'active', created_at: 'a', updated_at: '2026-12-14T01:00:00Z' },
      ],
      training_thread_get: () => ({
        thread_id: 'th-1',
        title: 'tickets.csv',
        artifact_root: '/w',
        artifact_root_present: true,
        workload: { source_path: '/home/u/tickets.csv' },
        flow: { plan_path: '/w/remote-training/plan-0/plan.json' },
        status: 'active',
        created_at: 'a',
        updated_at: 'b',
      }),
      training_thread_save: () => null,
      inspect_remote_training_recipe: () => inspection,
      compile_custom_training_plan: () => compiled,
    });
    render(<TrainingView />);
    await flush();
    fireEvent.click(screen.getByText('Resume'));
    await flush();
    const value = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;
    expect([value('Workload folder'), value('Dataset file'), value('Plan file')]).toEqual([
      '/w',
      '/home/u/tickets.csv',
      '/w/remote-training/plan-0/plan.json',
    ]);
    fireEvent.click(screen.getByText('Compile'));
    await flush();
    await flush();
    expect(backend.called('training_thread_save')[0].args).toEqual({
      threadId: 'th-1',
      title: 'tickets.csv',
      artifactRoot: '/w',
      workload: { source_path: '/home/u/tickets.csv' },
      flow: { plan_path: compiled.plan.plan_path },
      status: 'active',
    });
    expect(backend.called('training_threads_list').length).toBeGreaterThan(1);
  });

  it('streams the architect draft as text between its phases', async () => {
    let channel: ReturnType<typeof driveChannel> | null = null;
    fakeBackend({
      inspect_remote_training_recipe: () => inspection,
      propose_training_environment_with_vesk: (args) => {
        channel = driveChannel(args);
        return new Promise(() => {});
      },
    });
    render(<TrainingView />);
    fireEvent.change(screen.getByLabelText('Dataset file'), { target: { value: '/w/t.jsonl' } });
    fireEvent.click(screen.getByText('Inspect'));
    await flush();
    fireEvent.change(screen.getByLabelText('Route'), { target: { value: 'local' } });
    fireEvent.click(screen.getByText('Propose environment'));
    await flush();
    act(() =>
      channel!.send(
        { type: 'phase', phase: 'reading', current: 1, total: 4, message: 'Reading the dataset locally' },
        { type: 'phase', phase: 'inferring', current: 2, total: 4, message: 'Inferring the task' },
        { type: 'draft_delta', phase: 'inferring', text: '{"task": ' },
        { type: 'draft_delta', phase: 'inferring', text: '"<b>label</b>"}' },
      ),
    );
    expect(screen.getByLabelText('Draft').textContent).toBe('{"task": "<b>label</b>"}');
    expect(document.querySelector('b')).toBeNull();
    const steps = screen.getByRole('list', { name: 'Architect progress' });
    expect([...steps.querySelectorAll('li')].map((li) => li.dataset.state)).toEqual(['done', 'active', 'waiting', 'waiting']);
  });

  it('mounts only the visible examples of a long list and reaches the end by scrolling', () => {
    const examples = Array.from({ length: 50_000 }, (_, i) => ({ input: `example ${i}`, target: null }));
    render(<ExampleList examples={{ examples, total: 50_000, truncated: false }} />);
    const list = screen.getByRole('list', { name: 'Train examples' });
    expect(screen.getAllByRole('listitem').length).toBeLessThan(40);
    fireEvent.scroll(list, { target: { scrollTop: 50_000 * 28 - 336 } });
    expect(screen.getByText('example 49999')).toBeTruthy();
    expect(screen.queryByText('example 0')).toBeNull();
  });

  it.each([
    // Every record read: the count is the column's.
    [37, 40, '37 distinct'],
    [4096, 4096, '4,096 distinct'],
    // A sample of a larger file: only a lower bound.
    [4096, 50_000, 'at least 4,096 distinct (counted in 4,096 evenly spaced of 50,000 rows)'],
    [2, 4097, 'at least 2 distinct (counted in 4,096 evenly spaced of 4,097 rows)'],
  ])('says %i distinct values of %i rows as %j', (unique, rows, text) => {
    expect(distinctText(unique, rows)).toBe(text);
  });

  it('writes every count of a large file in the panel grouped the same way', () => {
    const large = {
      ...inspection,
      field_profiles: [{ name: 'f1', unique_count: 4096, profile_kind: 'number', profile_bars: [1] }],
      evidence: { total_rows: 50_000 },
      warnings: ['48000 repeated input row(s) will be grouped before splitting; 1753 conflicting target row(s) will be excluded.'],
    };
    render(<InspectionPanel inspection={large} />);
    const panel = screen.getByRole('heading', { name: 'Inspection' }).closest('section')!;
    expect(panel.textContent).toContain('Rows50,000');
    expect(panel.textContent).toContain('of 50,000 rows');
    expect(panel.textContent).toContain('48,000 repeated input row(s) will be grouped before splitting; 1,753 conflicting');
    expect(panel.textContent).not.toMatch(/\d{4}/);
  });
});
